#pragma once
// Redis for coroutines: the client of the request path. Nothing here blocks a thread.
//
//   redis::Async rc(shards::Runtime::Default(), options);
//   auto v = co_await rc.Get(Deadline::After(200ms), "sv2:m1:u_42");   // redis::ErrNil when absent
//
// Each shard has its own connection (a Pipelined), dialled on first use. The commands of every
// coroutine on a shard share it: what the coroutines of one loop turn queue leaves in one write,
// and the replies are handed back in order. A coroutine that runs on no shard of the runtime is
// served by shard 0's connection and resumed on its own executor.
//
// The commands, their results and their errors are the blocking redis::Client's (ErrNil,
// ErrTimeout, ErrClosed, the server's text for an error reply), so a caller moves from one to the
// other by adding co_await. Differences a caller may notice:
//   - A call waits at most its deadline. A call past it returns ErrTimeout and its reply, when
//     it comes, is read and dropped: the connection and every other call on it go on. The
//     command itself may still have run on the server, as with any time-out.
//   - A server that leaves the oldest written command unanswered for read_timeout_ms (or a write
//     unfinished for write_timeout_ms) is taken as stuck: the connection is closed and every call
//     on it fails with ErrTimeout. A broken connection fails the calls on it with the I/O error.
//     The next call dials again (AUTH and SELECT first, as options say).
//   - Commands that would hold or change the shared connection are refused with an error:
//     subscriptions, blocking pops, MULTI/EXEC/WATCH, SELECT, AUTH, CLIENT REPLY, MONITOR, QUIT.
//     Use the blocking client for those (a transaction is a Lua script here: Eval).
//   - There is no pool to wait for (ErrPoolTimeout never comes). A dial takes at most
//     dial_timeout_ms and the calls that arrive meanwhile queue behind it, each waiting at most
//     its own deadline. pool_size bounds the connections per shard; one per shard is the normal.
//
// Lifetime: an Async is destroyed before its Runtime; destroying it (or Close) fails the calls
// in flight with ErrClosed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "shards/runtime.h"
#include "storage/redis/redis.h"

namespace share::redis {

namespace asio = boost::asio;

struct PipelineStats {
  uint64_t dials = 0;     // connections dialled (attempts)
  uint64_t dropped = 0;   // connections closed after an I/O error, a protocol error or a stuck server
  uint64_t writes = 0;    // socket writes; each carries every command queued before it started
  uint64_t commands = 0;  // commands written (AUTH and SELECT included)
  uint64_t late = 0;      // replies that came after their caller had given up, read and dropped

  PipelineStats& operator+=(const PipelineStats& o) {
    dials += o.dials;
    dropped += o.dropped;
    writes += o.writes;
    commands += o.commands;
    late += o.late;
    return *this;
  }
};

namespace detail {
struct Counters;
class Link;
}  // namespace detail

// One pipelined connection owned by one io_context (a shard's): only that io_context's thread
// touches it, so it needs no lock. Calls made from elsewhere are carried over and back.
class Pipelined : public std::enable_shared_from_this<Pipelined> {
 public:
  using Executor = asio::io_context::executor_type;

  Pipelined(Executor ex, Options options);
  ~Pipelined();
  Pipelined(const Pipelined&) = delete;
  Pipelined& operator=(const Pipelined&) = delete;

  // One command, already encoded (EncodeCommand). An error reply is returned as an error whose
  // text is the server's.
  asio::awaitable<errs::Result<Reply>> Call(Deadline deadline, std::string command);

  PipelineStats Stats() const;
  // Fails the calls in flight and every later call with ErrClosed. Any thread.
  void Close();

 private:
  static asio::awaitable<errs::Result<Reply>> Run(std::shared_ptr<Pipelined> self, Deadline deadline,
                                                 std::string command);
  void Shut();

  Executor ex_;
  const Options options_;
  std::shared_ptr<detail::Counters> counters_;
  std::shared_ptr<detail::Link> link_;  // the connection now, or null/dead until the next call
  std::atomic<bool> closed_{false};
};

// Appends one command in the protocol's array form.
void EncodeCommand(std::string& out, std::initializer_list<std::string_view> args);
void EncodeCommand(std::string& out, const std::vector<std::string>& args);

// The request path's client: one Pipelined per shard of `runtime` (pool_size of them at most).
class Async {
 public:
  Async(shards::Runtime& runtime, Options options, int conns_per_shard = 1);
  ~Async();
  Async(const Async&) = delete;
  Async& operator=(const Async&) = delete;

