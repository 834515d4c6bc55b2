/*
 * Starts and stops a disposable MariaDB server by running an external script through popen and
 * reading the key=value lines it prints. Start passes this process's PID as the parent and records
 * the pid, port, directory and user from the output. Stop runs the script again with the recorded
 * PID and directory, and the destructor calls Stop. Connect opens two connections, the first only
 * to create the database. SharedServer keeps one server, or the first start error, in
 * function-local statics guarded by a mutex.
 */
#include "platform/sql/testing/mariadb_server.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <sstream>

namespace sql::testing {

namespace {

// Runs `command` and returns its standard output, or an error when it fails.
common::Result<std::string> runCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return common::Errorf("cannot run %s", command);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  // pclose returns the command's wait status, so any non-zero exit becomes an error carrying the
  // captured output.
  if (status != 0) return common::Errorf("%s failed (status %d): %s", command, status, out);
  return out;
}

}  // namespace

common::Result<std::unique_ptr<MariaDbServer>> MariaDbServer::Start() {
  const std::string command =
      std::string(VENDREL_MARIADB_SCRIPT) + " start --parent " + std::to_string(getpid());
  auto out = runCommand(command);
  if (!out.ok()) return out.error();
  std::unique_ptr<MariaDbServer> server(new MariaDbServer());
  std::istringstream lines(*out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    // Lines without = and unknown keys are skipped.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "pid") server->pid_ = std::stoi(value);
    if (key == "port") server->port_ = static_cast<unsigned>(std::stoul(value));
    if (key == "dir") server->dir_ = value;
    if (key == "user") server->user_ = value;
  }
  // user may stay empty, but pid, port and directory must all have been printed.
  if (server->pid_ <= 0 || server->port_ == 0 || server->dir_.empty()) {
    return common::Errorf("scripts/mariadb printed no server: %s", *out);
  }
  return server;
}

// Any stop error is dropped here.
MariaDbServer::~MariaDbServer() { (void)Stop(); }

common::Error MariaDbServer::Stop() {
  if (pid_ <= 0) return {};
  const std::string command =
      std::string(VENDREL_MARIADB_SCRIPT) + " stop " + std::to_string(pid_) + " '" + dir_ + "'";
  // pid_ is cleared before the command runs, so a later Stop or the destructor does nothing even
  // if this stop failed.
  pid_ = 0;
  return runCommand(command).error();
}

common::Result<std::unique_ptr<Connection>> MariaDbServer::Connect(const std::string& database) {
  ConnectOptions options;
  options.port = port_;
  options.user = user_;
  // The first connection selects no database, because the requested one may not exist yet; it
  // closes when admin goes out of scope.
  auto admin = Connection::Open(options);
  if (!admin.ok()) return admin.error();
  if (common::Error err = (*admin)->Exec("CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(database))) return err;
  options.database = database;
  return Connection::Open(options);
}

common::Result<MariaDbServer*> SharedServer() {
  static std::mutex mu;
  static std::unique_ptr<MariaDbServer> server;
  static common::Error failed;
  std::lock_guard<std::mutex> lock(mu);
  // The mutex makes concurrent first calls start only one server, and the static unique_ptr stops
  // that server during static destruction at exit.
  if (server) return server.get();
  // A remembered failure is returned without retrying the start.
  if (failed) return failed;
  auto started = MariaDbServer::Start();
  if (!started.ok()) {
    failed = started.error();
    return failed;
  }
  server = std::move(*started);
  return server.get();
}

}  // namespace sql::testing
