// SPDX-License-Identifier: Apache-2.0
// The schema's history: one ordered list, each step applied in its own
// transaction and recorded in schema_version. Steps are never edited once
// released; a change is a new step. A figure added to the table later gets
// a step of its own from its Since (see figures.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

struct Migration {
  int Version;
  // Statements separated by ";" in each back-end's dialect.
  std::string Sqlite;
  std::string Postgres;
};

const std::vector<Migration>& migrations();
inline int latestSchemaVersion() { return migrations().back().Version; }
// Why a database whose schema is at `version`, newer than the latest step
// here, is refused.
std::string newerSchemaMessage(int version);

// What the migration runner needs of a back-end's session.
class MigrationDialect {
 public:
  virtual ~MigrationDialect() = default;
  // Begins a transaction that holds the migration lock, so that servers
  // starting together on one database migrate one after the other.
  virtual Error lock() = 0;
  // Statements separated by ";", with no values in them.
  virtual Error exec(const std::string& sql) = 0;
  // The recorded version; none when schema_version has no row yet.
  virtual Result<std::optional<int>> readVersion() = 0;
  virtual Error writeVersion(int version) = 0;
  // The step's statements in this dialect.
  virtual const std::string& stepSql(const Migration& step) const = 0;
};

// Brings the schema up to latestSchemaVersion(), a step per transaction;
// refuses a database whose schema is newer.
Error migrate(MigrationDialect& db);
