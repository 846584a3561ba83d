#include "norvane/client.h"
#include "norvane/protocol/read_buffer.h"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <google/protobuf/message_lite.h>

#include "norvane/log.h"
#include "norvane/protocol/protocol.h"
#include "norvane/transport/transport.h"
#include "shards/runtime.h"

namespace norvane {

// ---------------------------------------------------------------- DoneQueue

void DoneQueue::Push(std::shared_ptr<norvane::Call> c) {
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= capacity_) {
      Errorf("norvane.Call.done: discarding Call reply due to insufficient Done chan capacity");
      return;
    }
    q_.push_back(std::move(c));
  }
  cv_.notify_one();
}

std::shared_ptr<norvane::Call> DoneQueue::Pop() { return PopUntil(std::nullopt); }

std::shared_ptr<norvane::Call> DoneQueue::PopUntil(const std::optional<Clock::time_point>& deadline) {
  shards::MayBlock("norvane DoneQueue wait");
  std::unique_lock lock(mu_);
  auto ready = [this] { return !q_.empty(); };
  if (deadline) {
    if (!cv_.wait_until(lock, *deadline, ready)) return nullptr;
  } else {
    cv_.wait(lock, ready);
  }
  auto c = std::move(q_.front());
  q_.pop_front();
  return c;
}

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs on the call's connection's shard. The completion hook runs last and at most once: it
// may resume the caller's coroutine right here.
void Complete(const std::shared_ptr<norvane::Call>& c, Error err) {
  c->error = std::move(err);
  c->completed = true;
  auto done = std::move(c->on_done);
  c->on_done = nullptr;
  if (c->Done) c->Done->Push(c);
  if (done) done(c->error);
}

}  // namespace

// ---------------------------------------------------------------- RpcConn

// One connection's call engine, living on one shard: the send queue and its writer, the
// reading task that matches answers to pending calls, the deadlines of the waiting calls and
// the heartbeat. Everything but Close and IsClosed runs on that shard's thread, so the pending
// table and the queue need no lock.
//
// A call is framed into the send queue and leaves with the other calls of its loop turn: the
// calls made while the reading task hands out answers (their callers resume right there) are
// written when it is done with what it read, others by a flush posted behind the handlers
// ready now. A write takes what the socket accepts at once; only a remainder waits in a writer.
class RpcConn : public std::enable_shared_from_this<RpcConn> {
 public:
  // Dials `addr` from the calling coroutine's shard (`io`) and starts the connection's tasks there.
  static asio::awaitable<std::pair<std::shared_ptr<RpcConn>, Error>> Open(const Options& opt, asio::io_context& io,
                                                                          std::string addr, Clock::time_point dial_by) {
    auto factory = GetTransporter(opt.transporterName).first;
    if (!factory) co_return std::pair{std::shared_ptr<RpcConn>(), Error("transporter undefined")};
    auto protocol = GetProtocol(opt.protocolName);
    if (!protocol) co_return std::pair{std::shared_ptr<RpcConn>(), Error("protocol undefined")};
    auto codec = GetCodec(opt.codecName);
    if (!codec) co_return std::pair{std::shared_ptr<RpcConn>(), Error("codec undefined")};
    auto tr = factory(io);
    if (Error e = co_await tr->Dial("tcp", addr, dial_by); e) co_return std::pair{std::shared_ptr<RpcConn>(), e};
    auto c = std::shared_ptr<RpcConn>(new RpcConn(opt, std::move(tr), std::move(protocol), std::move(codec)));
    asio::co_spawn(c->ex_, readLoop(c), asio::detached);
    c->startHeartbeat();
    co_return std::pair{c, Error()};
  }

