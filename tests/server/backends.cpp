#include "backends.hpp"

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

std::string tempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

class SqliteBackend : public Backend {
 public:
  SqliteBackend() : dir_(tempDir("torvane-server-test-")) {}
  ~SqliteBackend() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string name() const override { return "sqlite"; }
  std::string freshDatabase() override { return dir_ + "/db" + std::to_string(++n_) + ".sqlite"; }
  std::string sql(const std::string& database, const std::string& statement) override {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
      char* err = nullptr;
      sqlite3_exec(
          db, statement.c_str(),
          [](void* o, int, char** v, char**) {
            *static_cast<std::string*>(o) += std::string(v[0] ? v[0] : "NULL") + "\n";
            return 0;
          },
          &out, &err);
      if (err) out += std::string("error: ") + err + "\n";
      sqlite3_free(err);
    }
    sqlite3_close(db);
    return out;
  }

 private:
  std::string dir_;
  std::atomic<int> n_{0};
};

}  // namespace

Backend* backend(const std::string& name) {
  static std::map<std::string, std::unique_ptr<Backend>> made;
  auto& b = made[name];
  if (!b) {
    if (name == "sqlite") b = std::make_unique<SqliteBackend>();
  }
  return b.get();
}
