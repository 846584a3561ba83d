#include "storage/redis/async.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "storage/redis/detail.h"

namespace share::redis {

// ---- encoding ----

namespace {

void AppendDecimal(std::string& out, size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

template <class It>
void Encode(std::string& out, It first, It last, size_t n) {
  out += '*';
  AppendDecimal(out, n);
  out += "\r\n";
  for (; first != last; ++first) {
    std::string_view a(*first);
    out += '$';
    AppendDecimal(out, a.size());
    out += "\r\n";
    out.append(a);
    out += "\r\n";
  }
}

}  // namespace

void EncodeCommand(std::string& out, std::initializer_list<std::string_view> args) {
  Encode(out, args.begin(), args.end(), args.size());
}

void EncodeCommand(std::string& out, const std::vector<std::string>& args) {
  Encode(out, args.begin(), args.end(), args.size());
}

// ---- one connection ----

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
using Resolver = asio::ip::basic_resolver<asio::ip::tcp, Executor>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kReadChunk = 32 * 1024;

std::chrono::milliseconds OrDefault(int ms) { return std::chrono::milliseconds(ms > 0 ? ms : 3000); }

struct ReaderFree {
  void operator()(redisReader* r) const {
    if (r) redisReaderFree(r);
  }
};
struct ReplyFree {
  void operator()(void* r) const {
    if (r) freeReplyObject(r);
  }
};

errs::Error IoError(const boost::system::error_code& ec) {
  // The texts hiredis gives for the same faults, so that both clients read alike in the logs.
  if (ec == asio::error::eof) return errs::Error::New("redis: Server closed the connection");
  return errs::Error::New("redis: " + ec.message());
}

}  // namespace

struct Counters {
  // Written by the connection's shard only, read by Stats from anywhere.
  std::atomic<uint64_t> dials{0}, dropped{0}, writes{0}, commands{0}, late{0};
  static void Add(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
};

// A caller waiting for its reply: lives in the caller's coroutine frame, which the connection
// never outlives while the waiter is registered (the caller takes it back before leaving).
struct Waiter {
  Waiter(const Executor& ex, Clock::time_point until) : timer(ex, until) {}
  Timer timer;  // expires at the caller's deadline; cancelled when the reply (or a failure) is in
  std::optional<errs::Result<Reply>> result;
};

// One TCP connection's life, from the dial to its failure. A connection that fails is never
// revived: the next call makes a new Link, so a coroutine still running for the old one (its
// reader, writer, watchdog) finds it dead and ends without touching the new one.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(const Executor& ex, const Options& o, std::shared_ptr<Counters> counters)
      : ex_(ex),
        addr_(o.addr),
        password_(o.password),
        db_(o.db),
        dial_timeout_(OrDefault(o.dial_timeout_ms)),
        read_timeout_(OrDefault(o.read_timeout_ms)),
        write_timeout_(OrDefault(o.write_timeout_ms)),
        counters_(std::move(counters)),
        sock_(ex),
        resolver_(ex),
        dial_timer_(ex),
        wake_(ex),
        watchdog_(ex),
        reader_(redisReaderCreate()),
        rbuf_(new char[kReadChunk]) {}

  bool Dead() const { return dead_; }
  const errs::Error& Failure() const { return error_; }

  // The connection's own commands go first, then the dial starts; callers may queue meanwhile.
  void Start() {
    if (!reader_) {
      Fail(errs::Error::New("redis: out of memory"));
      return;
    }
    if (!password_.empty()) QueueSetup({"AUTH", password_});
    if (db_ != 0) QueueSetup({"SELECT", std::to_string(db_)});
    asio::co_spawn(ex_, Dial(shared_from_this()), asio::detached);
  }

  // Queues a caller's command; its place in the reply order is returned for Abandon.
  uint64_t Enqueue(const std::string& command, Waiter* w) {
    uint64_t seq = head_seq_ + pending_.size();
    pending_.push_back(Pending{w, false, {}});
    out_.append(command);
    ++unwritten_;
    WakeWriter();
    return seq;
  }

  // The caller of `seq` gave up: its reply will be read and dropped.
  void Abandon(uint64_t seq) {
    if (dead_ || seq < head_seq_ || seq - head_seq_ >= pending_.size()) return;
    pending_[seq - head_seq_].waiter = nullptr;
  }

