#pragma once
// MySQL access: one connection pool per configured database, handed out by name.
//
//   auto rows = db::Engine().Query(Deadline::After(200ms),
//       "SELECT `name` FROM city WHERE `city_id`=? LIMIT 1", {cityID});
//
// Every value travels as a bound parameter of a prepared statement; no SQL text is ever built
// from input. Each connection keeps its prepared statements by SQL text, so a hot statement is
// prepared once per connection. Deadlines are real: the connector's non-blocking calls wait
// for the socket at most for the time left, and a statement past its deadline returns
// db::ErrDeadline and its connection is discarded, never reused.
//
// Two ways to call, one implementation: a coroutine on a shard awaits the same statements
// without blocking its thread,
//
//   db::Params args{cityID};  // g++ 12 cannot keep a braced list inside a co_await expression
//   auto row = co_await pool.QueryRowAsync(Deadline::After(200ms), "SELECT ...", std::move(args));
//
// using only that shard's connections (no lock on the way); the blocking calls (tools, tests,
// cold loads on the blocking pool) run them to their end on the calling thread, which must not
// be a shard (the test build aborts there).
//
// Connections are opened with the "found rows" flag: the affected-row count of an UPDATE is the
// number of rows it matched, so an UPDATE that rewrites identical values still counts its row.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "base/time.h"

namespace shards {
class Runtime;
}

namespace share::db {

// A statement parameter. NULL is std::monostate.
struct Param {
  std::variant<std::monostate, int64_t, uint64_t, double, std::string> value;

  Param() = default;
  Param(std::nullptr_t) {}
  Param(int v) : value(int64_t{v}) {}
  Param(long v) : value(int64_t{v}) {}
  Param(long long v) : value(int64_t{v}) {}
  Param(unsigned v) : value(uint64_t{v}) {}
  Param(unsigned long v) : value(uint64_t{v}) {}
  Param(unsigned long long v) : value(uint64_t{v}) {}
  Param(double v) : value(v) {}
  Param(bool v) : value(int64_t{v ? 1 : 0}) {}
  Param(const char* v) {  // a null pointer binds NULL
    if (v != nullptr) value = std::string(v);
  }
  Param(std::string_view v) : value(std::string(v)) {}
  Param(std::string v) : value(std::move(v)) {}
  Param(const Time& t) : value(t.String()) {}
};
using Params = std::vector<Param>;

// One result row; every column arrives as text (numbers in decimal, DATETIME as
// "2006-01-02 15:04:05") or NULL.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<std::optional<std::string>> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  bool IsNull(size_t i) const { return i >= cols_.size() || !cols_[i].has_value(); }
  // "" for NULL or a column past the end.
  std::string_view Str(size_t i) const { return IsNull(i) ? std::string_view() : std::string_view(*cols_[i]); }
  std::string String(size_t i) const { return std::string(Str(i)); }
  // Whole-number columns; an error for NULL or text that is not a number.
  errs::Result<int64_t> Int(size_t i) const;
  errs::Result<uint64_t> Uint(size_t i) const;
  errs::Result<double> Double(size_t i) const;
  // DATETIME columns; the zero time for NULL or an unparsable value.
  share::Time TimeAt(size_t i) const;

 private:
  std::vector<std::optional<std::string>> cols_;
};

struct ExecResult {
  uint64_t affected_rows = 0;  // rows matched (see the found-rows note above)
  uint64_t last_insert_id = 0;
};

// A statement that outlived its deadline.
extern const errs::Error ErrDeadline;  // "context deadline exceeded"
// QueryRow found nothing.
extern const errs::Error ErrNoRows;    // "sql: no rows in result set"
// The pool was closed.
extern const errs::Error ErrPoolClosed;  // "sql: database is closed"

// The server's (or connector's) error number of an error returned by a pool, looking through
// wrapping: 1062 for a duplicate key, 1146 for a missing table... 0 when it is not such an
// error. Server errors read "Error 1146 (42S02): Table 'share.x' doesn't exist".
uint32_t ErrorNumber(const errs::Error& err);