  // The call, waited for until its answer or its deadline.
  asio::awaitable<Error> Call(const CallContext& ctx, const std::string& sm, Arg arg,
                              google::protobuf::MessageLite* reply) {
    auto call = std::make_shared<norvane::Call>();
    call->Reply = reply;
    call->seq = ++seq_;
    if (ctx.ignore_reply) co_return co_await send(ctx, sm, call, arg);
    if (ctx.deadline) call->deadline = *ctx.deadline;
    if (Error e = co_await send(ctx, sm, call, arg); e) co_return e;
    if (call->completed) co_return call->error;
    armDeadline(call->deadline);
    // Suspended until the answer, the deadline or the end of the connection completes the
    // call; whichever comes first resumes this coroutine directly, on this shard.
    auto wait = [call](auto handler) {
      call->on_done = [h = std::move(handler)](const Error& e) mutable { std::move(h)(e); };
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(std::move(wait),
                                                                                       asio::use_awaitable);
  }

  // Sends the call and returns it; it completes on `done` (or a queue of its own).
  asio::awaitable<std::pair<std::shared_ptr<norvane::Call>, Error>> Go(const CallContext& ctx, const std::string& sm,
                                                                      Arg arg, google::protobuf::MessageLite* reply,
                                                                      std::shared_ptr<DoneQueue> done) {
    if (done && done->Capacity() == 0) {
      co_return std::pair{std::shared_ptr<norvane::Call>(), Error("norvane.rpcClient.Go: done channel is unbuffered")};
    }
    auto call = std::make_shared<norvane::Call>();
    call->ServiceMethod = sm;
    call->Reply = reply;
    call->seq = ++seq_;
    // A call made without a queue gets one of its own that its caller may wait on. A call
    // that asks for no answer is complete once sent and nobody waits for it: it gets none,
    // since a queue holding the very call it belongs to would keep both alive for ever.
    if (done) {
      call->Done = std::move(done);
    } else if (!ctx.ignore_reply) {
      call->Done = std::make_shared<DoneQueue>(10);
    }
    co_await send(ctx, sm, call, arg);
    co_return std::pair{call, Error()};
  }

  // Local close, from any thread: the reading task then ends and fails what is still pending.
  Error Close() {
    int expected = 0;
    if (!status_.compare_exchange_strong(expected, 1)) return ErrConnIsClosed();
    tr_->Close();
    return {};
  }
  bool IsClosed() const { return status_.load() > 0; }
  bool RemovePending(uint64_t seq) { return pending_.erase(seq) > 0; }

 private:
  RpcConn(const Options& opt, std::shared_ptr<Transporter> tr, std::shared_ptr<Protocol> protocol,
          std::shared_ptr<const Codec> codec)
      : opt_(opt),
        tr_(std::move(tr)),
        protocol_(std::move(protocol)),
        codec_(std::move(codec)),
        ex_(tr_->GetExecutor()),
        room_(ex_, Clock::time_point::max()),
        deadlines_(ex_) {}

  // Waits for room in the send queue, then queues the call. The returned error is the one the
  // call completed with when it could not be queued.
  asio::awaitable<Error> send(const CallContext& ctx, const std::string& sm, const std::shared_ptr<norvane::Call>& call,
                              Arg arg) {
    // Every waiter waits on the same timer, which never expires: the writer wakes them all by
    // cancelling their waits, and each looks again.
    while (queued_ >= static_cast<size_t>(opt_.maxConcurrentRequests) && !dead_ && status_.load() == 0) {
      ++room_waiters_;
      co_await room_.async_wait(kTuple);
      --room_waiters_;
    }
    co_return enqueue(ctx, sm, call, arg, false);
  }

  // Frames one call and queues it, now.
  Error enqueue(const CallContext& ctx, const std::string& sm, const std::shared_ptr<norvane::Call>& call, Arg arg,
                bool heartbeat) {
    if (status_.load() > 0 || dead_) {
      Error e = dead_ && dead_err_ ? dead_err_ : ErrConnIsClosed();
      Complete(call, e);
      return e;
    }
    const bool want = !ctx.ignore_reply;
    auto fail = [&](const Error& e) {
      if (want) pending_.erase(call->seq);
      Complete(call, e);
      return e;
    };
    if (want) pending_[call->seq] = call;
    Message& m = frame_;
    m.Reset();
    m.SetSeq(call->seq);
    if (heartbeat) {
      m.SetType(kTypeHeartbeat);
    } else {
      m.SetType(kTypeRequest);
      auto dot = sm.rfind('.');
      if (dot == std::string::npos) return fail(Error("service.method request ill-formed: " + sm));
      m.SetService(sm.substr(0, dot));
      m.SetMethod(sm.substr(dot + 1));
      if (ctx.meta) m.SetMetaData(ctx.meta);
      if (arg.Encoded()) {
        m.data.assign(*arg.Encoded());
      } else if (arg.Msg()) {
        if (Error e = codec_->Encode(arg.Msg(), m.data); e) {
          m.SetMetaData(nullptr);
          return fail(e);
        }
      }
      if (!want) {
        // The caller's map is shared with its context; mark this request on a copy so
        // that later calls made with the same context still get their answers.
        auto meta = ctx.meta ? std::make_shared<MetaMap>(*ctx.meta) : std::make_shared<MetaMap>();
        (*meta)[kIgnoreReplyKey.name] = "yes";
        m.SetMetaData(std::move(meta));
      }
    }
    Error err = protocol_->EncodeMessage(m, out_);
    m.SetMetaData(nullptr);
    if (err) return fail(err);
    ++queued_;
    scheduleFlush();
    if (!want) Complete(call, Error());
    return {};
  }

  // Writes the queue after the handlers ready now, so the calls of one loop turn leave
  // together; the reading task flushes what its callers queued itself.
  void scheduleFlush() {
    if (in_batch_ || writing_ || flush_posted_) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }

  void flush() {
    if (writing_ || dead_ || out_.empty()) return;
    auto [err, n] = tr_->TryWrite(asio::buffer(out_));
    if (err) {
      writeFailed(err);
      return;
    }
    if (n == out_.size()) {
      out_.clear();
      tookQueue();
      return;
    }
    // The socket took part (or nothing): the writer waits for room for the rest.
    out_.erase(0, n);
    writing_ = true;
    asio::co_spawn(ex_, writeLoop(shared_from_this()), asio::detached);
  }

  // The queued frames were handed on: callers waiting for room may queue again.
  void tookQueue() {
    queued_ = 0;
    if (room_waiters_ > 0) room_.cancel();
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<RpcConn> self) {
    std::string batch;
    while (!self->out_.empty() && !self->dead_) {
      batch.swap(self->out_);
      self->tookQueue();
      Error e = co_await self->tr_->Write(asio::buffer(batch));
      batch.clear();
      if (e) {
        if (!self->dead_) self->writeFailed(e);
        break;
      }
    }
    self->writing_ = false;
  }

  void writeFailed(const Error& e) {
    Errorf("norvane.TransportClient.sendLoop: failed to sending data: {}, remote address: {}", e.Text(),
           tr_->RemoteAddr());
    // Nothing more can be sent on this connection: fail what waits on it and drop it, so that
    // later calls reconnect instead of queueing behind a dead writer.
    die(e);
    Close();
    failAll(e);
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<RpcConn> self) {
    ReadBuffer in;
    Message m;
    Error err;
    for (;;) {
      DecodeResult r = self->protocol_->TryDecode(in.Data(), m, self->opt_.maxMessageLength);
      if (r.status == DecodeStatus::kOk) {
        in.Consume(r.consumed);
        self->in_batch_ = true;
        self->receive(m);
        continue;
      }
      if (r.status == DecodeStatus::kError) {
        err = r.err;
        break;
      }
      // What the callers resumed above have queued leaves now, in one write.
      self->in_batch_ = false;
      self->flush();
      auto space = in.Space(r.need);
      auto [e, n] = co_await self->tr_->Read(asio::buffer(space.data(), space.size()));
      if (e) {
        err = self->protocol_->StreamError(in.Size(), e);
        break;
      }
      in.Commit(n);
    }
    self->in_batch_ = false;
    const bool was_closing = self->status_.exchange(2) == 1;
    if (was_closing) {
      err = ErrConnIsClosed();
    } else if (err == ErrEOF()) {
      err = ErrUnexpectedEOF();
    }
    self->die(err);
    self->tr_->Close();
    self->deadlines_.cancel();
    if (self->heartbeat_) self->heartbeat_->cancel();
    self->failAll(err);
  }

  void die(const Error& err) {
    if (!dead_err_) dead_err_ = err;
    dead_ = true;
    out_.clear();
    tookQueue();
  }

  void failAll(const Error& err) {
    std::unordered_map<uint64_t, std::shared_ptr<norvane::Call>> calls;
    calls.swap(pending_);
    for (auto& [seq, c] : calls) Complete(c, err);
  }

  void receive(Message& m) {
    auto it = pending_.find(m.GetSeq());
    if (it == pending_.end()) {
      Errorf("norvane.rpcClient.receive: pending miss: {} {}.{}, {}; error: {}", m.GetSeq(), m.GetService(),
             m.GetMethod(), tr_->RemoteAddr(), m.GetError());
      return;
    }
    auto call = std::move(it->second);
    pending_.erase(it);
    Error err;
    if (!m.GetError().empty()) {
      err = m.GetStatus() == kStatusSystemError ? Error::SystemLevel(m.GetError()) : Error::UserLevel(m.GetError());
    } else if (m.GetType() != kTypeHeartbeat && call->Reply) {
      if (Error e = codec_->Decode(m.data, call->Reply); e) err = Error("reading body " + e.Text());
    }
    Complete(call, err);
  }

  // One timer per connection for the deadlines of its waiting calls, set to the earliest that
  // may be due. Calls come and go far more often than one of them times out, so it is moved
  // only when a call needs an earlier wake-up than the one set; when it fires, the calls whose
  // deadline passed fail with "client request timeout" and it is set to the next one.
  void armDeadline(Clock::time_point d) {
    if (d >= armed_) return;
    armed_ = d;
    deadlines_.expires_at(d);
    deadlines_.async_wait([weak = weak_from_this(), d](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec || self->armed_ != d) return;
      self->armed_ = Clock::time_point::max();
      self->expire();
    });
  }

