#include "migrations.hpp"

#include <algorithm>

namespace {

// The report columns; REAL/DOUBLE PRECISION figures are NULL when not measured.
#define TORVANE_FIGURE_COLUMNS(real)                                                                                \
  "single_core_fp_gflops " real ", all_core_fp_gflops " real ", all_core_int_gops " real ", copy_mib_s " real       \
  ", triad_mib_s " real ", pointer_chase_ns " real ", sequential_write_mib_s " real ", sequential_read_mib_s " real \
  ", random_read_us " real ", sync_write_us " real ", gpu_device_copy_gb_s " real ", gpu_upload_gb_s " real         \
  ", gpu_download_gb_s " real ", ai_fp32_tflops " real ", ai_tf32_tflops " real ", ai_fp16_tflops " real            \
  ", ai_bf16_tflops " real ", ai_int8_tops " real

// The browse page: a sort by any headline figure walks that figure's index,
// best first with the newest first among equals, so that a page of a big
// database is read in order rather than sorted whole. Lower is better for the
// latencies; their indexes hold the ties in the same walk.
const char* const kBrowseIndexes =
    "CREATE INDEX reports_by_single_core_fp_gflops ON reports (single_core_fp_gflops, received_ns, id);"
    "CREATE INDEX reports_by_all_core_fp_gflops ON reports (all_core_fp_gflops, received_ns, id);"
    "CREATE INDEX reports_by_all_core_int_gops ON reports (all_core_int_gops, received_ns, id);"
    "CREATE INDEX reports_by_copy_mib_s ON reports (copy_mib_s, received_ns, id);"
    "CREATE INDEX reports_by_triad_mib_s ON reports (triad_mib_s, received_ns, id);"
    "CREATE INDEX reports_by_sequential_write_mib_s ON reports (sequential_write_mib_s, received_ns, id);"
    "CREATE INDEX reports_by_sequential_read_mib_s ON reports (sequential_read_mib_s, received_ns, id);"
    "CREATE INDEX reports_by_gpu_device_copy_gb_s ON reports (gpu_device_copy_gb_s, received_ns, id);"
    "CREATE INDEX reports_by_gpu_upload_gb_s ON reports (gpu_upload_gb_s, received_ns, id);"
    "CREATE INDEX reports_by_gpu_download_gb_s ON reports (gpu_download_gb_s, received_ns, id);"
    "CREATE INDEX reports_by_ai_fp32_tflops ON reports (ai_fp32_tflops, received_ns, id);"
    "CREATE INDEX reports_by_ai_tf32_tflops ON reports (ai_tf32_tflops, received_ns, id);"
    "CREATE INDEX reports_by_ai_fp16_tflops ON reports (ai_fp16_tflops, received_ns, id);"
    "CREATE INDEX reports_by_ai_bf16_tflops ON reports (ai_bf16_tflops, received_ns, id);"
    "CREATE INDEX reports_by_ai_int8_tops ON reports (ai_int8_tops, received_ns, id);"
    "CREATE INDEX reports_by_pointer_chase_ns ON reports (pointer_chase_ns, received_ns DESC, id DESC);"
    "CREATE INDEX reports_by_random_read_us ON reports (random_read_us, received_ns DESC, id DESC);"
    "CREATE INDEX reports_by_sync_write_us ON reports (sync_write_us, received_ns DESC, id DESC);"
    "CREATE INDEX reports_distribution ON reports (distribution, received_ns, id)";

const std::vector<Migration> kMigrations = {
    {1,
     "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, slug TEXT NOT NULL UNIQUE, "
     "received_ns INTEGER NOT NULL, client_addr TEXT NOT NULL, host TEXT NOT NULL, chip TEXT NOT NULL, "
     "model TEXT NOT NULL, distribution TEXT NOT NULL, kernel TEXT NOT NULL, logical_cores INTEGER NOT NULL, "
     "physical_cores INTEGER NOT NULL, memory_bytes INTEGER NOT NULL, version TEXT NOT NULL, "
     "generated_ns INTEGER NOT NULL, has_warnings INTEGER NOT NULL, " TORVANE_FIGURE_COLUMNS(
         "REAL") ", body BLOB NOT NULL)",
     "CREATE TABLE reports (id BIGSERIAL PRIMARY KEY, slug TEXT NOT NULL UNIQUE, "
     "received_ns BIGINT NOT NULL, client_addr TEXT NOT NULL, host TEXT NOT NULL, chip TEXT NOT NULL, "
     "model TEXT NOT NULL, distribution TEXT NOT NULL, kernel TEXT NOT NULL, logical_cores BIGINT NOT NULL, "
     "physical_cores BIGINT NOT NULL, memory_bytes BIGINT NOT NULL, version TEXT NOT NULL, "
     "generated_ns BIGINT NOT NULL, has_warnings BOOLEAN NOT NULL, " TORVANE_FIGURE_COLUMNS(
         "DOUBLE PRECISION") ", body BYTEA NOT NULL)"},
    // The list queries: newest first overall, per host and per chip.
    {2,
     "CREATE INDEX reports_received ON reports (received_ns, id);"
     "CREATE INDEX reports_host ON reports (host, received_ns, id);"
     "CREATE INDEX reports_chip ON reports (chip, received_ns, id)",
     "CREATE INDEX reports_received ON reports (received_ns, id);"
     "CREATE INDEX reports_host ON reports (host, received_ns, id);"
     "CREATE INDEX reports_chip ON reports (chip, received_ns, id)"},
    // SQLite keeps a row's values together, so the bodies move to a table of
    // their own and a walk over many rows reads few pages; PostgreSQL moves
    // large values out of line by itself.
    {3,
     "CREATE TABLE report_bodies (id INTEGER PRIMARY KEY, body BLOB NOT NULL);"
     "INSERT INTO report_bodies (id, body) SELECT id, body FROM reports;"
     "ALTER TABLE reports DROP COLUMN body",
     "SELECT 1"},
    {4, kBrowseIndexes, kBrowseIndexes},
};

#undef TORVANE_FIGURE_COLUMNS

}  // namespace

const std::vector<Migration>& migrations() { return kMigrations; }

std::string newerSchemaMessage(int version) {
  return "database schema version " + std::to_string(version) + " is newer than this server's " +
         std::to_string(latestSchemaVersion()) + "; run a newer torvane-server";
}

Error migrate(MigrationDialect& db) {
  const int latest = latestSchemaVersion();
  for (;;) {
    if (Error e = db.lock()) return e;
    auto rollback = [&](Error e) {
      db.exec("ROLLBACK");
      return e;
    };
    if (Error e = db.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")) return rollback(e);
    auto stored = db.readVersion();
    if (stored.err) return rollback(stored.err);
    if (!stored.value)
      if (Error e = db.exec("INSERT INTO schema_version (version) VALUES (0)")) return rollback(e);
    const int version = stored.value.value_or(0);
    if (version > latest) return rollback(Error(newerSchemaMessage(version)));
    if (version == latest) return db.exec("COMMIT");
    const auto& steps = migrations();
    const auto next =
        std::find_if(steps.begin(), steps.end(), [&](const Migration& m) { return m.Version == version + 1; });
    if (next == steps.end()) return rollback(Error("no migration from schema version " + std::to_string(version)));
    if (Error e = db.exec(db.stepSql(*next)))
      return rollback(e.wrap("migrate to schema version " + std::to_string(next->Version) + ": "));
    if (Error e = db.writeVersion(next->Version)) return rollback(e);
    if (Error e = db.exec("COMMIT")) return rollback(e);
  }
}