  // Ends the connection: every call on it gets `err`.
  void Fail(errs::Error err) {
    if (dead_) return;
    dead_ = true;
    error_ = err;
    if (up_ && err != ErrClosed) {
      Counters::Add(counters_->dropped);
      // Once per connection that served: a login refused at every dial is the callers' error
      // to report, not a line per dial.
      if (ready_) {
        log::Warn("redis connection dropped", "addr", addr_, "error", err, "pending",
                  static_cast<int64_t>(pending_.size()));
      }
    }
    boost::system::error_code ignored;
    sock_.close(ignored);
    resolver_.cancel();
    dial_timer_.cancel();
    wake_.cancel();
    watchdog_.cancel();
    out_.clear();
    unwritten_ = 0;
    auto pending = std::move(pending_);
    pending_.clear();
    head_seq_ += pending.size();
    for (auto& p : pending) {
      if (!p.waiter) continue;
      p.waiter->result.emplace(errs::Unexpected(err));
      p.waiter->timer.cancel();
    }
  }

 private:
  struct Pending {
    Waiter* waiter;             // null: nobody waits (the caller gave up, or AUTH/SELECT)
    bool setup;                 // AUTH or SELECT: an error reply ends the connection
    Clock::time_point written;  // when its command started to leave; unset while queued
  };

  void QueueSetup(std::initializer_list<std::string_view> args) {
    pending_.push_back(Pending{nullptr, true, {}});
    EncodeCommand(out_, args);
    ++unwritten_;
  }

  void WakeWriter() {
    if (!writer_idle_) return;
    writer_idle_ = false;
    // The writer resumes after what is already queued on the loop, so that every command the
    // coroutines of this turn add still joins the same write.
    wake_.cancel();
  }

  // When the watchdog must look again: the running write's limit, and the oldest written
  // command's reply limit.
  Clock::time_point Due() const {
    auto t = Clock::time_point::max();
    if (writing_) t = write_started_ + write_timeout_;
    if (pending_.size() > unwritten_) t = std::min(t, pending_.front().written + read_timeout_);
    return t;
  }

  static asio::awaitable<void> Dial(std::shared_ptr<Link> self) {
    Counters::Add(self->counters_->dials);
    std::string host;
    int port = 0;
    if (!SplitAddr(self->addr_, host, port)) {
      self->Fail(errs::Error::New("redis: bad address " + self->addr_));
      co_return;
    }
    self->dial_timer_.expires_after(self->dial_timeout_);
    self->dial_timer_.async_wait([self](const boost::system::error_code& ec) {
      if (ec || self->up_ || self->dead_) return;
      self->dial_expired_ = true;
      self->resolver_.cancel();
      boost::system::error_code ignored;
      self->sock_.close(ignored);
    });
    boost::system::error_code ec;
    std::vector<asio::ip::tcp::endpoint> eps;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      eps.emplace_back(ip, static_cast<uint16_t>(port));
    } else {
      // A name: the resolver works on a thread of its own, the shard only waits.
      auto [rec, found] = co_await self->resolver_.async_resolve(host, std::to_string(port), kTuple);
      ec = rec;
      for (const auto& e : found) eps.push_back(e.endpoint());
    }
    if (!ec && !self->dead_ && !self->dial_expired_) {
      auto [cec, ep] = co_await asio::async_connect(self->sock_, eps, kTuple);
      ec = cec;
    }
    self->dial_timer_.cancel();
    if (self->dead_) co_return;
    if (self->dial_expired_) {
      self->Fail(ErrTimeout);
      co_return;
    }
    if (ec) {
      self->Fail(errs::Error::New("redis: dial " + self->addr_ + ": " + ec.message()));
      co_return;
    }
    boost::system::error_code ignored;
    self->sock_.set_option(asio::ip::tcp::no_delay(true), ignored);
    self->sock_.set_option(asio::socket_base::keep_alive(true), ignored);
    self->up_ = true;
    asio::co_spawn(self->ex_, Reader(self), asio::detached);
    asio::co_spawn(self->ex_, Watchdog(self), asio::detached);
    asio::co_spawn(self->ex_, Writer(self), asio::detached);
  }

