// The databases the API suite runs on: an SQLite file in a temporary
// directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  // A --database value for a new, empty database.
  virtual std::string freshDatabase() = 0;
  // An SQL statement run on the database directly (schema tests); the
  // output of the first column of each row, one per line.
  virtual std::string sql(const std::string& database, const std::string& statement) = 0;
};

// The back-ends by name ("sqlite"); created once per process and torn down at
// exit.
Backend* backend(const std::string& name);
