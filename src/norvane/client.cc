#include "norvane/client.h"
#include "norvane/protocol/read_buffer.h"

#include <algorithm>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <google/protobuf/message_lite.h>

#include "norvane/log.h"
#include "norvane/protocol/protocol.h"
#include "norvane/runtime.h"
#include "norvane/transport/transport.h"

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

void Complete(const std::shared_ptr<norvane::Call>& c, Error err) {
  c->error = std::move(err);
  if (c->on_done) c->on_done(*c);
  if (c->Done) c->Done->Push(c);
}

size_t ShardCount() {
  size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  size_t n = 1;
  while (n < cpus) n <<= 1;
  return n;
}

// Calls waiting for their answer, sharded by sequence number to spread contention.
class PendingTable {
 public:
  PendingTable() : shards_(ShardCount()), mask_(shards_.size() - 1) {}
  void Store(uint64_t seq, std::shared_ptr<norvane::Call> c) {
    auto& s = shards_[seq & mask_];
    std::unique_lock lock(s.mu);
    s.calls[seq] = std::move(c);
  }
  std::shared_ptr<norvane::Call> Remove(uint64_t seq) {
    auto& s = shards_[seq & mask_];
    std::unique_lock lock(s.mu);
    auto it = s.calls.find(seq);
    if (it == s.calls.end()) return nullptr;
    auto c = std::move(it->second);
    s.calls.erase(it);
    return c;
  }
  size_t Size() {
    size_t n = 0;
    for (auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.calls.size();
    }
    return n;
  }
  void FailAll(const Error& err) {
    for (auto& s : shards_) {
      std::unordered_map<uint64_t, std::shared_ptr<norvane::Call>> calls;
      {
        std::unique_lock lock(s.mu);
        calls.swap(s.calls);
      }
      for (auto& [seq, c] : calls) Complete(c, err);
    }
  }

 private:
  struct Shard {
    std::shared_mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<norvane::Call>> calls;
  };
  std::vector<Shard> shards_;
  size_t mask_;
};

}  // namespace

// ---------------------------------------------------------------- RpcConn

// One connection's call engine: the send queue and its writer, the reading task that
// matches answers to pending calls, and the heartbeat.
class RpcConn : public std::enable_shared_from_this<RpcConn> {
 public:
  static std::pair<std::shared_ptr<RpcConn>, Error> Open(const Options& opt, const std::string& addr,
                                                         Clock::time_point dial_by) {
    auto factory = GetTransporter(opt.transporterName).first;
    if (!factory) return {nullptr, Error("transporter undefined")};
    auto protocol = GetProtocol(opt.protocolName);
    if (!protocol) return {nullptr, Error("protocol undefined")};
    auto codec = GetCodec(opt.codecName);
    if (!codec) return {nullptr, Error("codec undefined")};
    auto tr = factory();
    if (Error e = tr->Dial("tcp", addr, dial_by); e) return {nullptr, e};
    auto c = std::shared_ptr<RpcConn>(new RpcConn(opt, std::move(tr), std::move(protocol), std::move(codec)));
    asio::co_spawn(c->tr_->GetExecutor(), readLoop(c), asio::detached);
    c->startHeartbeat();
    return {c, Error()};
  }

  std::pair<std::shared_ptr<norvane::Call>, Error> Go(const CallContext& ctx, const std::string& sm, Arg arg,
                                             google::protobuf::MessageLite* reply, std::shared_ptr<DoneQueue> done) {
    if (done && done->Capacity() == 0) return {nullptr, Error("norvane.rpcClient.Go: done channel is unbuffered")};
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
    send(ctx, call, arg, false);
    return {call, Error()};
  }

  Error Call(const CallContext& ctx, const std::string& sm, Arg arg, google::protobuf::MessageLite* reply) {
    auto done = std::make_shared<DoneQueue>(1);
    auto [call, err] = Go(ctx, sm, arg, reply, done);
    if (err) return err;
    auto got = done->PopUntil(ctx.deadline);
    if (!got) {
      if (pending_.Remove(call->seq)) return ErrClientRequestTimeout();
      // The answer is being delivered right now; the reply is being written, so wait
      // for it rather than leave it writing into a value the caller may free.
      got = done->Pop();
    }
    return got->error;
  }

