#pragma once
// Redis access: a pool of blocking hiredis connections shared by every thread, and a Subscriber
// that owns one dedicated connection for SUBSCRIBE.
//
//   auto rc = redis::Client::New({.addr = "127.0.0.1:6379", .pool_size = 10});
//   auto v = rc->Get(Deadline::After(200ms), "sv2:m1:u_42");   // redis::ErrNil when absent
//
// Every call takes a Deadline and returns within it (plus a scheduling hair): waiting for a free
// connection, dialling and the round trip itself all count against it, each also capped by its
// own option. A connection that fails or times out is closed and dropped, never reused; the next
// call dials a fresh one, so a restarted server is picked up without intervention.
//
// Its calls block their thread, so they are for threads of their own (tools, the change
// watchers, subscriptions, blocking commands), never for a shard: the test build stops the
// process at such a call made on one. Coroutines use redis::Async (async.h).
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/errs.h"

namespace share::redis {

namespace detail {
struct ClientPool;
}

struct Options {
  std::string addr = "127.0.0.1:6379";  // host:port
  std::string password;                 // empty: no AUTH
  int db = 0;                           // SELECTed on every new connection when not 0
  int pool_size = 10;                   // connections open at most (idle + busy); <= 0 means 10
  int pool_timeout_s = 4;               // seconds to wait for a free connection; <= 0 means 4
  int dial_timeout_ms = 5000;
  int read_timeout_ms = 3000;
  int write_timeout_ms = 3000;
};

// The key does not exist (GET, HGET).
extern const errs::Error ErrNil;         // "redis: nil"
// No connection became free within pool_timeout.
extern const errs::Error ErrPoolTimeout;  // "redis: connection pool timeout"
// The call's deadline passed (waiting, dialling or waiting for the reply).
extern const errs::Error ErrTimeout;     // "redis: i/o timeout"
extern const errs::Error ErrClosed;      // "redis: client is closed"

// One reply, as the server sent it.
struct Reply {
  enum class Type : uint8_t { Nil, Status, String, Integer, Array, Error };
  Type type = Type::Nil;
  std::string str;  // Status, String, Error
  int64_t integer = 0;
  std::vector<Reply> elements;
};

struct PoolStats {
  int open = 0;
  int idle = 0;
  uint64_t dials = 0;    // connections dialled so far
  uint64_t dropped = 0;  // connections closed after an error or a time-out
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  static std::shared_ptr<Client> New(Options options) { return std::make_shared<Client>(std::move(options)); }

  const Options& options() const { return options_; }

  // Any command, arguments binary-safe. A server error reply (-ERR ...) is returned as an error
  // whose text is the server's; the connection stays in use.
  errs::Result<Reply> Do(Deadline deadline, std::initializer_list<std::string_view> args);
  errs::Result<Reply> Do(Deadline deadline, const std::vector<std::string>& args);

  errs::Error Ping(Deadline deadline);
  // The value, or ErrNil.
  errs::Result<std::string> Get(Deadline deadline, std::string_view key);
  // SET key value [EX seconds]; an expiry of zero sets no expiry.
  errs::Error Set(Deadline deadline, std::string_view key, std::string_view value,
                  std::chrono::seconds expiry = std::chrono::seconds(0));
  // Number of keys removed.
  errs::Result<int64_t> Del(Deadline deadline, std::string_view key);
  // True when the expiry was set (the key exists).
  errs::Result<bool> Expire(Deadline deadline, std::string_view key, std::chrono::seconds ttl);
  errs::Result<std::string> HGet(Deadline deadline, std::string_view key, std::string_view field);  // ErrNil
  // HSET key field value ...; number of fields added.
  errs::Result<int64_t> HSet(Deadline deadline, std::string_view key,
                             const std::vector<std::pair<std::string, std::string>>& fields);
  errs::Result<std::map<std::string, std::string>> HGetAll(Deadline deadline, std::string_view key);
  errs::Result<int64_t> HDel(Deadline deadline, std::string_view key, std::string_view field);
  errs::Result<int64_t> HIncrBy(Deadline deadline, std::string_view key, std::string_view field, int64_t by);
  // Number of subscribers that received the message.
  errs::Result<int64_t> Publish(Deadline deadline, std::string_view channel, std::string_view message);

  PoolStats Stats() const;
  // Closes the idle connections; later calls fail with ErrClosed.
  void Close();

 private:
  Options options_;
  std::unique_ptr<detail::ClientPool> pool_;
};

// A dedicated connection in subscriber mode. One thread receives; Close may be called from any
// thread and wakes a Receive that is waiting.
class Subscriber {
 public:
  struct Message {
    std::string channel;
    std::string payload;
  };

  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Dials the server (AUTH and SELECT as options say).
  static errs::Result<std::unique_ptr<Subscriber>> Dial(const Options& options, Deadline deadline);

  // SUBSCRIBE / UNSUBSCRIBE; waits for the server's confirmations.
  errs::Error Subscribe(Deadline deadline, const std::vector<std::string>& channels);
  errs::Error Unsubscribe(Deadline deadline, const std::vector<std::string>& channels);
  // The next published message; nullopt when none arrived within `wait` (the connection stays
  // good). An error means the connection is broken (or closed): dial a new Subscriber.
  errs::Result<std::optional<Message>> Receive(std::chrono::milliseconds wait);
  void Close();

 private:
  struct Conn;
  explicit Subscriber(std::unique_ptr<Conn> conn);
  std::unique_ptr<Conn> conn_;
};

}  // namespace share::redis
