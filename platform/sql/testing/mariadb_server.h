// A throw-away MariaDB server for tests, started through scripts/mariadb.
//
// `MariaDbServer::Start` starts a fresh server on 127.0.0.1 (temp datadir,
// free port) that stops when the object is destroyed or `Stop` is called;
// the script's watcher also stops it if the test process dies first.
// `Connect` opens a connection to a database created for the caller.
// Tests get it in `SetUp` through `SharedServer()` and fail (never skip)
// when it cannot start.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "platform/sql/mariadb.h"

namespace sql::testing {

class MariaDbServer {
 public:
  static common::Result<std::unique_ptr<MariaDbServer>> Start();
  ~MariaDbServer();
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  // Stops the server (by its PID) and removes its files.
  common::Error Stop();

  // A connection to `database`, created when missing.
  common::Result<std::unique_ptr<Connection>> Connect(const std::string& database);

  unsigned port() const { return port_; }
  int pid() const { return pid_; }

 private:
  MariaDbServer() = default;

  int pid_ = 0;
  unsigned port_ = 0;
  std::string dir_;
  std::string user_;
};

// One server for the whole test process, started on first use and stopped
// when the process exits. A failed start is remembered and returned again,
// so every test that needs the server fails with its reason.
common::Result<MariaDbServer*> SharedServer();

}  // namespace sql::testing
