/*
 * Runs Redis commands on blocking sockets through hiredis, and holds the address and reply
 * conversions used for typed results. A command leases a connection from a mutex-guarded pool, is
 * written and answered under time limits, and has its reply copied out before the connection goes
 * back. A connection is reused only after a complete reply was read from it, since a late reply
 * would otherwise answer the next command. A subscriber dials a connection of its own outside the
 * pool and keeps messages that arrive while it waits for confirmations.
 */
#include "storage/redis/redis.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <hiredis/hiredis.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "shards/runtime.h"
#include "storage/redis/detail.h"

namespace share::redis {

const errs::Error ErrNil = errs::Error::New("redis: nil");
const errs::Error ErrPoolTimeout = errs::Error::New("redis: connection pool timeout");
const errs::Error ErrTimeout = errs::Error::New("redis: i/o timeout");
const errs::Error ErrClosed = errs::Error::New("redis: client is closed");

namespace detail {

bool SplitAddr(std::string_view addr, std::string& host, int& port) {
  auto pos = addr.rfind(':');
  if (pos == std::string_view::npos) {
    host = std::string(addr);
    port = 6379;
    return !host.empty();
  }
  host = std::string(addr.substr(0, pos));
  if (host.empty()) host = "127.0.0.1";
  port = 0;
  auto ps = addr.substr(pos + 1);
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check at
  // the end.
  if (ps.empty() || ps.size() > 5) return false;
  for (char ch : ps) {
    if (ch < '0' || ch > '9') return false;
    port = port * 10 + (ch - '0');
  }
  return port > 0 && port < 65536;
}

// Copies the tree, nested arrays included, so the result stays valid after the hiredis reply is
// freed. r must not be null. Strings are taken by length and may hold zero bytes.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    // A nil reply lands here, as does any reply type without a case above.
    default:
      out.type = Reply::Type::Nil;
  }
  return out;
}

errs::Result<int64_t> AsInt(errs::Result<Reply> r) {
  if (!r) return errs::Unexpected(r.error());
  if (r->type != Reply::Type::Integer) return errs::Unexpected(errs::Error::New("redis: unexpected reply type"));
  return r->integer;
}

// A status such as "OK" counts as a string. Nil becomes ErrNil, so a caller can tell an absent
// value from an empty one.
errs::Result<std::string> AsString(errs::Result<Reply> r) {
  if (!r) return errs::Unexpected(r.error());
  if (r->type == Reply::Type::Nil) return errs::Unexpected(ErrNil);
  if (r->type != Reply::Type::String && r->type != Reply::Type::Status) {
    return errs::Unexpected(errs::Error::New("redis: unexpected reply type"));
  }
  return std::move(r->str);
}

errs::Result<std::map<std::string, std::string>> AsMap(errs::Result<Reply> r) {
  if (!r) return errs::Unexpected(r.error());
  if (r->type != Reply::Type::Array) return errs::Unexpected(errs::Error::New("redis: unexpected reply type"));
  std::map<std::string, std::string> out;
  // Keys and values alternate in the flat array: [a, 1, b, 2] becomes a=1, b=2. The i + 1 bound
  // leaves out a last key without a value, and a repeated key keeps its last value.
  for (size_t i = 0; i + 1 < r->elements.size(); i += 2) {
    out.insert_or_assign(std::move(r->elements[i].str), std::move(r->elements[i + 1].str));
  }
  return out;
}

}  // namespace detail

namespace {

using detail::AsInt;
using detail::AsString;
using detail::Convert;
using detail::SplitAddr;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct ContextFree {
  void operator()(redisContext* c) const {
    if (c) redisFree(c);
  }
};
using Ctx = std::unique_ptr<redisContext, ContextFree>;

// Call it before the context is freed: the text is copied out of errstr, with a fallback when
// hiredis left that empty.
errs::Error IoError(redisContext* c) {
  return errs::Error::New(std::string("redis: ") + (c->errstr[0] ? c->errstr : "connection broken"));
}

// Waits until fd is ready for `events` or `until` passes. 1 ready, 0 timed out, -1 error.
int WaitFd(int fd, short events, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    // With `until` already past, poll still runs once with a zero timeout, so a socket that is
    // ready now is reported as ready.
    if (left < 0) left = 0;
    // Round up so that a wait never ends a hair before its deadline and spins.
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left) + (left == 0 ? 0 : 1));
    // Also taken when poll reports a hang-up or socket error; the read or write that follows then
    // returns the actual error.
    if (n > 0) return 1;
    if (n == 0) {
      if (Clock::now() >= until) return 0;
      continue;
    }
    // A signal cut the wait short. The loop works out the time left again, so interruptions do not
    // extend the limit.
    if (errno == EINTR) continue;
    return -1;
  }
}