  void expire() {
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    std::vector<std::shared_ptr<norvane::Call>> late;
    for (const auto& [seq, c] : pending_) {
      if (c->deadline <= now) {
        late.push_back(c);
      } else {
        next = std::min(next, c->deadline);
      }
    }
    // A late answer then finds nothing, and is logged as a miss.
    for (const auto& c : late) pending_.erase(c->seq);
    for (const auto& c : late) Complete(c, ErrClientRequestTimeout());
    if (next != Clock::time_point::max()) armDeadline(next);
  }

  // A timer on the connection's shard; each heartbeat is sent when the last one was answered.
  void startHeartbeat() {
    if (opt_.heartbeatInterval <= 0) return;
    heartbeat_ = std::make_unique<asio::steady_timer>(ex_);
    armHeartbeat();
  }

  void armHeartbeat() {
    heartbeat_->expires_after(std::chrono::seconds(opt_.heartbeatInterval));
    std::weak_ptr<RpcConn> weak = weak_from_this();
    heartbeat_->async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      if (self->IsClosed()) {
        self->Close();
        return;
      }
      auto call = std::make_shared<norvane::Call>();
      call->seq = ++self->seq_;
      call->on_done = [weak](const Error& e) {
        auto s = weak.lock();
        if (!s) return;
        if (e) {
          Errorf("norvane.rpcClient.heartbeat: failed to sent heartbeat: {}", e.Text());
          s->Close();
          return;
        }
        if (!s->IsClosed()) s->armHeartbeat();
      };
      // Heartbeats never wait for room in the queue.
      self->enqueue(CallContext{}, std::string(), call, Arg(), true);
    });
  }

  Options opt_;
  std::shared_ptr<Transporter> tr_;
  std::shared_ptr<Protocol> protocol_;
  std::shared_ptr<const Codec> codec_;
  asio::any_io_executor ex_;
  std::atomic<int> status_{0};  // 0 open, 1 closing, 2 closed; Close may come from any thread
  uint64_t seq_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<norvane::Call>> pending_;
  std::unique_ptr<asio::steady_timer> heartbeat_;
  Message frame_;
  std::string out_;          // framed calls not yet handed to the socket
  size_t queued_ = 0;        // how many frames
  asio::steady_timer room_;  // callers waiting for room in the queue
  int room_waiters_ = 0;
  asio::steady_timer deadlines_;
  Clock::time_point armed_ = Clock::time_point::max();  // when deadlines_ fires, max when idle
  bool in_batch_ = false;      // the reading task is handing out answers
  bool flush_posted_ = false;
  bool writing_ = false;       // a writer waits for the socket to take the rest
  bool dead_ = false;
  Error dead_err_;
};

