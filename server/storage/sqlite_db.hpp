// SPDX-License-Identifier: Apache-2.0
// SQLite's C API as the SQLite store uses it: statements that finalize
// themselves, errors as values, row binding and reading for the shared row
// table, and opening a connection with the store's settings.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "storage.hpp"

namespace sqlitedb {

Error sqlError(sqlite3* db, const std::string& what);

struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

Error prepare(sqlite3* db, const std::string& sql, Stmt& st);
// Statements without values, separated by ";".
Error exec(sqlite3* db, const std::string& sql);
void bindText(sqlite3_stmt* s, int i, std::string_view v);
std::string columnText(sqlite3_stmt* s, int i);

// The next parameters of a statement, for bindRow.
struct Binder {
  sqlite3_stmt* s;
  int at = 0;
  void text(std::string_view v) { bindText(s, ++at, v); }
  void integer(int64_t v) { sqlite3_bind_int64(s, ++at, v); }
  void boolean(bool v) { sqlite3_bind_int(s, ++at, v ? 1 : 0); }
  void real(const std::optional<double>& v) {
    if (v)
      sqlite3_bind_double(s, ++at, *v);
    else
      sqlite3_bind_null(s, ++at);
  }
};

// The columns of the current result row, for readRow.
struct Reader {
  sqlite3_stmt* s;
  std::string text(int i) const { return columnText(s, i); }
  int64_t integer(int i) const { return sqlite3_column_int64(s, i); }
  bool boolean(int i) const { return sqlite3_column_int64(s, i) != 0; }
  std::optional<double> real(int i) const {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(s, i);
  }
};

// Every row of a list-shaped statement (id, then summaryColumns()).
Result<std::vector<ListedReport>> readAll(sqlite3* db, sqlite3_stmt* s, const char* what);

// Opens path with the store's settings into *db, which the caller closes
// (sqlite3_close_v2) whether or not this succeeded.
Error openDatabase(const std::string& path, sqlite3** db);
// Brings the schema up to date (see migrations.hpp).
Error migrateDatabase(sqlite3* db);

}  // namespace sqlitedb
