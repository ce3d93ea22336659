/*
 * Holds the schema of the reports table as a numbered list of steps, each writing the same change
 * twice: first in SQLite's dialect, then in PostgreSQL's. Step 1 creates the table and step 2
 * indexes it, so they must run in ascending order. Nothing here opens a database or records which
 * steps have been applied.
 */
#include "migrations.hpp"

namespace {

// The report columns; REAL/DOUBLE PRECISION figures are NULL when not measured.
#define TORVANE_FIGURE_COLUMNS(real)                                                                                \
  "single_core_fp_gflops " real ", all_core_fp_gflops " real ", all_core_int_gops " real ", copy_mib_s " real       \
  ", triad_mib_s " real ", pointer_chase_ns " real ", sequential_write_mib_s " real ", sequential_read_mib_s " real \
  ", random_read_us " real ", sync_write_us " real ", gpu_device_copy_gb_s " real ", gpu_upload_gb_s " real         \
  ", gpu_download_gb_s " real ", ai_fp32_tflops " real ", ai_tf32_tflops " real ", ai_fp16_tflops " real            \
  ", ai_bf16_tflops " real ", ai_int8_tops " real

// The figure columns come from one macro expanded with each dialect's floating-point type, so both
// tables get the same names in the same order. No statement says IF NOT EXISTS, so applying a step
// twice to one database fails. Step 2 packs three statements into one string, so whoever runs a
// step must execute the whole text.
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
};

#undef TORVANE_FIGURE_COLUMNS

}  // namespace

// Refers to a constant that lives until the program exits, so callers need no copy.
const std::vector<Migration>& migrations() { return kMigrations; }