// Takes void* because hiredis hands replies out through a void pointer.
struct ReplyFree {
  void operator()(void* r) const {
    if (r) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<void, ReplyFree>;

// Writes what the context has buffered, within `until`. The socket is non-blocking.
errs::Error Flush(redisContext* c, Clock::time_point until) {
  int done = 0;
  for (;;) {
    // One call may write only part of the buffer. hiredis sets done once nothing is left; until
    // then the loop waits for room in the socket.
    if (redisBufferWrite(c, &done) == REDIS_ERR) return IoError(c);
    if (done) return {};
    int w = WaitFd(c->fd, POLLOUT, until);
    if (w == 0) return ErrTimeout;
    if (w < 0) return errs::Error::New("redis: poll failed");
  }
}

// Reads one reply within `until`.
errs::Result<ReplyPtr> ReadReply(redisContext* c, Clock::time_point until) {
  void* raw = nullptr;
  for (;;) {
    // The reader is asked before the socket: an earlier read may already have brought the whole
    // reply, and poll would not report those bytes again.
    if (redisGetReplyFromReader(c, &raw) == REDIS_ERR) return errs::Unexpected(IoError(c));
    if (raw) return ReplyPtr(raw);
    int w = WaitFd(c->fd, POLLIN, until);
    if (w == 0) return errs::Unexpected(ErrTimeout);
    if (w < 0) return errs::Unexpected(errs::Error::New("redis: poll failed"));
    if (redisBufferRead(c) == REDIS_ERR) return errs::Unexpected(IoError(c));
  }
}

// The earlier of the caller's deadline and now + ms, where ms of zero or less means 3000. With ms
// = 3000, a deadline 200 ms away gives 200 ms, and no deadline gives 3 s.
Clock::time_point Cap(Deadline deadline, int ms) {
  auto cap = Clock::now() + milliseconds(ms > 0 ? ms : 3000);
  return deadline.IsSet() && deadline.When() < cap ? deadline.When() : cap;
}

// One command on one connection. `broken` tells the caller to drop the connection.
errs::Result<Reply> RoundTrip(redisContext* c, const Options& o, Deadline deadline, int argc, const char** argv,
                              const size_t* lens, bool& broken) {
  shards::MayBlock("redis round trip");
  // Assume the worst, so that every early return below drops the connection. After a failed write
  // or a read time-out, part of a command or an unread reply may remain on it.
  broken = true;
  if (deadline.Expired()) {
    // Nothing has been queued yet, so the connection is still in step and can be reused.
    broken = false;
    return errs::Unexpected(ErrTimeout);
  }
  if (redisAppendCommandArgv(c, argc, argv, lens) != REDIS_OK) return errs::Unexpected(IoError(c));
  if (auto err = Flush(c, Cap(deadline, o.write_timeout_ms))) return errs::Unexpected(err);
  // The read limit starts after the write has finished. Without a deadline, a call can therefore
  // take up to the write and read time-outs together.
  auto r = ReadReply(c, Cap(deadline, o.read_timeout_ms));
  if (!r) return errs::Unexpected(r.error());
  // A whole reply was read. Even if it is an error reply, the next bytes belong to the next
  // command, so the connection stays usable.
  broken = false;
  Reply out = Convert(static_cast<const redisReply*>(r->get()));
  if (out.type == Reply::Type::Error) return errs::Unexpected(errs::Error::New(out.str));
  return out;
}

// Returns a connection that is non-blocking, authenticated and on the chosen database.
// dial_timeout_ms limits the connect; AUTH and SELECT each run under RoundTrip's own limits. On
// any failure Ctx frees the half-made connection.
errs::Result<Ctx> DialConn(const Options& o, Deadline deadline) {
  shards::MayBlock("redis dial");
  std::string host;
  int port = 0;
  if (!SplitAddr(o.addr, host, port)) return errs::Unexpected(errs::Error::New("redis: bad address " + o.addr));
  auto until = Cap(deadline, o.dial_timeout_ms);
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
  if (left <= 0) return errs::Unexpected(ErrTimeout);
  // Splits microseconds into a timeval: 1500000 left becomes 1 s and 500000 us.
  timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
  Ctx c(redisConnectWithTimeout(host.c_str(), port, tv));
  if (!c) return errs::Unexpected(errs::Error::New("redis: out of memory"));
  if (c->err) {
    std::string text = c->errstr;
    // hiredis reports a connect time-out only as text, so it is recognised by its wording or by
    // the clock and given as ErrTimeout like other time-outs.
    if (text.find("timed out") != std::string::npos || Clock::now() >= until) return errs::Unexpected(ErrTimeout);
    return errs::Unexpected(errs::Error::New("redis: dial " + o.addr + ": " + text));
  }
  // From here on every wait is ours (poll with the time left), so the socket must never block.
  int fl = fcntl(c->fd, F_GETFL, 0);
  if (fl < 0 || fcntl(c->fd, F_SETFL, fl | O_NONBLOCK) < 0) return errs::Unexpected(errs::Error::New("redis: fcntl failed"));
  // hiredis must know as well: with this flag still set it would treat "would block" as an I/O
  // error instead of "try again later".
  c->flags &= ~REDIS_BLOCK;
  redisEnableKeepAlive(c.get());
  bool broken = false;
  // AUTH goes before SELECT because a server that requires a password refuses other commands until
  // then. The broken flag needs no check here, as any error discards the connection.
  if (!o.password.empty()) {
    const char* argv[] = {"AUTH", o.password.data()};
    size_t lens[] = {4, o.password.size()};
    auto r = RoundTrip(c.get(), o, deadline, 2, argv, lens, broken);
    if (!r) return errs::Unexpected(r.error());
  }
  // A new connection starts on database 0, so SELECT is needed only for another one.
  if (o.db != 0) {
    std::string db = std::to_string(o.db);
    const char* argv[] = {"SELECT", db.data()};
    size_t lens[] = {6, db.size()};
    auto r = RoundTrip(c.get(), o, deadline, 2, argv, lens, broken);
    if (!r) return errs::Unexpected(r.error());
  }
  return c;
}

}  // namespace

// ---- Client ----

struct detail::ClientPool {
  std::mutex mu;
  std::condition_variable cv;
  // Owned by the pool while listed here. A connection in use is absent from the list and belongs
  // to its Lease.
  std::vector<redisContext*> idle;
  // Counts idle and leased connections and dials under way; Acquire keeps it from passing
  // pool_size.
  int open = 0;
  bool closed = false;
  uint64_t dials = 0;
  uint64_t dropped = 0;
};

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_unique<detail::ClientPool>()) {
  // With a size of zero Acquire could never dial, and every call would wait until it timed out.
  if (options_.pool_size <= 0) options_.pool_size = 10;
  if (options_.pool_timeout_s <= 0) options_.pool_timeout_s = 4;
}

