// The schema's history: one ordered list, each step applied in its own
// transaction and recorded in schema_version. Steps are never edited once
// released; a change is a new step.
#pragma once

#include <string>
#include <vector>

struct Migration {
  int Version;
  // Statements separated by ";" in each back-end's dialect.
  const char* Sqlite;
  const char* Postgres;
};

const std::vector<Migration>& migrations();
inline int latestSchemaVersion() { return migrations().back().Version; }
// Why a database whose schema is at `version`, newer than the latest step
// here, is refused.
std::string newerSchemaMessage(int version);
