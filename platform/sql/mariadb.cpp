/*
 * Executes bound statements on a libmariadb connection. Open sets up the library once, connects
 * with a connect timeout and switches the session to utf8mb4. Exec, Select and Find all reach run
 * with a Statement whose text already holds only flat placeholders. run prepares the text on the
 * server, checks the server's placeholder count against the values, and binds each value by type
 * through bindParam into a ParamStorage that must live until execution. It then fetches every
 * result column as text or raw bytes. The StmtPtr and ResPtr deleters release the statement and
 * result handles on every return path.
 */
#include "platform/sql/mariadb.h"

#include <mysql.h>

#include <cstring>
#include <mutex>

namespace sql {

namespace {

// libmariadb's global set-up is not thread-safe on first use.
void initLibrary() {
  // A function-local once_flag makes concurrent first calls to Connection::Open run the library
  // set-up exactly once; later calls return at once.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Deleter that lets unique_ptr close the prepared statement handle when run returns, including on
// each early error return.
struct StmtCloser {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

struct ResCloser {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using ResPtr = std::unique_ptr<MYSQL_RES, ResCloser>;

// Storage that the parameter binds point into; lives until execution ends.
struct ParamStorage {
  // One bind per placeholder, in placeholder order; each bind points into the vectors below or
  // into the bound Value's own string.
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<MYSQL_TIME> times;
  std::vector<my_bool> bools;
  std::vector<unsigned long> lengths;

  // Each bindParam call pushes at most one element into at most one of these vectors, so reserving
  // n per vector means no push_back reallocates and the addresses kept in binds stay valid.
  explicit ParamStorage(size_t n) : binds(n) {
    // Reserve so that pointers taken below stay valid.
    ints.reserve(n);
    doubles.reserve(n);
    times.reserve(n);
    bools.reserve(n);
    lengths.reserve(n);
  }
};

// Zeroes bind i first, so unset fields such as is_null and is_unsigned start at zero, then fills
// it from one flat Value. Scalars are copied into s, while text and byte strings point straight at
// the Value's data, so the Value must outlive execution. A date-time outside years 0 to 9999, a
// list or an expression yields an error.
common::Error bindParam(ParamStorage& s, size_t i, const Value& v) {
  MYSQL_BIND& b = s.binds[i];
  std::memset(&b, 0, sizeof b);
  const auto& var = v.get();
  if (std::holds_alternative<Null>(var)) {
    b.buffer_type = MYSQL_TYPE_NULL;
  } else if (const bool* x = std::get_if<bool>(&var)) {
    s.bools.push_back(*x ? 1 : 0);
    b.buffer_type = MYSQL_TYPE_TINY;
    b.buffer = &s.bools.back();
  } else if (const int64_t* x = std::get_if<int64_t>(&var)) {
    s.ints.push_back(*x);
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &s.ints.back();
  } else if (const uint64_t* x = std::get_if<uint64_t>(&var)) {
    // The bits go into a signed slot and is_unsigned makes the library read them as unsigned, so
    // 18446744073709551615 is stored as -1 yet reaches the server unchanged.
    s.ints.push_back(static_cast<long long>(*x));
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = &s.ints.back();
    b.is_unsigned = 1;
  } else if (const double* x = std::get_if<double>(&var)) {
    s.doubles.push_back(*x);
    b.buffer_type = MYSQL_TYPE_DOUBLE;
    b.buffer = &s.doubles.back();
  } else if (const std::string* x = std::get_if<std::string>(&var)) {
    // The length pointer tells the library how many bytes to send, so embedded zero bytes are
    // kept; text and byte strings differ only in the declared buffer type.
    s.lengths.push_back(x->size());
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(x->data());
    b.buffer_length = x->size();
    b.length = &s.lengths.back();
  } else if (const Bytes* x = std::get_if<Bytes>(&var)) {
    s.lengths.push_back(x->data.size());
    b.buffer_type = MYSQL_TYPE_BLOB;
    b.buffer = const_cast<char*>(x->data.data());
    b.buffer_length = x->data.size();
    b.length = &s.lengths.back();
  } else if (const DateTime* x = std::get_if<DateTime>(&var)) {
    const CivilTime c = ToCivil(*x);
    // MYSQL_TIME holds the year unsigned and a DATETIME year has at most four digits, so a year
    // outside 0..9999 is rejected instead of wrapping.
    if (c.year < 0 || c.year > 9999) return common::Errorf("sql: date-time out of range: year %d", c.year);
    MYSQL_TIME t;
    std::memset(&t, 0, sizeof t);
    t.year = static_cast<unsigned>(c.year);
    t.month = c.month;
    t.day = c.day;
    t.hour = c.hour;
    t.minute = c.minute;
    t.second = c.second;
    // second_part carries microseconds, matching datetime(6) columns.
    t.second_part = c.microsecond;
    t.time_type = MYSQL_TIMESTAMP_DATETIME;
    s.times.push_back(t);
    b.buffer_type = MYSQL_TYPE_DATETIME;
    b.buffer = &s.times.back();
  } else {
    // Lists and expressions are resolved by Bind before this point.
    return common::Errorf("sql: cannot bind %s as one value", v.DebugString());
  }
  return {};
}

}  // namespace

// Linear, case-sensitive search over the column names; when names repeat, the first match wins.
int Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

common::Result<std::unique_ptr<Connection>> Connection::Open(const ConnectOptions& options) {
  initLibrary();
  MYSQL* db = mysql_init(nullptr);
  if (db == nullptr) return common::Error::New("sql: out of memory");
  // Seconds allowed for connecting before mysql_real_connect gives up.
  unsigned int timeout = 10;
  mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // An empty database name is passed as null, so the session starts with no database selected.
  const char* database = options.database.empty() ? nullptr : options.database.c_str();
  if (mysql_real_connect(db, options.host.c_str(), options.user.c_str(), options.password.c_str(), database,
                         options.port, nullptr, 0) == nullptr) {
    // The message is formatted before mysql_close, because the text returned by mysql_error
    // belongs to the handle being closed.
    common::Error err = common::Errorf("sql: connect to %s:%d: %s", options.host, options.port, mysql_error(db));
    mysql_close(db);
    return err;
  }
  // utf8mb4 lets texts carry any Unicode character, including four-byte ones.
  if (mysql_set_character_set(db, "utf8mb4") != 0) {
    common::Error err = common::Errorf("sql: character set: %s", mysql_error(db));
    mysql_close(db);
    return err;
  }
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() { mysql_close(db_); }

common::Error Connection::Exec(std::string_view sql, const std::vector<Value>& vars) {
  auto st = Bind(sql, vars);
  if (!st.ok()) return st.error();
  // Only the error of run is kept; any rows are discarded.
  return run(*st).error();
}

common::Result<Rows> Connection::Select(std::string_view sql, const std::vector<Value>& vars) {
  auto st = Bind(sql, vars);
  if (!st.ok()) return st.error();
  return run(*st);
}

common::Result<Rows> Connection::Find(const Query& query) {
  auto st = query.RenderSelect();
  if (!st.ok()) return st.error();
  return run(*st);
}

// The steps must stay in this order: prepare, compare the server's placeholder count with the
// values, bind, execute, then bind and fetch the results. The count check guarantees that binds
// has exactly one entry per placeholder.
common::Result<Rows> Connection::run(const Statement& statement) {
  StmtPtr st(mysql_stmt_init(db_));
  if (!st) return common::Error::New("sql: out of memory");
  if (mysql_stmt_prepare(st.get(), statement.sql.data(), statement.sql.size()) != 0) {
    return common::Errorf("sql: prepare: %s", mysql_stmt_error(st.get()));
  }
  const size_t n = statement.vars.size();
  if (mysql_stmt_param_count(st.get()) != n) {
    return common::Errorf("sql: statement has %d placeholders for %d values", mysql_stmt_param_count(st.get()), n);
  }
  ParamStorage params(n);
  for (size_t i = 0; i < n; ++i) {
    if (common::Error err = bindParam(params, i, statement.vars[i])) return err;
  }
  // With no values there is nothing to bind, so the call is skipped.
  if (n > 0 && mysql_stmt_bind_param(st.get(), params.binds.data()) != 0) {
    return common::Errorf("sql: bind: %s", mysql_stmt_error(st.get()));
  }
  if (mysql_stmt_execute(st.get()) != 0) return common::Errorf("sql: execute: %s", mysql_stmt_error(st.get()));

  Rows rows;
  ResPtr meta(mysql_stmt_result_metadata(st.get()));
  // mysql_stmt_result_metadata returns null for statements without a result set, such as INSERT or
  // DDL, which then yield Rows with no columns and no rows.
  if (!meta) return rows;
  const unsigned ncol = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  for (unsigned i = 0; i < ncol; ++i) rows.columns.emplace_back(fields[i].name, fields[i].name_length);

  // Fetch with empty buffers to learn each column's length, then fetch
  // each column into a buffer of that size.
  std::vector<MYSQL_BIND> binds(ncol);
  std::vector<unsigned long> lengths(ncol);
  std::vector<my_bool> nulls(ncol), errors(ncol);
  for (unsigned i = 0; i < ncol; ++i) {
    std::memset(&binds[i], 0, sizeof binds[i]);
    // Each column is bound as a string with no buffer, so a fetch only fills lengths, nulls and
    // errors; numbers and date-times are therefore converted to the server's text form.
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].length = &lengths[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &errors[i];
  }
  if (mysql_stmt_bind_result(st.get(), binds.data()) != 0) {
    return common::Errorf("sql: bind result: %s", mysql_stmt_error(st.get()));
  }
  for (;;) {
    const int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    // With zero-length buffers, any non-empty column makes the fetch report MYSQL_DATA_TRUNCATED.
    // That is expected here, so only 1 counts as a failure.
    if (rc == 1) return common::Errorf("sql: fetch: %s", mysql_stmt_error(st.get()));
    std::vector<std::optional<std::string>> row(ncol);
    for (unsigned i = 0; i < ncol; ++i) {
      // A NULL column stays an empty optional; an empty value becomes "" without a second fetch.
      if (nulls[i]) continue;
      std::string value(lengths[i], '\0');
      if (!value.empty()) {
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long got = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = value.data();
        b.buffer_length = value.size();
        b.length = &got;
        // Offset 0 copies the column from its start into the buffer sized by the first pass.
        if (mysql_stmt_fetch_column(st.get(), &b, i, 0) != 0) {
          return common::Errorf("sql: fetch column %d: %s", i, mysql_stmt_error(st.get()));
        }
        // got reports the column's full length, so taking the minimum keeps the string within the
        // bytes actually filled.
        value.resize(std::min<unsigned long>(got, value.size()));
      }
      row[i] = std::move(value);
    }
    rows.rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace sql
