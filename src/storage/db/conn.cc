#include "storage/db/conn.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <tuple>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <errmsg.h>

#include <fmt/format.h>

namespace share::db::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Cached statements per connection. Statements whose text varies (IN lists of varying length)
// would otherwise grow the cache and the server's prepared-statement count without bound.
constexpr size_t kMaxStmtsPerConn = 256;
// Result columns are fetched into per-statement buffers of this size first; longer values are
// fetched again at their full length and the buffer grows (up to kMaxKeptBuffer) for next time.
constexpr unsigned long kInitialColumnBuffer = 128;
constexpr unsigned long kMaxKeptBuffer = 64 * 1024;

errs::Error mysqlError(unsigned no, const char* state, const char* msg) {
  return errs::Error::New(fmt::format("Error {} ({}): {}", no, state && *state ? state : "HY000", msg ? msg : ""));
}

// Errors after which the connection cannot be trusted any more.
bool isConnectionError(unsigned no) {
  return (no >= CR_MIN_ERROR && no <= CR_MAX_ERROR) || no == 1927 /* connection killed */ ||
         no == 1053 /* server shutdown */ || no == 1152 /* aborted connection */;
}

// Blocking set: waits with poll() for what the connector asked for (`status`), at most until
// the deadline. The ready flags for the *_cont call, or -1 when the deadline passed first.
int pollWait(MYSQL* m, int status, Deadline dl) {
  pollfd pfd{static_cast<int>(mysql_get_socket(m)), 0, 0};
  if (status & MYSQL_WAIT_READ) pfd.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) pfd.events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) pfd.events |= POLLPRI;
  for (;;) {
    int64_t ms = -1;
    if (dl.IsSet()) {
      auto left = dl.Remaining();
      if (left <= Deadline::Clock::duration::zero()) return -1;
      ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    }
    bool libTimeout = false;
    if (status & MYSQL_WAIT_TIMEOUT) {
      int64_t t = mysql_get_timeout_value_ms(m);
      if (ms < 0 || t < ms) {
        ms = t;
        libTimeout = true;
      }
    }
    int n = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Let the connector try its I/O and report the failure itself.
      return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    }
    if (n == 0) {
      if (libTimeout) return MYSQL_WAIT_TIMEOUT;
      continue;  // the loop head notices the deadline
    }
    // Errors and hang-ups wake both directions: the connector's next read or write reports them.
    int ready = 0;
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) ready |= MYSQL_WAIT_READ;
    if (pfd.revents & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)) ready |= MYSQL_WAIT_WRITE;
    if (pfd.revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    return ready;
  }
}