  static asio::awaitable<void> Writer(std::shared_ptr<Link> self) {
    while (!self->dead_) {
      if (self->out_.empty()) {
        self->writer_idle_ = true;
        self->wake_.expires_at(Clock::time_point::max());
        co_await self->wake_.async_wait(kTuple);
        continue;
      }
      self->wbuf_.clear();
      self->wbuf_.swap(self->out_);
      const auto now = Clock::now();
      for (size_t i = self->pending_.size() - self->unwritten_; i < self->pending_.size(); ++i) {
        self->pending_[i].written = now;
      }
      Counters::Add(self->counters_->commands, self->unwritten_);
      self->unwritten_ = 0;
      self->writing_ = true;
      self->write_started_ = now;
      self->PokeWatchdog();
      auto [ec, n] = co_await asio::async_write(self->sock_, asio::buffer(self->wbuf_), kTuple);
      self->writing_ = false;
      if (self->dead_) co_return;
      if (ec) {
        self->Fail(IoError(ec));
        co_return;
      }
      Counters::Add(self->counters_->writes);
      if (!self->out_.empty()) {
        // Commands came while the write was out: let the rest of this turn's callers add
        // theirs before the next write leaves.
        co_await asio::post(self->ex_, asio::use_awaitable);
      }
    }
  }

  static asio::awaitable<void> Reader(std::shared_ptr<Link> self) {
    for (;;) {
      auto [ec, n] = co_await self->sock_.async_read_some(asio::buffer(self->rbuf_.get(), kReadChunk), kTuple);
      if (self->dead_) co_return;
      if (ec) {
        self->Fail(IoError(ec));
        co_return;
      }
      redisReader* r = self->reader_.get();
      if (redisReaderFeed(r, self->rbuf_.get(), n) != REDIS_OK) {
        self->Fail(errs::Error::New(std::string("redis: ") + r->errstr));
        co_return;
      }
      for (;;) {
        void* raw = nullptr;
        if (redisReaderGetReply(r, &raw) != REDIS_OK) {
          self->Fail(errs::Error::New(std::string("redis: protocol error: ") + r->errstr));
          co_return;
        }
        if (!raw) break;
        self->Deliver(std::unique_ptr<void, ReplyFree>(raw));
        if (self->dead_) co_return;
      }
    }
  }

  void Deliver(std::unique_ptr<void, ReplyFree> raw) {
    const auto* rep = static_cast<const redisReply*>(raw.get());
    if (pending_.empty() || pending_.size() == unwritten_) {
      // A reply to nothing we sent: the stream is out of step, nothing on it can be trusted.
      Fail(errs::Error::New("redis: reply without a command"));
      return;
    }
    Pending p = pending_.front();
    pending_.pop_front();
    ++head_seq_;
    if (p.setup) {
      if (rep->type == REDIS_REPLY_ERROR) Fail(errs::Error::New(std::string(rep->str, rep->len)));
      return;
    }
    ready_ = true;
    if (!p.waiter) {
      Counters::Add(counters_->late);
      return;
    }
    if (rep->type == REDIS_REPLY_ERROR) {
      p.waiter->result.emplace(errs::Unexpected(errs::Error::New(std::string(rep->str, rep->len))));
    } else {
      p.waiter->result.emplace(Convert(rep));
    }
    p.waiter->timer.cancel();
  }

  void PokeWatchdog() {
    if (!watchdog_idle_) return;
    watchdog_idle_ = false;
    watchdog_.cancel();
  }

  // Closes a connection whose server stopped answering, so that a frozen server cannot grow the
  // queue without end: every call on it fails now instead of at its own deadline (if it has one).
  static asio::awaitable<void> Watchdog(std::shared_ptr<Link> self) {
    while (!self->dead_) {
      auto due = self->Due();
      if (due <= Clock::now()) {
        self->Fail(ErrTimeout);
        co_return;
      }
      // An idle watchdog is woken by the next write; a busy one looks again at its due time, by
      // which the oldest command may have been answered (then it waits for the next one).
      self->watchdog_idle_ = due == Clock::time_point::max();
      self->watchdog_.expires_at(due);
      co_await self->watchdog_.async_wait(kTuple);
    }
  }

  const Executor ex_;
  const std::string addr_;
  const std::string password_;
  const int db_;
  const std::chrono::milliseconds dial_timeout_, read_timeout_, write_timeout_;
  std::shared_ptr<Counters> counters_;