// ---------------------------------------------------------------- Client::Core

namespace {

// An instance whose dial failed is tried after the other listed instances for this long. A host
// that is down but still listed (until its lease runs out) would otherwise keep taking its share
// of the calls, each spending its deadline on a dial that cannot succeed.
constexpr auto kDialFailureMemory = std::chrono::seconds(2);

}  // namespace

struct Client::Core : std::enable_shared_from_this<Client::Core> {
  // One instance's connection on one shard, or the dial that opens it: calls that find the dial
  // under way wait for it (each until its own deadline), so that concurrent first calls on a
  // shard open one connection.
  struct Slot {
    std::shared_ptr<RpcConn> conn;
    bool dialing = true;
    std::vector<asio::steady_timer*> waiters;
  };
  // Touched only on its own shard.
  struct ShardConns {
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots;
  };
  struct Selected {
    std::shared_ptr<RpcConn> conn;
    std::string key;
  };

  explicit Core(Options o)
      : options(std::move(o)), rt(&options.Runtime()), home(&rt->Next()), per_shard(rt->Size()) {}

  Options options;
  shards::Runtime* rt;
  shards::Shard* home;  // where the blocking entries run their calls
  std::vector<ShardConns> per_shard;
  std::atomic<size_t> conns{0};
  std::atomic<bool> closed{false};
  std::mutex filters_mu;
  std::vector<std::shared_ptr<ClientFilter>> filters;
  std::mutex dial_mu;
  std::unordered_map<std::string, Clock::time_point> dial_failed;
  std::atomic<size_t> dial_failures{0};  // entries of dial_failed: none is the common case

