// Runs rendered queries on MariaDB (or MySQL) through libmariadb.
//
// Every statement with values goes through a prepared statement: values are
// bound by type (byte strings as binary, texts as strings, date-times as
// DATETIME with microseconds), never written into the SQL text. Result
// columns come back as raw bytes (a binary(16) id as its 16 bytes, numbers
// and date-times in the server's text form), NULL as an empty optional.
//
// One `Connection` is used by one thread at a time; it closes on
// destruction. The password is kept only as long as connecting takes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/sql/query.h"

struct st_mysql;

namespace sql {

struct ConnectOptions {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;  // empty: none selected
};

struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;

  // Index of the named column; -1 when there is none.
  int Column(std::string_view name) const;
};

class Connection {
 public:
  static common::Result<std::unique_ptr<Connection>> Open(const ConnectOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a statement (DDL, INSERT, ...) after applying the binding rules;
  // `vars` holds one value per placeholder.
  common::Error Exec(std::string_view sql, const std::vector<Value>& vars = {});
  // Runs a statement and returns its rows.
  common::Result<Rows> Select(std::string_view sql, const std::vector<Value>& vars = {});
  // Renders `query` as SELECT and returns its rows.
  common::Result<Rows> Find(const Query& query);

 private:
  explicit Connection(st_mysql* db) : db_(db) {}
  common::Result<Rows> run(const Statement& st);

  st_mysql* db_;
};

}  // namespace sql