  Socket sock_;
  Resolver resolver_;
  Timer dial_timer_;
  Timer wake_;      // the idle writer waits on it
  Timer watchdog_;  // the stuck-server check waits on it
  std::unique_ptr<redisReader, ReaderFree> reader_;
  std::unique_ptr<char[]> rbuf_;

  std::string out_;   // commands queued since the last write started
  std::string wbuf_;  // the write in progress
  std::deque<Pending> pending_;  // awaiting replies, in order; the last unwritten_ are still in out_
  uint64_t head_seq_ = 0;        // the place of pending_.front() in the reply order
  size_t unwritten_ = 0;
  bool up_ = false;     // connected
  bool ready_ = false;  // a caller's reply came: AUTH and SELECT passed
  bool dead_ = false;
  bool dial_expired_ = false;
  bool writer_idle_ = false;
  bool writing_ = false;
  bool watchdog_idle_ = false;
  Clock::time_point write_started_{};
  errs::Error error_;
};

}  // namespace detail

// ---- Pipelined ----

Pipelined::Pipelined(Executor ex, Options options)
    : ex_(std::move(ex)), options_(std::move(options)), counters_(std::make_shared<detail::Counters>()) {}

Pipelined::~Pipelined() {
  // The connection's coroutines keep its Link alive; without this it would stay open, unused.
  if (link_) asio::dispatch(ex_, [link = std::move(link_)] { link->Fail(ErrClosed); });
}

asio::awaitable<errs::Result<Reply>> Pipelined::Call(Deadline deadline, std::string command) {
  return Run(shared_from_this(), deadline, std::move(command));
}

asio::awaitable<errs::Result<Reply>> Pipelined::Run(std::shared_ptr<Pipelined> self, Deadline deadline,
                                                   std::string command) {
  if (!self->ex_.running_in_this_thread()) {
    // Carried to the connection's own thread and back to the caller's executor.
    co_return co_await asio::co_spawn(self->ex_, Run(self, deadline, std::move(command)), asio::use_awaitable);
  }
  if (self->closed_.load(std::memory_order_relaxed)) co_return errs::Unexpected(ErrClosed);
  if (deadline.Expired()) co_return errs::Unexpected(ErrTimeout);
  if (!self->link_ || self->link_->Dead()) {
    self->link_ = std::make_shared<detail::Link>(self->ex_, self->options_, self->counters_);
    self->link_->Start();
  }
  std::shared_ptr<detail::Link> link = self->link_;
  if (link->Dead()) co_return errs::Unexpected(link->Failure());
  detail::Waiter w(self->ex_, deadline.IsSet() ? deadline.When() : detail::Clock::time_point::max());
  uint64_t seq = link->Enqueue(command, &w);
  co_await w.timer.async_wait(detail::kTuple);
  if (w.result) co_return std::move(*w.result);
  link->Abandon(seq);
  co_return errs::Unexpected(ErrTimeout);
}

void Pipelined::Shut() {
  if (link_) link_->Fail(ErrClosed);
  link_.reset();
}

void Pipelined::Close() {
  closed_.store(true, std::memory_order_relaxed);
  asio::dispatch(ex_, [self = shared_from_this()] { self->Shut(); });
}

PipelineStats Pipelined::Stats() const {
  auto get = [](const std::atomic<uint64_t>& c) { return c.load(std::memory_order_relaxed); };
  const auto& c = *counters_;
  return PipelineStats{get(c.dials), get(c.dropped), get(c.writes), get(c.commands), get(c.late)};
}

// ---- Async ----

