// The MariaDB pool: Connector/C driven through its non-blocking calls so that every network
// wait is a poll() bounded by the caller's deadline.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <errmsg.h>
#include <mysql.h>

#include <fmt/format.h>

#include "base/log.h"
#include "storage/db/db.h"

namespace share::db {
namespace {

using namespace std::chrono_literals;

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

struct Stmt {
  MYSQL_STMT* stmt = nullptr;
  unsigned long param_count = 0;
  std::vector<MYSQL_BIND> binds;
  std::vector<std::vector<char>> bufs;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;
};

struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Conn {
  MYSQL* mysql = nullptr;
  // Set once the connection's protocol state is unknown (time-out, lost connection): closing it
  // must not wait on the peer.
  bool broken = false;
  std::unordered_map<std::string, std::unique_ptr<Stmt>, SvHash, std::equal_to<>> stmts;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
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
};

// Waits for what the connector asked for (`status`), at most until the deadline. Returns the
// ready flags for the *_cont call, or -1 when the deadline passed first.
int waitSocket(MYSQL* m, int status, Deadline dl) {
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

// Runs one non-blocking call to its end. False when the deadline passed first; the call is then
// left half done and the connection must be discarded.
template <class Start, class Cont>
bool drive(MYSQL* m, Deadline dl, Start&& start, Cont&& cont) {
  int status = start();
  while (status != 0) {
    int ready = waitSocket(m, status, dl);
    if (ready < 0) return false;
    status = cont(ready);
  }
  return true;
}

// A connection that has sat idle may have been closed by the server (wait_timeout, KILL, a
// restart). The peer's FIN, or any unsolicited byte, is already in the socket: peek for it.
bool stillAlive(Conn& c) {
  int fd = static_cast<int>(mysql_get_socket(c.mysql));
  if (fd < 0) return false;
  char b;
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The outcome of one statement on one connection.
struct Attempt {
  errs::Error err;
  bool conn_bad = false;    // discard the connection
  bool retry_safe = false;  // nothing reached the server that could have changed data
};

enum class Want { Rows, FirstRow, Exec };

class MariaPool final : public Pool {
 public:
  explicit MariaPool(PoolConfig cfg) : cfg_(std::move(cfg)) {
    max_open_ = cfg_.max_open > 0 ? cfg_.max_open : 0;
    max_idle_ = cfg_.max_idle;
  }
  ~MariaPool() override { Close(); }

  errs::Error Ping(Deadline dl) override {
    auto c = acquire(dl);
    if (!c) return c.error();
    Attempt a;
    MYSQL* m = (*c)->mysql;
    int ret = 0;
    if (!drive(
            m, dl, [&] { return mysql_ping_start(&ret, m); }, [&](int s) { return mysql_ping_cont(&ret, m, s); })) {
      a.err = ErrDeadline;
      a.conn_bad = true;
    } else if (ret != 0) {
      a.err = mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
      a.conn_bad = true;
    }
    release(std::move(*c), a);
    return a.err;
  }

  errs::Result<std::vector<Row>> Query(Deadline dl, std::string_view sql, const Params& params) override {
    std::vector<Row> rows;
    ExecResult res;
    if (auto err = run(dl, sql, params, Want::Rows, rows, res)) return errs::Unexpected(err);
    return rows;
  }

  errs::Result<Row> QueryRow(Deadline dl, std::string_view sql, const Params& params) override {
    std::vector<Row> rows;
    ExecResult res;
    if (auto err = run(dl, sql, params, Want::FirstRow, rows, res)) return errs::Unexpected(err);
    if (rows.empty()) return errs::Unexpected(ErrNoRows);
    return std::move(rows.front());
  }

  errs::Result<ExecResult> Exec(Deadline dl, std::string_view sql, const Params& params) override {
    std::vector<Row> rows;
    ExecResult res;
    if (auto err = run(dl, sql, params, Want::Exec, rows, res)) return errs::Unexpected(err);
    return res;
  }

  void SetMaxIdle(int n) override {
    std::vector<std::unique_ptr<Conn>> extra;
    {
      std::lock_guard lock(mu_);
      max_idle_ = n;
      trimIdleLocked(extra);
    }
  }

  void SetMaxOpen(int n) override {
    std::vector<std::unique_ptr<Conn>> extra;
    {
      std::lock_guard lock(mu_);
      max_open_ = n > 0 ? n : 0;
      trimIdleLocked(extra);
    }
    cv_.notify_all();
  }

  PoolStats Stats() const override {
    std::lock_guard lock(mu_);
    return PoolStats{open_, static_cast<int>(idle_.size()), discarded_};
  }

  void Close() override {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      idle.swap(idle_);
      open_ -= static_cast<int>(idle.size());
    }
    cv_.notify_all();
  }

 private:
  int idleLimitLocked() const {
    int n = max_idle_ > 0 ? max_idle_ : 0;
    if (max_open_ > 0 && n > max_open_) n = max_open_;
    return n;
  }

  void trimIdleLocked(std::vector<std::unique_ptr<Conn>>& extra) {
    while (static_cast<int>(idle_.size()) > idleLimitLocked()) {
      extra.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }

  errs::Result<std::unique_ptr<Conn>> acquire(Deadline dl) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return errs::Unexpected(ErrPoolClosed);
      if (dl.Expired()) return errs::Unexpected(ErrDeadline);
      if (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (stillAlive(*c)) return c;
        c->broken = true;
        c.reset();
        log::Warn("mysql connection closed by the server, dropped", "db", cfg_.database);
        lock.lock();
        --open_;
        ++discarded_;
        continue;
      }
      if (max_open_ == 0 || open_ < max_open_) {
        ++open_;
        lock.unlock();
        auto c = dial(dl);
        if (!c) {
          lock.lock();
          --open_;
          lock.unlock();
          cv_.notify_one();
        }
        return c;
      }
      if (!dl.IsSet()) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, dl.When()) == std::cv_status::timeout && idle_.empty() &&
                 (max_open_ != 0 && open_ >= max_open_)) {
        return errs::Unexpected(ErrDeadline);
      }
    }
  }