  const Options& options() const { return options_; }

  // Every call encodes its arguments before it returns, so the awaitable never refers to them
  // and may be awaited later. That matters with g++ 12, which cannot compile a braced list
  // inside a co_await expression ("array used as initializer"): make the call first, then await
  //   auto set = rc.HSet(d, key, {{"f", "v"}});
  //   auto added = co_await std::move(set);
  // or pass the command's words one by one: co_await rc.Do(d, "SET", key, token, "NX", "PX", "3000").

  // Any command that keeps to the shared connection (see above), arguments binary-safe.
  asio::awaitable<errs::Result<Reply>> Do(Deadline deadline, std::initializer_list<std::string_view> args);
  asio::awaitable<errs::Result<Reply>> Do(Deadline deadline, const std::vector<std::string>& args);
  template <class... A>
    requires(sizeof...(A) > 0 && (std::is_convertible_v<const A&, std::string_view> && ...))
  asio::awaitable<errs::Result<Reply>> Do(Deadline deadline, const A&... args) {
    return Do(deadline, std::initializer_list<std::string_view>{std::string_view(args)...});
  }

  asio::awaitable<errs::Error> Ping(Deadline deadline);
  // The value, or ErrNil.
  asio::awaitable<errs::Result<std::string>> Get(Deadline deadline, std::string_view key);
  // SET key value [EX seconds]; an expiry of zero sets no expiry.
  asio::awaitable<errs::Error> Set(Deadline deadline, std::string_view key, std::string_view value,
                                   std::chrono::seconds expiry = std::chrono::seconds(0));
  // Number of keys removed.
  asio::awaitable<errs::Result<int64_t>> Del(Deadline deadline, std::string_view key);
  // True when the expiry was set (the key exists).
  asio::awaitable<errs::Result<bool>> Expire(Deadline deadline, std::string_view key, std::chrono::seconds ttl);
  asio::awaitable<errs::Result<std::string>> HGet(Deadline deadline, std::string_view key,
                                                  std::string_view field);  // ErrNil
  // HSET key field value ...; number of fields added.
  asio::awaitable<errs::Result<int64_t>> HSet(Deadline deadline, std::string_view key,
                                              const std::vector<std::pair<std::string, std::string>>& fields);
  asio::awaitable<errs::Result<std::map<std::string, std::string>>> HGetAll(Deadline deadline, std::string_view key);
  asio::awaitable<errs::Result<int64_t>> HDel(Deadline deadline, std::string_view key, std::string_view field);
  asio::awaitable<errs::Result<int64_t>> HIncrBy(Deadline deadline, std::string_view key, std::string_view field,
                                                 int64_t by);
  // Number of subscribers that received the message.
  asio::awaitable<errs::Result<int64_t>> Publish(Deadline deadline, std::string_view channel, std::string_view message);
  // EVAL / EVALSHA script numkeys key... arg...; the script's reply as the server sent it. An
  // EVALSHA of a script the server does not hold fails with the server's "NOSCRIPT ..." text.
  asio::awaitable<errs::Result<Reply>> Eval(Deadline deadline, std::string_view script,
                                            const std::vector<std::string>& keys,
                                            const std::vector<std::string>& args = {});
  asio::awaitable<errs::Result<Reply>> EvalSha(Deadline deadline, std::string_view sha1,
                                               const std::vector<std::string>& keys,
                                               const std::vector<std::string>& args = {});

  // Summed over every connection. Any thread.
  PipelineStats Stats() const;
  // Fails the calls in flight and every later call with ErrClosed. Any thread.
  void Close();

 private:
  asio::awaitable<errs::Result<Reply>> Send(Deadline deadline, std::string command);
  Pipelined& Pick();

  shards::Runtime& rt_;
  Options options_;
  unsigned per_shard_ = 1;
  std::vector<std::shared_ptr<Pipelined>> conns_;  // per_shard_ per shard, shard by shard; fixed
  std::unique_ptr<std::atomic<unsigned>[]> next_;   // per shard: the round robin over its conns
};

}  // namespace share::redis