namespace {

using Result = errs::Result<Reply>;

asio::awaitable<Result> Refuse(errs::Error err) { co_return errs::Unexpected(std::move(err)); }

asio::awaitable<errs::Error> ErrorOf(asio::awaitable<Result> a) { co_return detail::AsError(co_await std::move(a)); }

asio::awaitable<errs::Result<std::string>> StringOf(asio::awaitable<Result> a) {
  co_return detail::AsString(co_await std::move(a));
}

asio::awaitable<errs::Result<int64_t>> IntOf(asio::awaitable<Result> a) {
  co_return detail::AsInt(co_await std::move(a));
}

asio::awaitable<errs::Result<bool>> OneOf(asio::awaitable<Result> a) {
  auto r = detail::AsInt(co_await std::move(a));
  if (!r) co_return errs::Unexpected(r.error());
  co_return *r == 1;
}

asio::awaitable<errs::Result<std::map<std::string, std::string>>> MapOf(asio::awaitable<Result> a) {
  co_return detail::AsMap(co_await std::move(a));
}

// Commands that would take the shared connection for one caller (subscriber mode, a blocking
// wait, a transaction other callers' commands would fall into) or change it for all (its
// database, its login, whether it replies). Each caller's command must stand alone.
std::string Upper(std::string_view s) {
  std::string o(s);
  for (auto& ch : o) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return o;
}

// `arg(i)` is the command's i-th word, 0 its name.
errs::Error Unshareable(size_t argc, const auto& arg) {
  static constexpr std::string_view kRefused[] = {
      "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MONITOR",
      "SYNC",      "PSYNC",      "BLPOP",      "BRPOP",       "BRPOPLPUSH",   "BLMOVE",       "BLMPOP",
      "BZPOPMIN",  "BZPOPMAX",   "BZMPOP",     "WAIT",        "WAITAOF",      "MULTI",        "EXEC",
      "DISCARD",   "WATCH",      "UNWATCH",    "SELECT",      "AUTH",         "HELLO",        "RESET",
      "QUIT"};
  const std::string name = Upper(arg(0));
  std::string what;
  if (std::find(std::begin(kRefused), std::end(kRefused), name) != std::end(kRefused)) {
    what = name;
  } else if (name == "CLIENT" && argc > 1 && Upper(arg(1)) == "REPLY") {
    what = "CLIENT REPLY";
  } else if (name == "XREAD" || name == "XREADGROUP") {
    for (size_t i = 1; i < argc && what.empty(); ++i) {
      if (Upper(arg(i)) == "BLOCK") what = name + " BLOCK";
    }
  }
  if (what.empty()) return {};
  return errs::Error::New("redis: " + what + " cannot share a pipelined connection (use the blocking client)");
}

}  // namespace

Async::Async(shards::Runtime& runtime, Options options, int conns_per_shard)
    : rt_(runtime), options_(std::move(options)) {
  if (options_.pool_size <= 0) options_.pool_size = 10;
  per_shard_ = static_cast<unsigned>(std::clamp(conns_per_shard, 1, options_.pool_size));
  next_ = std::make_unique<std::atomic<unsigned>[]>(rt_.Size());
  conns_.reserve(rt_.Size() * per_shard_);
  for (unsigned s = 0; s < rt_.Size(); ++s) {
    for (unsigned i = 0; i < per_shard_; ++i) {
      conns_.push_back(std::make_shared<Pipelined>(rt_.At(s).Executor(), options_));
    }
  }
}

Async::~Async() { Close(); }

void Async::Close() {
  for (auto& c : conns_) c->Close();
}

PipelineStats Async::Stats() const {
  PipelineStats sum;
  for (const auto& c : conns_) sum += c->Stats();
  return sum;
}

Pipelined& Async::Pick() {
  unsigned shard = 0;
  // A caller on a shard of another runtime is served like one on no shard.
  shards::Shard* cur = shards::Current();
  if (cur && cur->Index() < rt_.Size() && &rt_.At(cur->Index()) == cur) shard = cur->Index();
  if (per_shard_ == 1) return *conns_[shard];
  unsigned n = next_[shard].fetch_add(1, std::memory_order_relaxed);
  return *conns_[shard * per_shard_ + n % per_shard_];
}

asio::awaitable<Result> Async::Send(Deadline deadline, std::string command) {
  return Pick().Call(deadline, std::move(command));
}

asio::awaitable<Result> Async::Do(Deadline deadline, std::initializer_list<std::string_view> args) {
  if (args.size() == 0) return Refuse(errs::Error::New("redis: empty command"));
  if (auto err = Unshareable(args.size(), [&](size_t i) { return *(args.begin() + i); })) {
    return Refuse(err);
  }
  std::string cmd;
  EncodeCommand(cmd, args);
  return Send(deadline, std::move(cmd));
}

asio::awaitable<Result> Async::Do(Deadline deadline, const std::vector<std::string>& args) {
  if (args.empty()) return Refuse(errs::Error::New("redis: empty command"));
  if (auto err = Unshareable(args.size(), [&](size_t i) { return std::string_view(args[i]); })) {
    return Refuse(err);
  }
  std::string cmd;
  EncodeCommand(cmd, args);
  return Send(deadline, std::move(cmd));
}