struct PoolConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 3306;
  std::string user;
  std::string password;
  std::string database;
  int max_open = 0;  // 0: unbounded
  int max_idle = 2;  // idle connections kept for reuse
  int connect_timeout_ms = 5000;  // also bounds a dial under a looser deadline
  std::map<std::string, std::string> params;  // e.g. parseTime=True; informational
  // The shards whose coroutines use the pool without blocking (each keeps its own connections);
  // null: shards::Runtime::Default(). It must outlive the pool.
  shards::Runtime* runtime = nullptr;
};

struct PoolStats {
  int open = 0;       // connections open now (idle + in use)
  int idle = 0;
  uint64_t discarded = 0;  // connections dropped after an error or a time-out
};

class Pool {
 public:
  virtual ~Pool() = default;

  // Opens the pool (no connection yet); Ping dials one.
  static errs::Result<std::shared_ptr<Pool>> Open(const PoolConfig& config);

  virtual errs::Error Ping(Deadline deadline) = 0;
  virtual errs::Result<std::vector<Row>> Query(Deadline deadline, std::string_view sql, const Params& params = {}) = 0;
  // The first row, or ErrNoRows.
  virtual errs::Result<Row> QueryRow(Deadline deadline, std::string_view sql, const Params& params = {}) = 0;
  virtual errs::Result<ExecResult> Exec(Deadline deadline, std::string_view sql, const Params& params = {}) = 0;

  // The same statements for a coroutine, with the same results and errors. On a shard of the
  // pool's runtime they wait on the shard and use its connections; anywhere else (the blocking
  // pool) they use the blocking callers' connections and block the thread like the calls above.
  // `sql` must stay valid until the call completes (a literal, or text the caller keeps).
  virtual boost::asio::awaitable<errs::Result<std::vector<Row>>> QueryAsync(Deadline deadline, std::string_view sql,
                                                                             Params params = {}) = 0;
  virtual boost::asio::awaitable<errs::Result<Row>> QueryRowAsync(Deadline deadline, std::string_view sql,
                                                                  Params params = {}) = 0;
  virtual boost::asio::awaitable<errs::Result<ExecResult>> ExecAsync(Deadline deadline, std::string_view sql,
                                                                     Params params = {}) = 0;

  virtual void SetMaxIdle(int n) = 0;
  virtual void SetMaxOpen(int n) = 0;
  virtual PoolStats Stats() const = 0;
  // Closes every connection; later calls fail with ErrPoolClosed.
  virtual void Close() = 0;
};

// ---- The process-wide registry of pools, by database name. ----

struct Opt {
  std::vector<std::string> db;
  int max_idle = 0;
  int max_cons = 0;
  std::map<std::string, std::string> params;
};
using Option = std::function<void(Opt&)>;
Option DB(std::vector<std::string> names);
Option MaxIdle(int max);
Option MaxCons(int max);
Option ParseTime();

// The driver-style connection string "user:pswd@tcp(host)/db?k=v&k2=v2". It holds the password:
// it is built for the record and never logged.
std::string DataSourceName(std::string_view user, std::string_view pswd, std::string_view host,
                           std::string_view db, const std::map<std::string, std::string>& params);

// Opens and pings one pool per database name (host is "host:port"). When any fails, every pool
// opened so far is closed and none stays registered.
errs::Error Init(std::string_view host, std::string_view user, std::string_view pswd,
                 const std::vector<Option>& opts);
// The pool of the named database, or of the default (first) one. An unknown name is a
// programming error: fatal "not connected to the database named %s".
Pool& Engine(std::string_view name = {});
// Like Engine, but a shared handle (for objects that keep the pool).
std::shared_ptr<Pool> EngineShared(std::string_view name = {});
// Closes and forgets every pool.
void Close();

}  // namespace share::db
