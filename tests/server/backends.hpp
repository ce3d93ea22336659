// SPDX-License-Identifier: Apache-2.0
// The databases the API suite runs on: an SQLite file in a temporary
// directory, and a database in a PostgreSQL cluster of the test process's
// own (initdb into a temporary directory, a private socket directory, removed
// when the process ends, even when it is killed).
#pragma once

#include <memory>
#include <string>
#include <vector>

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  // Why this back-end cannot run here ("" when it can).
  virtual std::string unavailable() const { return ""; }
  // A --database value for a new, empty database.
  virtual std::string freshDatabase() = 0;
  // An SQL statement run on the database directly (schema tests); the
  // output of the first column of each row, one per line.
  virtual std::string sql(const std::string& database, const std::string& statement) = 0;
  // Stops and starts the database server ("" when done, else why not): what
  // the storage does while its database is away.
  virtual std::string stopServer() { return name() + " has no server to stop"; }
  // Stops the database server at once, with no shutdown checkpoint, as a
  // power cut would: what it acknowledged must be there after its recovery.
  virtual std::string crashServer() { return name() + " has no server to crash"; }
  virtual std::string startServer() { return name() + " has no server to start"; }
  // Stops every process of the database server with SIGSTOP, and lets them
  // go on: a server that stops answering without closing anything.
  virtual std::string pauseServer() { return name() + " has no server to pause"; }
  virtual std::string resumeServer() { return name() + " has no server to resume"; }
};

// The back-ends by name ("sqlite", "postgres"); created once per process and
// torn down at exit.
Backend* backend(const std::string& name);