namespace {
std::string Cmd(std::initializer_list<std::string_view> args) {
  std::string cmd;
  EncodeCommand(cmd, args);
  return cmd;
}
}  // namespace

asio::awaitable<errs::Error> Async::Ping(Deadline deadline) { return ErrorOf(Send(deadline, Cmd({"PING"}))); }

asio::awaitable<errs::Result<std::string>> Async::Get(Deadline deadline, std::string_view key) {
  return StringOf(Send(deadline, Cmd({"GET", key})));
}

asio::awaitable<errs::Error> Async::Set(Deadline deadline, std::string_view key, std::string_view value,
                                        std::chrono::seconds expiry) {
  if (expiry.count() > 0) {
    std::string ex = std::to_string(expiry.count());
    return ErrorOf(Send(deadline, Cmd({"SET", key, value, "EX", ex})));
  }
  return ErrorOf(Send(deadline, Cmd({"SET", key, value})));
}

asio::awaitable<errs::Result<int64_t>> Async::Del(Deadline deadline, std::string_view key) {
  return IntOf(Send(deadline, Cmd({"DEL", key})));
}

asio::awaitable<errs::Result<bool>> Async::Expire(Deadline deadline, std::string_view key, std::chrono::seconds ttl) {
  std::string s = std::to_string(ttl.count());
  return OneOf(Send(deadline, Cmd({"EXPIRE", key, s})));
}

asio::awaitable<errs::Result<std::string>> Async::HGet(Deadline deadline, std::string_view key,
                                                       std::string_view field) {
  return StringOf(Send(deadline, Cmd({"HGET", key, field})));
}

asio::awaitable<errs::Result<int64_t>> Async::HSet(Deadline deadline, std::string_view key,
                                                   const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::string_view> args;
  args.reserve(2 + fields.size() * 2);
  args.emplace_back("HSET");
  args.emplace_back(key);
  for (const auto& [f, v] : fields) {
    args.emplace_back(f);
    args.emplace_back(v);
  }
  std::string cmd;
  Encode(cmd, args.begin(), args.end(), args.size());
  return IntOf(Send(deadline, std::move(cmd)));
}

asio::awaitable<errs::Result<std::map<std::string, std::string>>> Async::HGetAll(Deadline deadline,
                                                                                  std::string_view key) {
  return MapOf(Send(deadline, Cmd({"HGETALL", key})));
}

asio::awaitable<errs::Result<int64_t>> Async::HDel(Deadline deadline, std::string_view key, std::string_view field) {
  return IntOf(Send(deadline, Cmd({"HDEL", key, field})));
}

asio::awaitable<errs::Result<int64_t>> Async::HIncrBy(Deadline deadline, std::string_view key, std::string_view field,
                                                      int64_t by) {
  std::string s = std::to_string(by);
  return IntOf(Send(deadline, Cmd({"HINCRBY", key, field, s})));
}

asio::awaitable<errs::Result<int64_t>> Async::Publish(Deadline deadline, std::string_view channel,
                                                      std::string_view message) {
  return IntOf(Send(deadline, Cmd({"PUBLISH", channel, message})));
}

namespace {
std::string ScriptCommand(std::string_view verb, std::string_view script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) {
  std::string numkeys = std::to_string(keys.size());
  std::vector<std::string_view> all;
  all.reserve(3 + keys.size() + args.size());
  all.push_back(verb);
  all.push_back(script);
  all.push_back(numkeys);
  all.insert(all.end(), keys.begin(), keys.end());
  all.insert(all.end(), args.begin(), args.end());
  std::string cmd;
  Encode(cmd, all.begin(), all.end(), all.size());
  return cmd;
}
}  // namespace

asio::awaitable<Result> Async::Eval(Deadline deadline, std::string_view script, const std::vector<std::string>& keys,
                                    const std::vector<std::string>& args) {
  return Send(deadline, ScriptCommand("EVAL", script, keys, args));
}

asio::awaitable<Result> Async::EvalSha(Deadline deadline, std::string_view sha1, const std::vector<std::string>& keys,
                                       const std::vector<std::string>& args) {
  return Send(deadline, ScriptCommand("EVALSHA", sha1, keys, args));
}

}  // namespace share::redis