  void release(std::unique_ptr<Conn> c, const Attempt& a) {
    if (a.conn_bad) {
      c->broken = true;
      log::Warn("mysql connection discarded", "db", cfg_.database, "error", a.err);
      c.reset();
      {
        std::lock_guard lock(mu_);
        --open_;
        ++discarded_;
      }
      cv_.notify_one();
      return;
    }
    {
      std::lock_guard lock(mu_);
      // Over the limit after SetMaxOpen lowered it: the connection goes instead of idling.
      bool overOpen = max_open_ > 0 && open_ > max_open_;
      if (!closed_ && !overOpen && static_cast<int>(idle_.size()) < idleLimitLocked()) {
        idle_.push_back(std::move(c));
      } else {
        --open_;
      }
    }
    cv_.notify_one();
    c.reset();  // closes it when it was not kept, outside the lock
  }

  errs::Result<std::unique_ptr<Conn>> dial(Deadline dl) {
    auto c = std::make_unique<Conn>();
    c->mysql = mysql_init(nullptr);
    if (c->mysql == nullptr) return errs::Unexpected(errs::Error::New("mysql: out of memory"));
    MYSQL* m = c->mysql;
    mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The address is always TCP, even for "localhost" (which would otherwise mean the socket).
    unsigned int proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    my_bool reconnect = 0;
    mysql_options(m, MYSQL_OPT_RECONNECT, &reconnect);

    Deadline dialDl = dl;
    if (cfg_.connect_timeout_ms > 0) dialDl = dl.Min(Deadline::After(std::chrono::milliseconds(cfg_.connect_timeout_ms)));
    MYSQL* ret = nullptr;
    const char* db = cfg_.database.empty() ? nullptr : cfg_.database.c_str();
    bool done = drive(
        m, dialDl,
        [&] {
          return mysql_real_connect_start(&ret, m, cfg_.host.c_str(), cfg_.user.c_str(), cfg_.password.c_str(), db,
                                          cfg_.port, nullptr, CLIENT_FOUND_ROWS);
        },
        [&](int s) { return mysql_real_connect_cont(&ret, m, s); });
    if (!done) {
      c->broken = true;
      if (dl.Expired()) return errs::Unexpected(ErrDeadline);
      return errs::Unexpected(errs::Error::New(fmt::format("dial tcp {}:{}: i/o timeout", cfg_.host, cfg_.port)));
    }
    if (ret == nullptr) {
      c->broken = true;
      return errs::Unexpected(mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
    }
    return c;
  }

  // Runs the statement, once more on another connection when the first one turned out dead
  // before the statement could have reached the server.
  errs::Error run(Deadline dl, std::string_view sql, const Params& params, Want want, std::vector<Row>& rows,
                  ExecResult& res) {
    for (int attempt = 0;; ++attempt) {
      auto c = acquire(dl);
      if (!c) return c.error();
      rows.clear();
      Attempt a = runOn(**c, dl, sql, params, want, rows, res);
      release(std::move(*c), a);
      if (a.err && a.conn_bad && a.retry_safe && attempt == 0 && !dl.Expired()) continue;
      return a.err;
    }
  }

  static Attempt stmtFailure(MYSQL_STMT* st, bool sent) {
    Attempt a;
    unsigned no = mysql_stmt_errno(st);
    a.err = mysqlError(no, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
    a.conn_bad = isConnectionError(no);
    // A failed write of the command means the server never saw it.
    a.retry_safe = a.conn_bad && (!sent || no == CR_SERVER_GONE_ERROR);
    return a;
  }

  // A binding the connector refused: nothing went over the wire, the connection is fine.
  static Attempt localFailure(MYSQL_STMT* st) {
    Attempt a;
    a.err = mysqlError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
    return a;
  }

  static Attempt deadlineHit() {
    Attempt a;
    a.err = ErrDeadline;
    a.conn_bad = true;
    return a;
  }

  errs::Result<Stmt*> prepare(Conn& c, Deadline dl, std::string_view sql, Attempt& a) {
    if (auto it = c.stmts.find(sql); it != c.stmts.end()) return it->second.get();
    if (c.stmts.size() >= kMaxStmtsPerConn) {
      for (auto& [k, s] : c.stmts) mysql_stmt_close(s->stmt);
      c.stmts.clear();
    }
    MYSQL_STMT* st = mysql_stmt_init(c.mysql);
    if (st == nullptr) {
      a.err = errs::Error::New("mysql: out of memory");
      return errs::Unexpected(a.err);
    }
    int ret = 0;
    if (!drive(
            c.mysql, dl, [&] { return mysql_stmt_prepare_start(&ret, st, sql.data(), sql.size()); },
            [&](int s) { return mysql_stmt_prepare_cont(&ret, st, s); })) {
      mysql_stmt_close(st);
      a = deadlineHit();
      return errs::Unexpected(a.err);
    }
    if (ret != 0) {
      a = stmtFailure(st, false);
      mysql_stmt_close(st);  // a statement the server never took: nothing is sent
      return errs::Unexpected(a.err);
    }
    auto s = std::make_unique<Stmt>();
    s->stmt = st;
    s->param_count = mysql_stmt_param_count(st);
    Stmt* raw = s.get();
    c.stmts.emplace(std::string(sql), std::move(s));
    return raw;
  }

  Attempt runOn(Conn& c, Deadline dl, std::string_view sql, const Params& params, Want want,
                std::vector<Row>& rows, ExecResult& res) {
    Attempt a;
    if (dl.Expired()) {
      a.err = ErrDeadline;  // nothing sent: the connection stays good
      return a;
    }
    auto sp = prepare(c, dl, sql, a);
    if (!sp) return a;
    Stmt& s = **sp;
    MYSQL_STMT* st = s.stmt;

    if (params.size() != s.param_count) {
      a.err = errs::Error::New(fmt::format("sql: expected {} arguments, got {}", s.param_count, params.size()));
      return a;
    }
    if (!params.empty()) {
      std::vector<MYSQL_BIND> binds(params.size());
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
      if (mysql_stmt_bind_param(st, binds.data()) != 0) return localFailure(st);
    }

    int ret = 0;
    if (!drive(
            c.mysql, dl, [&] { return mysql_stmt_execute_start(&ret, st); },
            [&](int st2) { return mysql_stmt_execute_cont(&ret, st, st2); })) {
      return deadlineHit();
    }
    if (ret != 0) return stmtFailure(st, true);

    unsigned fields = mysql_stmt_field_count(st);
    if (fields == 0) {
      res.affected_rows = mysql_stmt_affected_rows(st);
      res.last_insert_id = mysql_stmt_insert_id(st);
      if (mysql_more_results(c.mysql)) a.conn_bad = true;  // multi-result calls are not ours to read
      return a;
    }
    if (!drive(
            c.mysql, dl, [&] { return mysql_stmt_store_result_start(&ret, st); },
            [&](int st2) { return mysql_stmt_store_result_cont(&ret, st, st2); })) {
      return deadlineHit();
    }
    if (ret != 0) return stmtFailure(st, true);
    if (want != Want::Exec) a = fetchRows(c, s, fields, dl, want == Want::FirstRow, rows);
    mysql_stmt_free_result(st);
    if (!a.err && mysql_more_results(c.mysql)) a.conn_bad = true;
    return a;
  }

  Attempt fetchRows(Conn& c, Stmt& s, unsigned fields, Deadline dl, bool firstOnly, std::vector<Row>& rows) {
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
    if (mysql_stmt_bind_result(st, s.binds.data()) != 0) return localFailure(st);
    rows.reserve(mysql_stmt_num_rows(st));
    // Buffers grow only after the loop: the connector writes into them on every fetch.
    std::vector<unsigned long> grow(fields, 0);
    for (;;) {
      int ret = 0;
      if (!drive(
              c.mysql, dl, [&] { return mysql_stmt_fetch_start(&ret, st); },
              [&](int st2) { return mysql_stmt_fetch_cont(&ret, st, st2); })) {
        return deadlineHit();
      }
      if (ret == MYSQL_NO_DATA) break;
      if (ret != 0 && ret != MYSQL_DATA_TRUNCATED) return stmtFailure(st, true);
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
        if (mysql_stmt_fetch_column(st, &fb, i, 0) != 0) return stmtFailure(st, true);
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
    return {};
  }

  const PoolConfig cfg_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  bool closed_ = false;
  uint64_t discarded_ = 0;
};

}  // namespace

errs::Result<std::shared_ptr<Pool>> Pool::Open(const PoolConfig& config) {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  if (config.host.empty()) return errs::Unexpected(errs::Error::New("mysql: no host given"));
  return std::shared_ptr<Pool>(std::make_shared<MariaPool>(config));
}

}  // namespace share::db