  // Local close: the reading task then ends and fails what is still pending.
  Error Close() {
    int expected = 0;
    if (!status_.compare_exchange_strong(expected, 1)) return ErrConnIsClosed();
    tr_->Close();
    return {};
  }
  bool IsClosed() const { return status_.load() > 0; }
  size_t PendingCount() { return pending_.Size(); }
  bool RemovePending(uint64_t seq) { return pending_.Remove(seq) != nullptr; }

 private:
  RpcConn(const Options& opt, std::shared_ptr<Transporter> tr, std::shared_ptr<Protocol> protocol,
          std::shared_ptr<const Codec> codec)
      : opt_(opt), tr_(std::move(tr)), protocol_(std::move(protocol)), codec_(std::move(codec)) {}

  // Frames one call and queues it. Heartbeats come from the I/O threads and never
  // wait for room in the queue.
  void send(const CallContext& ctx, const std::shared_ptr<norvane::Call>& call, Arg arg, bool heartbeat) {
    if (status_.load() > 0) {
      Complete(call, ErrConnIsClosed());
      return;
    }
    const bool want = !ctx.ignore_reply;
    if (want) pending_.Store(call->seq, call);
    auto fail = [&](const Error& e) {
      if (!want || pending_.Remove(call->seq)) Complete(call, e);
    };
    thread_local Message m;
    m.Reset();
    m.SetSeq(call->seq);
    if (heartbeat) {
      m.SetType(kTypeHeartbeat);
    } else {
      m.SetType(kTypeRequest);
      auto dot = call->ServiceMethod.rfind('.');
      if (dot == std::string::npos) {
        fail(Error("service.method request ill-formed: " + call->ServiceMethod));
        return;
      }
      m.SetService(call->ServiceMethod.substr(0, dot));
      m.SetMethod(call->ServiceMethod.substr(dot + 1));
      if (ctx.meta) m.SetMetaData(ctx.meta);
      if (arg.Encoded()) {
        m.data.assign(*arg.Encoded());
      } else if (arg.Msg()) {
        if (Error e = codec_->Encode(arg.Msg(), m.data); e) {
          fail(e);
          return;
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
    Error err;
    bool start_writer = false;
    {
      std::unique_lock lock(smu_);
      if (!heartbeat) {
        scv_.wait(lock, [&] { return queued_ < static_cast<size_t>(opt_.maxConcurrentRequests) || dead_; });
      }
      if (dead_) {
        err = dead_err_ ? dead_err_ : ErrConnIsClosed();
      } else if (Error e = protocol_->EncodeMessage(m, out_); e) {
        err = e;
      } else {
        ++queued_;
        if (!writing_) {
          writing_ = true;
          start_writer = true;
        }
      }
    }
    // Started outside the lock: on the connection's own executor the writer may run
    // inline and takes the same lock.
    if (start_writer) asio::co_spawn(tr_->GetExecutor(), writeLoop(shared_from_this()), asio::detached);
    m.SetMetaData(nullptr);
    if (err) {
      fail(err);
      return;
    }
    if (!want) Complete(call, Error());
  }

  static asio::awaitable<void> writeLoop(std::shared_ptr<RpcConn> self) {
    std::string batch;
    for (;;) {
      {
        std::lock_guard lock(self->smu_);
        if (self->out_.empty()) {
          self->writing_ = false;
          co_return;
        }
        batch.swap(self->out_);
        self->queued_ = 0;
      }
      self->scv_.notify_all();
      Error e = co_await self->tr_->Write(asio::buffer(batch));
      batch.clear();
      if (e) {
        Errorf("norvane.TransportClient.sendLoop: failed to sending data: {}, remote address: {}", e.Text(),
               self->tr_->RemoteAddr());
        // Nothing more can be sent on this connection: fail what waits on it and drop
        // it, so that later calls reconnect instead of queueing behind a dead writer.
        {
          std::lock_guard lock(self->smu_);
          self->dead_ = true;
          self->dead_err_ = e;
          self->writing_ = false;
          self->out_.clear();
        }
        self->scv_.notify_all();
        self->Close();
        self->pending_.FailAll(e);
        co_return;
      }
    }
  }

  static asio::awaitable<void> readLoop(std::shared_ptr<RpcConn> self) {
    ReadBuffer in;
    Message m;
    Error err;
    for (;;) {
      DecodeResult r = self->protocol_->TryDecode(in.Data(), m, self->opt_.maxMessageLength);
      if (r.status == DecodeStatus::kOk) {
        in.Consume(r.consumed);
        self->receive(m);
        continue;
      }
      if (r.status == DecodeStatus::kError) {
        err = r.err;
        break;
      }
      auto space = in.Space(r.need);
      auto [e, n] = co_await self->tr_->Read(asio::buffer(space.data(), space.size()));
      if (e) {
        err = self->protocol_->StreamError(in.Size(), e);
        break;
      }
      in.Commit(n);
    }
    const bool was_closing = self->status_.exchange(2) == 1;
    if (was_closing) {
      err = ErrConnIsClosed();
    } else if (err == ErrEOF()) {
      err = ErrUnexpectedEOF();
    }
    {
      std::lock_guard lock(self->smu_);
      self->dead_ = true;
      if (!self->dead_err_) self->dead_err_ = err;
    }
    self->scv_.notify_all();
    self->tr_->Close();
    self->pending_.FailAll(err);
  }

  void receive(Message& m) {
    auto call = pending_.Remove(m.GetSeq());
    if (!call) {
      Errorf("norvane.rpcClient.receive: pending miss: {} {}.{}, {}; error: {}", m.GetSeq(), m.GetService(),
             m.GetMethod(), tr_->RemoteAddr(), m.GetError());
      return;
    }
    Error err;
    if (!m.GetError().empty()) {
      err = m.GetStatus() == kStatusSystemError ? Error::SystemLevel(m.GetError()) : Error::UserLevel(m.GetError());
    } else if (m.GetType() != kTypeHeartbeat && call->Reply) {
      if (Error e = codec_->Decode(m.data, call->Reply); e) err = Error("reading body " + e.Text());
    }
    Complete(call, err);
  }

  void startHeartbeat() {
    if (opt_.heartbeatInterval <= 0) return;
    timer_ = std::make_unique<asio::steady_timer>(tr_->GetExecutor());
    armHeartbeat();
  }

  void armHeartbeat() {
    timer_->expires_after(std::chrono::seconds(opt_.heartbeatInterval));
    std::weak_ptr<RpcConn> weak = weak_from_this();
    timer_->async_wait([weak](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (!self || ec) return;
      if (self->IsClosed()) {
        self->Close();
        return;
      }
      auto call = std::make_shared<norvane::Call>();
      call->seq = ++self->seq_;
      call->on_done = [weak](norvane::Call& c) {
        auto s = weak.lock();
        if (!s) return;
        if (c.error) {
          Errorf("norvane.rpcClient.heartbeat: failed to sent heartbeat: {}", c.error.Text());
          s->Close();
          return;
        }
        asio::post(s->tr_->GetExecutor(), [weak] {
          if (auto s2 = weak.lock(); s2 && !s2->IsClosed()) s2->armHeartbeat();
        });
      };
      self->send(CallContext{}, call, Arg(), true);
    });
  }

  Options opt_;
  std::shared_ptr<Transporter> tr_;
  std::shared_ptr<Protocol> protocol_;
  std::shared_ptr<const Codec> codec_;
  std::atomic<int> status_{0};
  std::atomic<uint64_t> seq_{0};
  PendingTable pending_;
  std::unique_ptr<asio::steady_timer> timer_;

  std::mutex smu_;
  std::condition_variable scv_;
  std::string out_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool dead_ = false;
  Error dead_err_;
};

// ---------------------------------------------------------------- Client

std::unique_ptr<Client> Client::NewClient(std::initializer_list<Option> opts) {
  return std::make_unique<Client>(NewOptions(opts));
}

Client::Client(Options options) : options_(std::move(options)) {
  RegisterBuiltins();
  clients_.SetChecker([](const std::shared_ptr<FilterClient>& fc) { return fc && fc->bc && !fc->bc->IsClosed(); });
}

Client::~Client() { Close(); }

void Client::AddFilter(std::shared_ptr<ClientFilter> f) {
  std::lock_guard lock(filters_mu_);
  filters_.push_back(std::move(f));
}

namespace {

// An instance whose dial failed is tried after the other listed instances for this long. A host
// that is down but still listed (until its lease runs out) would otherwise keep taking its share
// of the calls, each spending its deadline on a dial that cannot succeed.
constexpr auto kDialFailureMemory = std::chrono::seconds(2);

}  // namespace

bool Client::dialFailedLately(const std::string& key) {
  if (dial_failures_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(dial_mu_);
  auto it = dial_failed_.find(key);
  return it != dial_failed_.end() && Clock::now() - it->second < kDialFailureMemory;
}

void Client::noteDial(const std::string& key, bool failed) {
  std::lock_guard lock(dial_mu_);
  if (failed) {
    const auto now = Clock::now();
    // Instances that left the list leave no entry behind for long.
    std::erase_if(dial_failed_, [&](const auto& e) { return now - e.second >= kDialFailureMemory; });
    dial_failed_[key] = now;
  } else {
    dial_failed_.erase(key);
  }
  dial_failures_.store(dial_failed_.size(), std::memory_order_relaxed);
}

std::pair<std::shared_ptr<FilterClient>, Error> Client::getClient(const ServiceInfo& info, const CallContext& ctx) {
  // A new connection gets at most dialTimeout, and no more than the call has left. Callers that
  // find it being opened by another call wait for it until their own deadline.
  Clock::time_point dial_by = Clock::now() + options_.dialTimeout;
  if (ctx.deadline && *ctx.deadline < dial_by) dial_by = *ctx.deadline;
  return clients_.Get(info.Key, [&]() -> std::pair<std::shared_ptr<FilterClient>, Error> {
    auto [bc, err] = RpcConn::Open(options_, info.Addr, dial_by);
    noteDial(info.Key, static_cast<bool>(err));
    if (err) return {nullptr, Error::Wrap(ErrCreateFilterClient().Text(), err)};
    auto fc = std::make_shared<FilterClient>();
    fc->bc = bc;
    std::weak_ptr<RpcConn> weak = bc;
    GoFunc go = [weak](const CallContext& ctx, const std::string& sm, Arg arg, google::protobuf::MessageLite* reply,
                       std::shared_ptr<DoneQueue> done) -> std::pair<std::shared_ptr<norvane::Call>, Error> {
      auto c = weak.lock();
      if (!c) return {nullptr, ErrConnIsClosed()};
      return c->Go(ctx, sm, arg, reply, std::move(done));
    };
    CallFunc call = [weak](const CallContext& ctx, const std::string& sm, Arg arg,
                           google::protobuf::MessageLite* reply) -> Error {
      auto c = weak.lock();
      if (!c) return ErrConnIsClosed();
      return c->Call(ctx, sm, arg, reply);
    };
    std::vector<std::shared_ptr<ClientFilter>> filters;
    {
      std::lock_guard lock(filters_mu_);
      filters = filters_;
    }
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
      go = (*it)->FilterGo(go);
      call = (*it)->FilterCall(call);
    }
    fc->goHandle = std::move(go);
    fc->callHandle = std::move(call);
    return {fc, Error()};
  }, ctx.deadline);
}

std::pair<Client::Selected, Error> Client::selectClient(const CallContext& ctx, const std::string& sm) {
  auto dot = sm.rfind('.');
  if (dot == std::string::npos) return {{}, Error("service.method request ill-formed: " + sm)};
  std::string service = sm.substr(0, dot);
  if (ctx.service_addr) {
    auto s = options_.registry->GetService(service, *ctx.service_addr);
    if (!s) return {{}, Error("service node not found: " + service + "@" + *ctx.service_addr)};
    auto [fc, err] = getClient(*s, ctx);
    if (err) return {{}, err};
    return {{std::move(fc), s->Key}, Error()};
  }
  ServiceListPtr list = options_.registry->GetServices(service);
  const ServiceInfo* picked = nullptr;
  if (Error e = options_.balancer->Next(ctx, *list, sm, &picked); e) return {{}, e};
  // The pick, unless its dial failed a moment ago and others are listed.
  Error first;
  const bool passOver = list->size() > 1 && dialFailedLately(picked->Key);
  if (!passOver) {
    auto [fc, err] = getClient(*picked, ctx);
    if (!err) return {{std::move(fc), picked->Key}, Error()};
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
    auto [ofc, oerr] = getClient(*other, ctx);
    if (!oerr) return {{std::move(ofc), other->Key}, Error()};
    if (!first) first = oerr;
  }
  return {{}, first};
}

Error Client::Call(const CallContext& ctx, const std::string& sm, Arg arg, google::protobuf::MessageLite* reply) {
  if (closed_) return ErrConnIsClosed();
  auto [sel, err] = selectClient(ctx, sm);
  if (err) return err;
  Error e = sel.fc->callHandle(ctx, sm, arg, reply);
  if (e.IsSystemLevel()) {
    // The server could not dispatch: start over on a fresh connection next time.
    clients_.Delete(sel.key);
    sel.fc->bc->Close();
  }
  return e;
}

std::pair<std::shared_ptr<norvane::Call>, Error> Client::Go(const CallContext& ctx, const std::string& sm, Arg arg,
                                                   google::protobuf::MessageLite* reply,
                                                   std::shared_ptr<DoneQueue> done) {
  if (closed_) return {nullptr, ErrConnIsClosed()};
  auto [sel, err] = selectClient(ctx, sm);
  if (err) return {nullptr, err};
  return sel.fc->goHandle(ctx, sm, arg, reply, std::move(done));
}

BroadcastReply Client::Broadcast(const CallContext& ctx, const std::string& sm, Arg arg,
                                 const google::protobuf::MessageLite& reply_type) {
  BroadcastReply out;
  if (closed_) {
    out.Err = ErrConnIsClosed();
    return out;
  }
  auto dot = sm.rfind('.');
  if (dot == std::string::npos) {
    out.Err = Error("service.method request ill-formed: " + sm);
    return out;
  }
  std::string service = sm.substr(0, dot);
  auto list = options_.registry->GetServices(service);
  if (list->empty()) {
    out.Err = Error("service not found: " + service);
    return out;
  }
  out.Total = static_cast<int>(list->size());
  auto codec = GetCodec(options_.codecName);
  auto done = std::make_shared<DoneQueue>(list->size());
  BroadcastArg encoded;
  bool have_encoded = false;
  struct Sent {
    std::shared_ptr<RpcConn> conn;
    std::shared_ptr<norvane::Call> call;
    std::shared_ptr<google::protobuf::MessageLite> reply;
    bool completed = false;
  };
  std::vector<Sent> sent;
  for (const auto& inst : *list) {
    std::shared_ptr<google::protobuf::MessageLite> reply(reply_type.New());
    auto [fc, err] = getClient(inst, ctx);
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
    auto [call, gerr] = fc->goHandle(ctx, sm, Arg(encoded), reply.get(), done);
    if (gerr || !call) {
      ++out.Fail;
      continue;
    }
    sent.push_back({fc->bc, call, reply, false});
  }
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
  // Calls still outstanding must not write into replies after we return: take them out
  // of their connections, or wait for the answer that is already being delivered.
  for (auto& s : sent) {
    if (s.completed) continue;
    if (!s.conn->RemovePending(s.call->seq)) {
      while (auto c = done->Pop()) {
        if (c == s.call) break;
        for (auto& o : sent) {
          if (o.call == c) o.completed = true;
        }
      }
    }
    s.completed = true;
  }
  return out;
}

Error Client::Close() {
  if (closed_.exchange(true)) return {};
  clients_.Range([](const std::string&, const std::shared_ptr<FilterClient>& fc) {
    if (fc && fc->bc) fc->bc->Close();
    return true;
  });
  options_.registry->Stop();
  return {};
}

}  // namespace norvane