Client::~Client() { Close(); }

// Frees the idle connections and wakes all waiters, which then return ErrClosed. Leased ones stay
// counted in open and are freed by Release: with 3 open and 2 idle, open drops to 1 here. Calling
// it again finds nothing left to free.
void Client::Close() {
  std::vector<redisContext*> idle;
  {
    std::lock_guard lk(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
    pool_->open -= static_cast<int>(idle.size());
  }
  pool_->cv.notify_all();
  for (auto* c : idle) redisFree(c);
}

PoolStats Client::Stats() const {
  std::lock_guard lk(pool_->mu);
  return PoolStats{pool_->open, static_cast<int>(pool_->idle.size()), pool_->dials, pool_->dropped};
}

namespace {

// Takes a connection from the pool (dialling one when there is room), gives it back after use.
class Lease {
 public:
  Lease(detail::ClientPool* pool, redisContext* c) : pool_(pool), c_(c) {}
  // The moved-from lease is left null, so its destructor does not release the connection a second
  // time.
  Lease(Lease&& o) noexcept : pool_(o.pool_), c_(std::exchange(o.c_, nullptr)) {}
  // A lease that was not released explicitly counts as broken, so an early exit or an exception
  // never puts a doubtful connection back in the pool.
  ~Lease() { Release(false); }
  redisContext* get() const { return c_; }
  void Release(bool good);

 private:
  detail::ClientPool* pool_;
  redisContext* c_;
};

}  // namespace

// Hands out pooled connections: an idle one, a new dial while there is room, else a wait.
struct PoolAccess {
  static errs::Result<Lease> Acquire(detail::ClientPool& p, const Options& o, Deadline deadline);
};

void Lease::Release(bool good) {
  if (!c_) return;
  redisContext* c = std::exchange(c_, nullptr);
  {
    std::lock_guard lk(pool_->mu);
    // A good connection returned after Close is freed and leaves the open count, but is not
    // counted as dropped.
    if (good && !pool_->closed) {
      pool_->idle.push_back(c);
      c = nullptr;
    } else {
      --pool_->open;
      if (!good) ++pool_->dropped;
    }
  }
  // Either an idle connection or room for a new dial has appeared, enough for one waiter. The free
  // below runs outside the lock.
  pool_->cv.notify_one();
  if (c) redisFree(c);
}

// Waits until the pool time-out or the caller's deadline, whichever is earlier. The dial itself
// follows the deadline and the dial time-out, not the pool time-out.
errs::Result<Lease> PoolAccess::Acquire(detail::ClientPool& p, const Options& o, Deadline deadline) {
  auto pool_until = Clock::now() + std::chrono::seconds(o.pool_timeout_s);
  auto until = deadline.IsSet() && deadline.When() < pool_until ? deadline.When() : pool_until;
  std::unique_lock lk(p.mu);
  for (;;) {
    if (p.closed) return errs::Unexpected(ErrClosed);
    if (!p.idle.empty()) {
      // Takes the connection returned most recently.
      redisContext* c = p.idle.back();
      p.idle.pop_back();
      return Lease(&p, c);
    }
    if (p.open < o.pool_size) {
      // The place is claimed before the lock is let go, so that callers dialling at the same time
      // cannot pass the limit. With pool_size 10 and 9 open, this caller takes the tenth and the
      // next one waits.
      ++p.open;
      ++p.dials;
      lk.unlock();
      auto c = DialConn(o, deadline);
      if (!c) {
        {
          std::lock_guard lk2(p.mu);
          // Gives the place back after a failed dial; the notify below lets a waiter try its own.
          --p.open;
        }
        p.cv.notify_one();
        return errs::Unexpected(c.error());
      }
      return Lease(&p, c->release());
    }
    shards::MayBlock("redis pool wait");
    // A time-out is final only if there is still no connection and no room; if either appeared at
    // the last moment, the loop takes it. With a 4 s pool time-out, a 200 ms deadline ends in
    // ErrTimeout, and no deadline ends in ErrPoolTimeout after 4 s.
    if (p.cv.wait_until(lk, until) == std::cv_status::timeout && p.idle.empty() && p.open >= o.pool_size) {
      return errs::Unexpected(deadline.Expired() ? ErrTimeout : ErrPoolTimeout);
    }
  }
}

errs::Result<Reply> Client::Do(Deadline deadline, std::initializer_list<std::string_view> args) {
  const char* argv[16];
  size_t lens[16];
  // Up to 16 words are passed from stack arrays without copying. Longer lists take the vector
  // overload, and so does an empty one, which is refused there.
  if (args.size() > 16 || args.size() == 0) {
    return Do(deadline, std::vector<std::string>(args.begin(), args.end()));
  }
  int i = 0;
  for (auto a : args) {
    argv[i] = a.data();
    lens[i] = a.size();
    ++i;
  }
  if (deadline.Expired()) return errs::Unexpected(ErrTimeout);
  auto lease = PoolAccess::Acquire(*pool_, options_, deadline);
  if (!lease) return errs::Unexpected(lease.error());
  bool broken = false;
  auto r = RoundTrip(lease->get(), options_, deadline, i, argv, lens, broken);
  // Without this explicit release the destructor would drop a healthy connection. r holds its own
  // copy of the reply, so it outlives the lease.
  lease->Release(!broken);
  return r;
}

// argv points into args without copying, which works because the call does not return before the
// command is finished.
errs::Result<Reply> Client::Do(Deadline deadline, const std::vector<std::string>& args) {
  if (args.empty()) return errs::Unexpected(errs::Error::New("redis: empty command"));
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (deadline.Expired()) return errs::Unexpected(ErrTimeout);
  auto lease = PoolAccess::Acquire(*pool_, options_, deadline);
  if (!lease) return errs::Unexpected(lease.error());
  bool broken = false;
  auto r = RoundTrip(lease->get(), options_, deadline, static_cast<int>(args.size()), argv.data(), lens.data(), broken);
  lease->Release(!broken);
  return r;
}


errs::Error Client::Ping(Deadline deadline) {
  auto r = Do(deadline, {"PING"});
  return r ? errs::Error() : r.error();
}

errs::Result<std::string> Client::Get(Deadline deadline, std::string_view key) {
  return AsString(Do(deadline, {"GET", key}));
}

// An expiry of zero or less sends a plain SET; 60 seconds sends SET key value EX 60.
errs::Error Client::Set(Deadline deadline, std::string_view key, std::string_view value, std::chrono::seconds expiry) {
  errs::Result<Reply> r;
  if (expiry.count() > 0) {
    // Kept in a named string because the argument list only views it; it must live until Do
    // returns.
    std::string ex = std::to_string(expiry.count());
    r = Do(deadline, {"SET", key, value, "EX", ex});
  } else {
    r = Do(deadline, {"SET", key, value});
  }
  return r ? errs::Error() : r.error();
}

errs::Result<int64_t> Client::Del(Deadline deadline, std::string_view key) { return AsInt(Do(deadline, {"DEL", key})); }

// The server answers 1 when the expiry was set and 0 when the key is missing. ttl is sent
// unchanged, and Redis deletes the key at once for zero or a negative value.
errs::Result<bool> Client::Expire(Deadline deadline, std::string_view key, std::chrono::seconds ttl) {
  std::string s = std::to_string(ttl.count());
  auto r = AsInt(Do(deadline, {"EXPIRE", key, s}));
  if (!r) return errs::Unexpected(r.error());
  return *r == 1;
}

errs::Result<std::string> Client::HGet(Deadline deadline, std::string_view key, std::string_view field) {
  return AsString(Do(deadline, {"HGET", key, field}));
}

// Flattens the pairs after the key: {{"f", "v"}} becomes HSET key f v. With no fields only two
// words are sent, and the server's error comes back.
errs::Result<int64_t> Client::HSet(Deadline deadline, std::string_view key,
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string> args;
  args.reserve(2 + fields.size() * 2);
  args.emplace_back("HSET");
  args.emplace_back(key);
  for (const auto& [f, v] : fields) {
    args.push_back(f);
    args.push_back(v);
  }
  return AsInt(Do(deadline, args));
}

// Redis answers a missing key with an empty array, so the result is then an empty map, not ErrNil.
errs::Result<std::map<std::string, std::string>> Client::HGetAll(Deadline deadline, std::string_view key) {
  return detail::AsMap(Do(deadline, {"HGETALL", key}));
}

errs::Result<int64_t> Client::HDel(Deadline deadline, std::string_view key, std::string_view field) {
  return AsInt(Do(deadline, {"HDEL", key, field}));
}

// A negative `by` subtracts. The result is the field's value after the change.
errs::Result<int64_t> Client::HIncrBy(Deadline deadline, std::string_view key, std::string_view field, int64_t by) {
  std::string s = std::to_string(by);
  return AsInt(Do(deadline, {"HINCRBY", key, field, s}));
}

errs::Result<int64_t> Client::Publish(Deadline deadline, std::string_view channel, std::string_view message) {
  return AsInt(Do(deadline, {"PUBLISH", channel, message}));
}

// ---- Subscriber ----

struct Subscriber::Conn {
  Options options;
  Ctx c;
  // Atomic so that Close can set it while another thread is waiting in Receive.
  std::atomic<bool> closed{false};
  std::deque<Message> pending;  // messages that arrived while waiting for a confirmation
};

Subscriber::Subscriber(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
Subscriber::~Subscriber() = default;

errs::Result<std::unique_ptr<Subscriber>> Subscriber::Dial(const Options& options, Deadline deadline) {
  auto c = DialConn(options, deadline);
  if (!c) return errs::Unexpected(c.error());
  auto conn = std::make_unique<Conn>();
  conn->options = options;
  conn->c = std::move(*c);
  return std::unique_ptr<Subscriber>(new Subscriber(std::move(conn)));
}

void Subscriber::Close() {
  // The flag is set before the shutdown, so a Receive woken by it finds closed already true. Only
  // the first call shuts the socket down.
  if (conn_->closed.exchange(true)) return;
  // Wakes a Receive blocked in poll; the context itself is freed by the destructor.
  ::shutdown(conn_->c->fd, SHUT_RDWR);
}

namespace {

// A pushed message, or nullopt for anything else (confirmations, pongs).
std::optional<Subscriber::Message> AsMessage(const Reply& r) {
  if (r.type != Reply::Type::Array || r.elements.empty()) return std::nullopt;
  const auto& kind = r.elements[0].str;
  if (kind == "message" && r.elements.size() == 3) {
    return Subscriber::Message{r.elements[1].str, r.elements[2].str};
  }
  // A pattern message carries the pattern first, [pmessage, pattern, channel, payload], so channel
  // and payload sit one place later than above. The pattern is not passed on.
  if (kind == "pmessage" && r.elements.size() == 4) {
    return Subscriber::Message{r.elements[2].str, r.elements[3].str};
  }
  return std::nullopt;
}

errs::Error SubCommand(redisContext* c, std::deque<Subscriber::Message>& pending, Deadline deadline,
                       std::string_view cmd, const std::vector<std::string>& channels) {
  shards::MayBlock("redis subscribe");
  std::vector<const char*> argv{cmd.data()};
  std::vector<size_t> lens{cmd.size()};
  for (const auto& ch : channels) {
    argv.push_back(ch.data());
    lens.push_back(ch.size());
  }
  if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
    return IoError(c);
  }
  // A set deadline is used as it is, without read_timeout_ms; without one the whole exchange gets
  // 5 seconds.
  auto until = deadline.IsSet() ? deadline.When() : Clock::now() + std::chrono::seconds(5);
  if (auto err = Flush(c, until)) return err;
  std::string confirm(cmd);
  // The server names the command in lower case in its confirmation, so SUBSCRIBE has to be matched
  // as "subscribe".
  for (auto& ch : confirm) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // One confirmation comes per channel, so three channels need three. An empty list waits for one;
  // Receive skips any others it meets.
  size_t want = channels.empty() ? 1 : channels.size();
  while (want > 0) {
    auto r = ReadReply(c, until);
    if (!r) return r.error();
    Reply rep = Convert(static_cast<const redisReply*>(r->get()));
    if (rep.type == Reply::Type::Error) return errs::Error::New(rep.str);
    // Messages for existing subscriptions can arrive between confirmations. They are queued in
    // order for Receive, or they would be lost.
    if (auto m = AsMessage(rep)) {
      pending.push_back(std::move(*m));
      continue;
    }
    if (rep.type == Reply::Type::Array && !rep.elements.empty() && rep.elements[0].str == confirm) --want;
  }
  return {};
}

}  // namespace

errs::Error Subscriber::Subscribe(Deadline deadline, const std::vector<std::string>& channels) {
  if (conn_->closed) return ErrClosed;
  // SUBSCRIBE needs at least one channel, so an empty list succeeds without sending anything.
  // Unsubscribe does send an empty list, which Redis takes as all channels.
  if (channels.empty()) return {};
  return SubCommand(conn_->c.get(), conn_->pending, deadline, "SUBSCRIBE", channels);
}

errs::Error Subscriber::Unsubscribe(Deadline deadline, const std::vector<std::string>& channels) {
  if (conn_->closed) return ErrClosed;
  return SubCommand(conn_->c.get(), conn_->pending, deadline, "UNSUBSCRIBE", channels);
}

// Returns an empty optional, not an error, when `wait` passes without a message. The end time is
// fixed once, so skipped confirmations do not lengthen the wait.
errs::Result<std::optional<Subscriber::Message>> Subscriber::Receive(std::chrono::milliseconds wait) {
  shards::MayBlock("redis receive");
  // Queued messages arrived before anything still unread on the connection, so they go first, even
  // after Close.
  if (!conn_->pending.empty()) {
    Message m = std::move(conn_->pending.front());
    conn_->pending.pop_front();
    return m;
  }
  auto until = Clock::now() + wait;
  redisContext* c = conn_->c.get();
  for (;;) {
    if (conn_->closed) return errs::Unexpected(ErrClosed);
    void* raw = nullptr;
    // One socket read can bring several messages; the rest stay in the reader and are handed out
    // by later calls without polling.
    if (redisGetReplyFromReader(c, &raw) == REDIS_ERR) return errs::Unexpected(IoError(c));
    if (raw) {
      ReplyPtr r(raw);
      if (auto m = AsMessage(Convert(static_cast<const redisReply*>(raw)))) return std::optional<Message>(std::move(*m));
      continue;
    }
    int w = WaitFd(c->fd, POLLIN, until);
    if (w == 0) return std::optional<Message>();
    if (w < 0) return errs::Unexpected(errs::Error::New("redis: poll failed"));
    // Close wakes the poll by shutting the socket down. Without this second check the read would
    // report end of stream as an I/O error instead of ErrClosed.
    if (conn_->closed) return errs::Unexpected(ErrClosed);
    if (redisBufferRead(c) == REDIS_ERR) return errs::Unexpected(IoError(c));
  }
}

}  // namespace share::redis