// On a shard: the same wait as a race between the socket (registered with the shard) and a
// timer set to the deadline or the connector's own time-out, whichever is first. The parallel
// group cancels the loser and completes only once both have finished, so nothing is left
// pending on the descriptor or the timer when the connection is handed on or closed.
asio::awaitable<int> shardWait(Conn& c, int status, Deadline dl) {
  namespace ex = asio::experimental;
  using Wait = asio::posix::descriptor_base::wait_type;
  const auto now = Clock::now();
  if (dl.IsSet() && now >= dl.When()) co_return -1;
  auto until = dl.IsSet() ? dl.When() : Clock::time_point::max();
  bool libTimeout = false;
  if (status & MYSQL_WAIT_TIMEOUT) {
    auto t = now + std::chrono::milliseconds(mysql_get_timeout_value_ms(c.mysql));
    if (t < until) {
      until = t;
      libTimeout = true;
    }
  }
  const int fd = static_cast<int>(mysql_get_socket(c.mysql));
  if (fd < 0) co_return status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);  // the connector reports it
  if (c.io && c.io->sock.native_handle() != fd) c.io.reset();
  if (!c.io) c.io.emplace(*c.shard, fd);
  ShardIo& io = *c.io;
  io.timer.expires_at(until);

  const bool read = status & MYSQL_WAIT_READ, write = status & MYSQL_WAIT_WRITE;
  int ready = 0;
  bool timedOut = false;
  if (read && write) {
    auto [order, e1, e2, e3] =
        co_await ex::make_parallel_group(io.sock.async_wait(Wait::wait_read, asio::deferred),
                                         io.sock.async_wait(Wait::wait_write, asio::deferred),
                                         io.timer.async_wait(asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 2) {
      timedOut = true;
    } else if ((order[0] == 0 ? e1 : e2)) {
      ready = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE;
    } else {
      ready = order[0] == 0 ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
    }
  } else {
    Wait w = read ? Wait::wait_read : write ? Wait::wait_write : Wait::wait_error;
    auto [order, sockErr, timerErr] =
        co_await ex::make_parallel_group(io.sock.async_wait(w, asio::deferred), io.timer.async_wait(asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    (void)timerErr;
    if (order[0] == 1) {
      timedOut = true;
    } else if (sockErr) {
      ready = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);  // the connector's I/O reports the failure
    } else {
      ready = read ? MYSQL_WAIT_READ : write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_EXCEPT;
    }
  }
  if (c.dialling) c.io.reset();
  if (!timedOut) co_return ready;
  co_return libTimeout ? MYSQL_WAIT_TIMEOUT : -1;
}

// Runs a non-blocking call that `start` left waiting (status != 0) to its end. False when the
// deadline passed first; the call is then left half done and the connection must be discarded.
// A call that finished in its _start costs no coroutine: callers test the status first.
template <class Cont>
asio::awaitable<bool> finish(Conn& c, Deadline dl, int status, Cont cont) {
  while (status != 0) {
    int ready = -1;
    if (c.shard != nullptr) {
      ready = co_await shardWait(c, status, dl);
    } else {
      ready = pollWait(c.mysql, status, dl);
    }
    if (ready < 0) co_return false;
    status = cont(ready);
  }
  co_return true;
}

Attempt stmtFailure(MYSQL_STMT* st, bool sent) {
  Attempt a;
  unsigned no = mysql_stmt_errno(st);
  a.err = mysqlError(no, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  a.conn_bad = isConnectionError(no);
  // A failed write of the command means the server never saw it.
  a.retry_safe = a.conn_bad && (!sent || no == CR_SERVER_GONE_ERROR);
  return a;
}

// A binding the connector refused: nothing went over the wire, the connection is fine.
Attempt localFailure(MYSQL_STMT* st) {
  Attempt a;
  a.err = mysqlError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  return a;
}

Attempt deadlineHit() {
  Attempt a;
  a.err = ErrDeadline;
  a.conn_bad = true;
  return a;
}

// The connection's prepared statement for `sql`, prepared now when it is new; null with `a`
// filled on failure.
asio::awaitable<Stmt*> prepare(Conn& c, Deadline dl, std::string_view sql, Attempt& a) {
  if (auto it = c.stmts.find(sql); it != c.stmts.end()) co_return it->second.get();
  if (c.stmts.size() >= kMaxStmtsPerConn) {
    for (auto& [k, s] : c.stmts) mysql_stmt_close(s->stmt);
    c.stmts.clear();
  }
  MYSQL_STMT* st = mysql_stmt_init(c.mysql);
  if (st == nullptr) {
    a.err = errs::Error::New("mysql: out of memory");
    co_return nullptr;
  }
  int ret = 0;
  int s = mysql_stmt_prepare_start(&ret, st, sql.data(), sql.size());
  if (s != 0) {
    bool done = co_await finish(c, dl, s, [&](int r) { return mysql_stmt_prepare_cont(&ret, st, r); });
    if (!done) {
      mysql_stmt_close(st);
      a = deadlineHit();
      co_return nullptr;
    }
  }
  if (ret != 0) {
    a = stmtFailure(st, false);
    mysql_stmt_close(st);  // a statement the server never took: nothing is sent
    co_return nullptr;
  }
  auto owned = std::make_unique<Stmt>();
  owned->stmt = st;
  owned->param_count = mysql_stmt_param_count(st);
  Stmt* raw = owned.get();
  c.stmts.emplace(std::string(sql), std::move(owned));
  co_return raw;
}

asio::awaitable<Attempt> fetchRows(Conn& c, Stmt& s, unsigned fields, Deadline dl, bool firstOnly,
                                   std::vector<Row>& rows) {
  MYSQL_STMT* st = s.stmt;
  if (s.binds.size() != fields) {
    s.binds.assign(fields, MYSQL_BIND{});
    s.bufs.assign(fields, std::vector<char>(kInitialColumnBuffer));
    s.lengths.assign(fields, 0);
    s.nulls.assign(fields, 0);
    s.errors.assign(fields, 0);
  }
  for (unsigned i = 0; i < fields; ++i) {
    MYSQL_BIND& b = s.binds[i];
    b = MYSQL_BIND{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = s.bufs[i].data();
    b.buffer_length = s.bufs[i].size();
    b.length = &s.lengths[i];
    b.is_null = &s.nulls[i];
    b.error = &s.errors[i];
  }
  if (mysql_stmt_bind_result(st, s.binds.data()) != 0) co_return localFailure(st);
  rows.reserve(mysql_stmt_num_rows(st));
  // Buffers grow only after the loop: the connector writes into them on every fetch.
  std::vector<unsigned long> grow(fields, 0);
  for (;;) {
    int ret = 0;
    // Rows are already stored on our side: a fetch normally finishes in its _start.
    int status = mysql_stmt_fetch_start(&ret, st);
    if (status != 0) {
      bool done = co_await finish(c, dl, status, [&](int r) { return mysql_stmt_fetch_cont(&ret, st, r); });
      if (!done) co_return deadlineHit();
    }
    if (ret == MYSQL_NO_DATA) break;
    if (ret != 0 && ret != MYSQL_DATA_TRUNCATED) co_return stmtFailure(st, true);
    std::vector<std::optional<std::string>> cols(fields);
    for (unsigned i = 0; i < fields; ++i) {
      if (s.nulls[i]) continue;
      unsigned long len = s.lengths[i];
      if (len <= s.bufs[i].size()) {
        cols[i].emplace(s.bufs[i].data(), len);
        continue;
      }
      // Longer than the buffer: fetch this column again at its full length.
      std::string full(len, '\0');
      MYSQL_BIND fb{};
      unsigned long flen = 0;
      fb.buffer_type = MYSQL_TYPE_STRING;
      fb.buffer = full.data();
      fb.buffer_length = len;
      fb.length = &flen;
      if (mysql_stmt_fetch_column(st, &fb, i, 0) != 0) co_return stmtFailure(st, true);
      full.resize(std::min(flen, len));
      cols[i].emplace(std::move(full));
      if (len <= kMaxKeptBuffer) grow[i] = std::max(grow[i], len);
    }
    rows.emplace_back(std::move(cols));
    if (firstOnly) break;
  }
  for (unsigned i = 0; i < fields; ++i) {
    if (grow[i] > s.bufs[i].size()) s.bufs[i].resize(grow[i]);
  }
  co_return Attempt{};
}

}  // namespace

Conn::~Conn() {
  io.reset();  // unregistered from the shard before the connector closes the descriptor
  if (mysql != nullptr) {
    if (broken) {
      // Make the goodbye write fail at once instead of blocking on a stuck peer.
      int fd = static_cast<int>(mysql_get_socket(mysql));
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    mysql_close(mysql);  // detaches the statements, which are then freed locally
  }
  for (auto& [sql, s] : stmts) mysql_stmt_close(s->stmt);
}

void Conn::MoveOut() {
  io.reset();
  shard = nullptr;
}

void Conn::MoveIn(asio::io_context* to) {
  shard = to;
  if (to != nullptr && mysql != nullptr) {
    int fd = static_cast<int>(mysql_get_socket(mysql));
    if (fd >= 0) io.emplace(*to, fd);
  }
}

bool StillAlive(const Conn& c) {
  int fd = static_cast<int>(mysql_get_socket(c.mysql));
  if (fd < 0) return false;
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<errs::Result<std::unique_ptr<Conn>>> Dial(const PoolConfig& cfg, asio::io_context* shard, Deadline dl) {
  auto c = std::make_unique<Conn>();
  c->mysql = mysql_init(nullptr);
  if (c->mysql == nullptr) co_return errs::Unexpected(errs::Error::New("mysql: out of memory"));
  MYSQL* m = c->mysql;
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // The address is always TCP, even for "localhost" (which would otherwise mean the socket).
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  my_bool reconnect = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);

  Deadline dialDl = dl;
  if (cfg.connect_timeout_ms > 0) dialDl = dl.Min(Deadline::After(std::chrono::milliseconds(cfg.connect_timeout_ms)));
  MYSQL* ret = nullptr;
  const char* db = cfg.database.empty() ? nullptr : cfg.database.c_str();
  c->shard = shard;
  c->dialling = true;
  int s = mysql_real_connect_start(&ret, m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db, cfg.port,
                                   nullptr, CLIENT_FOUND_ROWS);
  bool done = true;
  if (s != 0) done = co_await finish(*c, dialDl, s, [&](int r) { return mysql_real_connect_cont(&ret, m, r); });
  c->dialling = false;
  if (!done) {
    c->broken = true;
    if (dl.Expired()) co_return errs::Unexpected(ErrDeadline);
    co_return errs::Unexpected(errs::Error::New(fmt::format("dial tcp {}:{}: i/o timeout", cfg.host, cfg.port)));
  }
  if (ret == nullptr) {
    c->broken = true;
    co_return errs::Unexpected(mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  }
  c->MoveIn(shard);  // from now on registered with the shard for the connection's life there
  co_return std::move(c);
}

asio::awaitable<Attempt> PingOn(Conn& c, Deadline dl) {
  Attempt a;
  MYSQL* m = c.mysql;
  int ret = 0;
  int s = mysql_ping_start(&ret, m);
  if (s != 0) {
    bool done = co_await finish(c, dl, s, [&](int r) { return mysql_ping_cont(&ret, m, r); });
    if (!done) co_return deadlineHit();
  }
  if (ret != 0) {
    a.err = mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    a.conn_bad = true;
  }
  co_return a;
}

asio::awaitable<Attempt> RunOn(Conn& c, Deadline dl, std::string_view sql, const Params& params, Want want,
                               std::vector<Row>& rows, ExecResult& res) {
  Attempt a;
  if (dl.Expired()) {
    a.err = ErrDeadline;  // nothing sent: the connection stays good
    co_return a;
  }
  Stmt* sp = nullptr;
  if (auto it = c.stmts.find(sql); it != c.stmts.end()) {
    sp = it->second.get();  // the hot case costs no coroutine
  } else {
    sp = co_await prepare(c, dl, sql, a);
    if (sp == nullptr) co_return a;
  }
  Stmt& s = *sp;
  MYSQL_STMT* st = s.stmt;

  if (params.size() != s.param_count) {
    a.err = errs::Error::New(fmt::format("sql: expected {} arguments, got {}", s.param_count, params.size()));
    co_return a;
  }
  std::vector<MYSQL_BIND> binds(params.size());
  if (!params.empty()) {
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<V, int64_t>) {
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = const_cast<int64_t*>(&v);
            } else if constexpr (std::is_same_v<V, uint64_t>) {
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = const_cast<uint64_t*>(&v);
              b.is_unsigned = 1;
            } else if constexpr (std::is_same_v<V, double>) {
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = const_cast<double*>(&v);
            } else {
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(v.data());
              b.buffer_length = v.size();
            }
          },
          params[i].value);
    }
    if (mysql_stmt_bind_param(st, binds.data()) != 0) co_return localFailure(st);
  }

  int ret = 0;
  int status = mysql_stmt_execute_start(&ret, st);
  if (status != 0) {
    bool done = co_await finish(c, dl, status, [&](int r) { return mysql_stmt_execute_cont(&ret, st, r); });
    if (!done) co_return deadlineHit();
  }
  if (ret != 0) co_return stmtFailure(st, true);

  unsigned fields = mysql_stmt_field_count(st);
  if (fields == 0) {
    res.affected_rows = mysql_stmt_affected_rows(st);
    res.last_insert_id = mysql_stmt_insert_id(st);
    if (mysql_more_results(c.mysql)) a.conn_bad = true;  // multi-result calls are not ours to read
    co_return a;
  }
  status = mysql_stmt_store_result_start(&ret, st);
  if (status != 0) {
    bool done = co_await finish(c, dl, status, [&](int r) { return mysql_stmt_store_result_cont(&ret, st, r); });
    if (!done) co_return deadlineHit();
  }
  if (ret != 0) co_return stmtFailure(st, true);
  if (want != Want::Exec) a = co_await fetchRows(c, s, fields, dl, want == Want::FirstRow, rows);
  mysql_stmt_free_result(st);
  if (!a.err && mysql_more_results(c.mysql)) a.conn_bad = true;
  co_return a;
}

}  // namespace share::db::detail
