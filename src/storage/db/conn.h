#pragma once
// One MariaDB connection and the one implementation of every statement on it (dial, ping,
// prepare, execute, fetch), written once as coroutines over Connector/C's non-blocking
// `_start`/`_cont` calls. Between two steps a statement waits for the socket, its deadline, or
// the connector's own time-out, in one of two ways chosen by where the connection lives:
//
//   on a shard       the socket is awaited on the shard's io_context (the descriptor stays
//                    registered with the connection) beside a steady_timer: the thread is free;
//   in the blocking  poll() for the time left, on the caller's thread (tools, tests, cold loads
//   set              on the blocking pool).
//
// Internal to the pool (pool.cc); nothing outside src/storage/db includes it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/basic_stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mysql.h>

#include "storage/db/db.h"

namespace share::db::detail {

namespace asio = boost::asio;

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

// The connection's socket as its shard sees it. The descriptor is only borrowed from the
// connector: it is released (never closed) when the connection leaves the shard or closes, so
// that mysql_close stays the one owner of the file descriptor.
struct ShardIo {
  using Executor = asio::io_context::executor_type;
  ShardIo(asio::io_context& io, int fd) : sock(io.get_executor(), fd), timer(io.get_executor()) {}
  ~ShardIo() { (void)sock.release(); }
  ShardIo(const ShardIo&) = delete;
  ShardIo& operator=(const ShardIo&) = delete;

  asio::posix::basic_stream_descriptor<Executor> sock;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor> timer;
};

struct Conn {
  MYSQL* mysql = nullptr;
  // Set once the connection's protocol state is unknown (time-out, lost connection): closing it
  // must not wait on the peer.
  bool broken = false;
  // The shard the connection lives on (its waits are the shard's), or null: the blocking set.
  asio::io_context* shard = nullptr;
  std::optional<ShardIo> io;  // on a shard, once dialled
  // While the handshake runs the connector may swap sockets (one per address it tries), so the
  // descriptor is registered per wait until the connection is up.
  bool dialling = false;
  std::unordered_map<std::string, std::unique_ptr<Stmt>, SvHash, std::equal_to<>> stmts;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Moves the connection's waits to `shard` (null: the blocking set). Called on the thread the
  // connection leaves (which unregisters it there), then MoveIn on the thread it joins.
  void MoveOut();
  void MoveIn(asio::io_context* shard);
};

// The outcome of one statement on one connection.
struct Attempt {
  errs::Error err;
  bool conn_bad = false;    // discard the connection
  bool retry_safe = false;  // nothing reached the server that could have changed data
};

enum class Want { Rows, FirstRow, Exec };

// Opens a connection that waits on `shard` (null: the blocking set). The dial is bounded by
// `dl` and by `connect_timeout_ms`.
asio::awaitable<errs::Result<std::unique_ptr<Conn>>> Dial(const PoolConfig& cfg, asio::io_context* shard, Deadline dl);

asio::awaitable<Attempt> PingOn(Conn& c, Deadline dl);

// Runs one statement; `rows` and `res` receive what `want` asks for.
asio::awaitable<Attempt> RunOn(Conn& c, Deadline dl, std::string_view sql, const Params& params, Want want,
                               std::vector<Row>& rows, ExecResult& res);

// A connection that has sat idle may have been closed by the server (wait_timeout, KILL, a
// restart). The peer's FIN, or any unsolicited byte, is already in the socket: peek for it.
bool StillAlive(const Conn& c);

}  // namespace share::db::detail