  // The calling thread's shard, when it is one of this client's runtime.
  shards::Shard* OwnShard() const {
    shards::Shard* cur = shards::Current();
    if (cur && cur->Index() < rt->Size() && &rt->At(cur->Index()) == cur) return cur;
    return nullptr;
  }

  bool dialFailedLately(const std::string& key) {
    if (dial_failures.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(dial_mu);
    auto it = dial_failed.find(key);
    return it != dial_failed.end() && Clock::now() - it->second < kDialFailureMemory;
  }

  void noteDial(const std::string& key, bool failed) {
    if (!failed && dial_failures.load(std::memory_order_relaxed) == 0) return;
    std::lock_guard lock(dial_mu);
    if (failed) {
      const auto now = Clock::now();
      // Instances that left the list leave no entry behind for long.
      std::erase_if(dial_failed, [&](const auto& e) { return now - e.second >= kDialFailureMemory; });
      dial_failed[key] = now;
    } else {
      dial_failed.erase(key);
    }
    dial_failures.store(dial_failed.size(), std::memory_order_relaxed);
  }

  // The instance's connection on this shard, opened if need be within the call's deadline (and
  // dialTimeout). On a shard of the runtime.
  asio::awaitable<std::pair<std::shared_ptr<RpcConn>, Error>> getConn(const ServiceInfo& info,
                                                                      const CallContext& ctx) {
    using Result = std::pair<std::shared_ptr<RpcConn>, Error>;
    shards::Shard* shard = OwnShard();
    auto& slots = per_shard[shard->Index()].slots;
    for (;;) {
      auto it = slots.find(info.Key);
      if (it == slots.end()) break;
      std::shared_ptr<Slot> slot = it->second;
      if (slot->dialing) {
        // Someone else is opening it: wait for that connection until our own deadline.
        asio::steady_timer t(shard->Executor(), ctx.deadline.value_or(Clock::time_point::max()));
        slot->waiters.push_back(&t);
        co_await t.async_wait(kTuple);
        std::erase(slot->waiters, &t);
        if (slot->dialing) co_return Result{nullptr, ErrClientRequestTimeout()};
        if (!slot->conn) co_return Result{nullptr, ErrValueException()};
        co_return Result{slot->conn, Error()};
      }
      if (slot->conn && !slot->conn->IsClosed()) co_return Result{slot->conn, Error()};
      // Closed: a new one replaces it.
      slots.erase(it);
      if (slot->conn) conns.fetch_sub(1, std::memory_order_relaxed);
    }
    if (ctx.Expired()) co_return Result{nullptr, ErrClientRequestTimeout()};
    Clock::time_point dial_by = Clock::now() + options.dialTimeout;
    if (ctx.deadline && *ctx.deadline < dial_by) dial_by = *ctx.deadline;
    auto slot = std::make_shared<Slot>();
    slots[info.Key] = slot;
    auto [conn, err] = co_await RpcConn::Open(options, shard->Io(), info.Addr, dial_by);
    noteDial(info.Key, static_cast<bool>(err));
    slot->dialing = false;
    for (asio::steady_timer* w : slot->waiters) w->cancel();
    slot->waiters.clear();
    auto own = [&] {
      auto at = slots.find(info.Key);
      return at != slots.end() && at->second == slot;
    };
    if (err) {
      if (own()) slots.erase(info.Key);
      co_return Result{nullptr, Error::Wrap(ErrCreateFilterClient().Text(), err)};
    }
    if (closed.load() || !own()) {
      // The client was closed while we dialled.
      conn->Close();
      if (own()) slots.erase(info.Key);
      co_return Result{nullptr, ErrConnIsClosed()};
    }
    slot->conn = conn;
    conns.fetch_add(1, std::memory_order_relaxed);
    co_return Result{conn, Error()};
  }

  // A connection the server dropped a call on (status 1): the next call opens a new one.
  void dropConn(const std::string& key, const std::shared_ptr<RpcConn>& conn) {
    auto& slots = per_shard[OwnShard()->Index()].slots;
    auto it = slots.find(key);
    if (it != slots.end() && it->second->conn == conn) {
      slots.erase(it);
      conns.fetch_sub(1, std::memory_order_relaxed);
    }
    conn->Close();
  }

  // The registry's instances of `service`; asked on threads of their own when the registry would
  // have to fetch them (its first lookup of a name talks to the registry server). Not on the
  // runtime's blocking pool: a blocking Call made from that pool waits for this coroutine, so
  // with every pool thread in such a Call the lookup would never run (seen: a merchant lookup
  // for a service not registered yet, asked by more requests at once than the pool has threads).
  asio::awaitable<ServiceListPtr> services(const std::string& service) {
    if (auto list = options.registry->GetServicesNow(service)) co_return *list;
    // Named, and holding references only: g++ 12 destroys a lambda made inside a co_await
    // expression twice, which a capture that owns memory does not survive.
    auto lookup = [this, &service] { return options.registry->GetServices(service); };
    co_return co_await shards::Offload(RegistryLookups(), std::move(lookup));
  }

  // Shared by every client of the process and kept until exit (a pool joined from one of its
  // own threads, or while a lookup hangs, would stall the client's destruction).
  static asio::thread_pool& RegistryLookups() {
    static auto* pool = new asio::thread_pool(2);
    return *pool;
  }

  asio::awaitable<std::pair<Selected, Error>> selectConn(const CallContext& ctx, const std::string& sm) {
    using Result = std::pair<Selected, Error>;
    auto dot = sm.rfind('.');
    if (dot == std::string::npos) co_return Result{{}, Error("service.method request ill-formed: " + sm)};
    std::string service = sm.substr(0, dot);
    if (ctx.service_addr) {
      auto s = options.registry->GetService(service, *ctx.service_addr);
      if (!s) co_return Result{{}, Error("service node not found: " + service + "@" + *ctx.service_addr)};
      auto [conn, err] = co_await getConn(*s, ctx);
      if (err) co_return Result{{}, err};
      co_return Result{{std::move(conn), s->Key}, Error()};
    }
    ServiceListPtr list = co_await services(service);
    const ServiceInfo* picked = nullptr;
    if (Error e = options.balancer->Next(ctx, *list, sm, &picked); e) co_return Result{{}, e};
    // The pick, unless its dial failed a moment ago and others are listed.
    Error first;
    const bool passOver = list->size() > 1 && dialFailedLately(picked->Key);
    if (!passOver) {
      auto [conn, err] = co_await getConn(*picked, ctx);
      if (!err) co_return Result{{std::move(conn), picked->Key}, Error()};
      first = err;
    }
    // An instance that cannot be dialled has not seen the call: until the registry drops it
    // (a dead instance stays listed until its lease runs out), the others take its calls, those
    // whose dial failed lately last.
    std::vector<const ServiceInfo*> rest;
    rest.reserve(list->size());
    for (const auto& other : *list) {
      if (other.Key != picked->Key) rest.push_back(&other);
    }
    std::stable_partition(rest.begin(), rest.end(), [&](const ServiceInfo* s) { return !dialFailedLately(s->Key); });
    if (passOver) rest.push_back(picked);
    for (const ServiceInfo* other : rest) {
      auto [conn, err] = co_await getConn(*other, ctx);
      if (!err) co_return Result{{std::move(conn), other->Key}, Error()};
      if (!first) first = err;
    }
    co_return Result{{}, first};
  }

  // The call on the calling shard (one of the runtime's).
  asio::awaitable<Error> callHere(CallContext ctx, std::string sm, Arg arg, google::protobuf::MessageLite* reply) {
    auto self = shared_from_this();
    if (closed.load()) co_return ErrConnIsClosed();
    auto [sel, err] = co_await selectConn(ctx, sm);
    if (err) co_return err;
    Error e = co_await sel.conn->Call(ctx, sm, arg, reply);
    // The server could not dispatch: start over on a fresh connection next time.
    if (e.IsSystemLevel()) dropConn(sel.key, sel.conn);
    co_return e;
  }

  asio::awaitable<std::pair<std::shared_ptr<norvane::Call>, Error>> goHere(CallContext ctx, std::string sm, Arg arg,
                                                                          google::protobuf::MessageLite* reply,
                                                                          std::shared_ptr<DoneQueue> done) {
    using Result = std::pair<std::shared_ptr<norvane::Call>, Error>;
    auto self = shared_from_this();
    if (closed.load()) co_return Result{nullptr, ErrConnIsClosed()};
    auto [sel, err] = co_await selectConn(ctx, sm);
    if (err) co_return Result{nullptr, err};
    co_return co_await sel.conn->Go(ctx, sm, arg, reply, std::move(done));
  }

  // Runs `coro` on the home shard and waits for its result on the calling thread.
  template <class T>
  T onHome(asio::awaitable<T> coro) {
    return asio::co_spawn(home->Executor(), std::move(coro), asio::use_future).get();
  }

  // Closes every connection of every shard, each on its own shard.
  void closeAll() {
    for (unsigned i = 0; i < rt->Size(); ++i) {
      asio::post(rt->At(i).Io(), [self = shared_from_this(), i] {
        for (auto& [key, slot] : self->per_shard[i].slots) {
          if (slot->conn) {
            slot->conn->Close();
            self->conns.fetch_sub(1, std::memory_order_relaxed);
          }
        }
        self->per_shard[i].slots.clear();
      });
    }
  }
};

// ---------------------------------------------------------------- Client

std::unique_ptr<Client> Client::NewClient(std::initializer_list<Option> opts) {
  return std::make_unique<Client>(NewOptions(opts));
}

Client::Client(Options options) {
  RegisterBuiltins();
  core_ = std::make_shared<Core>(std::move(options));
}

Client::~Client() { Close(); }

const Options& Client::GetOptions() const { return core_->options; }

size_t Client::ConnectionCount() const { return core_->conns.load(std::memory_order_relaxed); }

void Client::AddFilter(std::shared_ptr<ClientFilter> f) {
  std::lock_guard lock(core_->filters_mu);
  core_->filters.push_back(std::move(f));
}

asio::awaitable<Error> Client::CallAsync(CallContext ctx, std::string sm, Arg arg,
                                         google::protobuf::MessageLite* reply) {
  auto core = core_;
  if (core->closed.load()) co_return ErrConnIsClosed();
  if (core->OwnShard()) co_return co_await core->callHere(std::move(ctx), std::move(sm), arg, reply);
  // Not on one of our shards: the call runs on the home shard, and this coroutine resumes on
  // its own executor with the result.
  co_return co_await asio::co_spawn(core->home->Executor(), core->callHere(std::move(ctx), std::move(sm), arg, reply),
                                    asio::use_awaitable);
}

Error Client::Call(const CallContext& ctx, const std::string& sm, Arg arg, google::protobuf::MessageLite* reply) {
  shards::MayBlock("norvane Client.Call");
  if (core_->closed.load()) return ErrConnIsClosed();
  CallFunc call = [core = core_](const CallContext& c, const std::string& m, Arg a,
                                 google::protobuf::MessageLite* r) -> Error {
    return core->onHome(core->callHere(c, m, a, r));
  };
  {
    std::lock_guard lock(core_->filters_mu);
    for (auto it = core_->filters.rbegin(); it != core_->filters.rend(); ++it) call = (*it)->FilterCall(call);
  }
  return call(ctx, sm, arg, reply);
}

std::pair<std::shared_ptr<norvane::Call>, Error> Client::Go(const CallContext& ctx, const std::string& sm, Arg arg,
                                                   google::protobuf::MessageLite* reply,
                                                   std::shared_ptr<DoneQueue> done) {
  shards::MayBlock("norvane Client.Go");
  if (core_->closed.load()) return {nullptr, ErrConnIsClosed()};
  GoFunc go = [core = core_](const CallContext& c, const std::string& m, Arg a, google::protobuf::MessageLite* r,
                             std::shared_ptr<DoneQueue> d) {
    return core->onHome(core->goHere(c, m, a, r, std::move(d)));
  };
  {
    std::lock_guard lock(core_->filters_mu);
    for (auto it = core_->filters.rbegin(); it != core_->filters.rend(); ++it) go = (*it)->FilterGo(go);
  }
  return go(ctx, sm, arg, reply, std::move(done));
}

BroadcastReply Client::Broadcast(const CallContext& ctx, const std::string& sm, Arg arg,
                                 const google::protobuf::MessageLite& reply_type) {
  shards::MayBlock("norvane Client.Broadcast");
  BroadcastReply out;
  auto core = core_;
  if (core->closed.load()) {
    out.Err = ErrConnIsClosed();
    return out;
  }
  auto dot = sm.rfind('.');
  if (dot == std::string::npos) {
    out.Err = Error("service.method request ill-formed: " + sm);
    return out;
  }
  std::string service = sm.substr(0, dot);
  auto list = core->options.registry->GetServices(service);
  if (list->empty()) {
    out.Err = Error("service not found: " + service);
    return out;
  }
  out.Total = static_cast<int>(list->size());
  auto codec = GetCodec(core->options.codecName);
  auto done = std::make_shared<DoneQueue>(list->size());
  struct Sent {
    std::shared_ptr<RpcConn> conn;
    std::shared_ptr<norvane::Call> call;
    std::shared_ptr<google::protobuf::MessageLite> reply;
    bool completed = false;
  };
  // Sent from the home shard, where the connections are then owned.
  auto sendAll = [&]() -> asio::awaitable<std::vector<Sent>> {
    std::vector<Sent> sent;
    BroadcastArg encoded;
    bool have_encoded = false;
    for (const auto& inst : *list) {
      std::shared_ptr<google::protobuf::MessageLite> reply(reply_type.New());
      auto [conn, err] = co_await core->getConn(inst, ctx);
      if (err) {
        Errorf("norvane.Client.Broadcast: get client error: {}", err.Text());
        continue;
      }
      if (!have_encoded) {
        if (arg.Encoded()) {
          encoded.data = *arg.Encoded();
        } else if (Error e = codec->Encode(arg.Msg(), encoded.data); e) {
          out.Err = Error::Wrap("failed to encode message", e);
          break;
        }
        have_encoded = true;
      }
      auto [call, gerr] = co_await conn->Go(ctx, sm, Arg(encoded), reply.get(), done);
      if (gerr || !call) {
        ++out.Fail;
        continue;
      }
      sent.push_back({conn, call, reply, false});
    }
    co_return sent;
  };
  std::vector<Sent> sent = core->onHome(sendAll());
  // Instances that could not be reached never answer: wait only for the calls that
  // were sent, so a broadcast without a deadline still returns.
  size_t got = 0;
  while (!out.Err && got < sent.size()) {
    auto c = done->PopUntil(ctx.deadline);
    if (!c) {
      if (out.Succ == 0) out.Err = ErrClientRequestTimeout();
      break;
    }
    ++got;
    for (auto& s : sent) {
      if (s.call == c) {
        s.completed = true;
        if (c->error) {
          ++out.Fail;
        } else {
          ++out.Succ;
          out.Reply.push_back(s.reply);
        }
        break;
      }
    }
  }
  // Calls still outstanding must not write into replies after we return: they are taken out
  // of their connections on the home shard, where answers are read, so none is delivered after.
  auto withdraw = [&]() -> asio::awaitable<int> {
    for (auto& s : sent) {
      if (!s.completed) s.conn->RemovePending(s.call->seq);
    }
    co_return 0;
  };
  core->onHome(withdraw());
  return out;
}

Error Client::Close() {
  if (core_->closed.exchange(true)) return {};
  core_->closeAll();
  core_->options.registry->Stop();
  return {};
}

}  // namespace norvane
