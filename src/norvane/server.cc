#include "norvane/server.h"
#include "norvane/protocol/read_buffer.h"

#include <algorithm>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "norvane/address.h"
#include "shards/runtime.h"

namespace norvane {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : t.name();
  std::free(d);
  return out;
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds prev) {
  using std::chrono::milliseconds;
  milliseconds d = prev.count() == 0 ? milliseconds(5) : prev * 2;
  return std::min(d, milliseconds(1000));
}

namespace {

std::string FormatDelay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

void RequestCounter::Wait() {
  shards::MayBlock("norvane: waiting for requests to end");
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return n_ == 0; });
}

// ---------------------------------------------------------------- TransportServer

TransportServer::TransportServer(std::string name, ServeTransportFunc handler, Options options)
    : options_(std::move(options)), handler_(std::move(handler)) {
  info_.Name = std::move(name);
  auto [conn_factory, listener_factory] = GetTransporter(options_.transporterName);
  // The accept loop has a shard of its own choosing too; the connections it accepts are
  // spread over all of them.
  if (listener_factory) tr_ = listener_factory(options_.Runtime().Next().Io());
}

void TransportServer::Track(const std::shared_ptr<DrainCloser>& c) {
  std::lock_guard lock(conns_mu_);
  conns_[c.get()] = c;
}

void TransportServer::Untrack(DrainCloser* c) {
  std::lock_guard lock(conns_mu_);
  conns_.erase(c);
}

Error TransportServer::Serve(const std::string& network, const std::string& address) {
  shards::MayBlock("norvane Server.Serve");
  auto [addr, err] = PrepareAddress(address);
  info_.Addr = addr;
  if (err) return err;
  ServeTransportFunc handler = handler_;
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) handler = (*it)->FilterServeTransport(handler);
  ServeFunc serve = [this, handler](const std::string& n, const std::string& a) {
    if (status_.IsClosing()) return Error();
    handler_ = handler;
    return this->serve(n, a);
  };
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) serve = (*it)->FilterServe(serve);
  return serve(network, address);
}

Error TransportServer::serve(const std::string& network, const std::string& address) {
  if (Error e = options_.registry->Register(info_); e) return Error::Wrap("failed to register service", e);
  if (Error e = tr_->Listen(network, address); e) return e;
  std::promise<Error> done;
  auto fut = done.get_future();
  loops_.Add();
  asio::co_spawn(tr_->GetExecutor(), acceptLoop(handler_),
                 [this, &done](std::exception_ptr ep, Error e) {
                   if (ep) e = Error("accept loop failed");
                   done.set_value(e);
                   loops_.Done();
                 });
  return fut.get();
}

asio::awaitable<Error> TransportServer::acceptLoop(ServeTransportFunc handler) {
  std::chrono::milliseconds delay{0};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  shards::Runtime& rt = options_.Runtime();
  for (;;) {
    if (status_.IsClosing()) co_return ErrConnIsClosed();
    // Each connection goes to the next shard, which serves it for its life.
    auto [err, conn] = co_await tr_->Accept(rt.Next().Io());
    if (err) {
      if (status_.IsClosing()) co_return ErrConnIsClosed();
      if (err.Temporary()) {
        delay = NextAcceptDelay(delay);
        Errorf("norvane.TransportServer.serve: accept error: {}; retrying in {}", err.Text(), FormatDelay(delay));
        timer.expires_after(delay);
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
      co_return Error::Wrap("failed to accept connection", err);
    }
    loops_.Add();
    asio::co_spawn(conn->GetExecutor(), runConnection(this, handler, conn), asio::detached);
  }
}

asio::awaitable<void> TransportServer::runConnection(TransportServer* ts, ServeTransportFunc handler,
                                                     std::shared_ptr<Transporter> conn) {
  co_await handler(*ts, std::move(conn));
  ts->loops_.Done();
}

Error TransportServer::Close() {
  CloseFunc f = [this] { return close(); };
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) f = (*it)->FilterClose(f);
  return f();
}

Error TransportServer::close() {
  if (status_.IsClosing()) return {};
  shards::MayBlock("norvane Server.Close");
  status_.ToClosing();
  cancelled_ = true;
  wg_.Wait();
  Error cerr = tr_->Close();
  // Connections still open would otherwise linger until their peer sends again; close
  // them once the responses already queued on them are written.
  std::vector<std::shared_ptr<DrainCloser>> conns;
  {
    std::lock_guard lock(conns_mu_);
    for (auto& [p, w] : conns_) {
      if (auto s = w.lock()) conns.push_back(std::move(s));
    }
  }
  for (auto& c : conns) c->CloseWhenDrained();
  conns.clear();
  // Nothing may still run on this server once Close returns: the loops end as their
  // sockets close, and a request a loop started at the last moment is awaited too.
  loops_.Wait();
  wg_.Wait();
  Error derr = options_.registry->Deregister(info_);
  status_.ToClosed();
  if (cerr && derr) return Error(derr.Text() + ": " + cerr.Text());
  return cerr;
}

// ---------------------------------------------------------------- Server::Conn

// One accepted connection's output side and its bounds. Everything here runs on the
// connection's shard. Responses are framed into a pending buffer and leave together: those
// answered while the reading task starts the requests of one read (most, when methods answer
// at once) are written when it is done with that read, the others by a flush posted behind the
// handlers ready now, so the responses of one loop turn leave in one write. A write takes what
// the socket accepts at once; only a remainder waits in a writer. The reading side asks
// MustPause before each frame: while too many of the connection's requests run or too many
// response bytes wait unwritten, it stops reading until the requests or the writer wake it.
// Only CloseWhenDrained (the server's Close) and CheckWrite (the sweeper) come from other
// threads, and both post to the shard.
class Server::Conn final : public DrainCloser, public std::enable_shared_from_this<Server::Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  Conn(std::shared_ptr<Transporter> tr, std::shared_ptr<Protocol> protocol, const Options& o)
      : tr_(std::move(tr)),
        protocol_(std::move(protocol)),
        max_inflight_(std::max(1, o.maxInflight)),
        max_pending_(o.maxPendingBytes),
        ex_(tr_->GetExecutor()),
        resume_(ex_) {}

  Transporter& Tr() { return *tr_; }
  const asio::any_io_executor& Executor() const { return ex_; }

  // Around the requests the reading task starts from what one read brought.
  void BeginBatch() { in_batch_ = true; }
  void EndBatch() {
    in_batch_ = false;
    flush();
  }

  Error Enqueue(const Message& m) {
    size_t before = pending_.size();
    if (Error e = protocol_->EncodeMessage(m, pending_); e) {
      pending_.resize(before);
      return e;
    }
    unwritten_ += pending_.size() - before;
    infos_.push_back({pending_.size(), m.GetSeq(), m.GetType(), m.GetService(), m.GetMethod()});
    if (in_batch_ || writing_ || flush_posted_) return {};
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
    return {};
  }

  // The socket closes once the reading side is done with it, no request of it is still
  // running and everything queued has been written.
  void CloseWhenDrained() override {
    asio::post(ex_, [self = shared_from_this()] {
      self->close_when_drained_ = true;
      self->wake();
      self->flush();
      self->maybeClose();
    });
  }
  void RequestStarted() { ++inflight_; }
  void RequestFinished() {
    --inflight_;
    wake();
    maybeClose();
  }

  // Run by the reading task: true when it must wait in WaitResume before taking another frame.
  bool MustPause() {
    if (!over()) return false;
    paused_ = true;
    return true;
  }
  asio::awaitable<void> WaitResume() {
    // Ends when a waker cancels it. Wakers run on this shard, so none can come between
    // MustPause and this wait.
    resume_.expires_at(asio::steady_timer::time_point::max());
    co_await resume_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Called by the server's sweeper: a write that has made no progress for `timeout` closes
  // the connection, so a peer that stops reading neither pins its responses nor stalls the
  // server's Close.
  void CheckWrite(Clock::time_point now, std::chrono::milliseconds timeout) {
    const int64_t since = write_since_.load(std::memory_order_relaxed);
    if (since == 0 || now.time_since_epoch() - Clock::duration(since) < timeout) return;
    asio::post(ex_, [self = shared_from_this(), since] {
      // Still the same write: the writer resets the mark on every bit of progress.
      if (self->write_since_.load(std::memory_order_relaxed) != since) return;
      self->timed_out_ = true;
      self->tr_->Close();
    });
  }

 private:
  struct FrameInfo {
    size_t end;  // where the frame ends in the pending buffer
    uint64_t seq;
    uint32_t type;
    std::string service, method;
  };

  bool over() const {
    if (close_when_drained_ || write_err_) return false;
    return inflight_ >= max_inflight_ || unwritten_ > max_pending_;
  }
  void wake() {
    if (!paused_ || over()) return;
    paused_ = false;
    resume_.cancel();
  }

  void logLost(const std::vector<FrameInfo>& infos, const Error& err) {
    for (const auto& f : infos) {
      Errorf("norvane.Server.writeMessage: failed to write data for [{}] {} {}.{}: {}", f.seq, f.type, f.service,
             f.method, err.Text());
    }
  }

  // Hands what is pending to the socket: what it takes at once, and the rest to a writer.
  void flush() {
    if (writing_ || pending_.empty()) {
      maybeClose();
      return;
    }
    Error err = write_err_;
    size_t n = 0;
    if (!err) std::tie(err, n) = tr_->TryWrite(asio::buffer(pending_));
    if (err) {
      // After a failed write the stream is cut mid-frame: later responses are lost too.
      logLost(infos_, err);
      unwritten_ -= pending_.size();
      pending_.clear();
      infos_.clear();
      if (!write_err_) write_err_ = err;
      wake();
      maybeClose();
      return;
    }
    if (n > 0) {
      unwritten_ -= n;
      if (n == pending_.size()) {
        pending_.clear();
        infos_.clear();
      } else {
        pending_.erase(0, n);
        auto done = std::find_if(infos_.begin(), infos_.end(), [n](const FrameInfo& f) { return f.end > n; });
        infos_.erase(infos_.begin(), done);
        for (auto& f : infos_) f.end -= n;
      }
      wake();
    }
    if (pending_.empty()) {
      maybeClose();
      return;
    }
    writing_ = true;
    asio::co_spawn(ex_, writeLoop(shared_from_this()), asio::detached);
  }

  // Writes `batch` whole, part by part, marking when each part started; `counted` is how
  // much of it was already taken off the unwritten total on the way.
  asio::awaitable<Error> writeAll(const std::string& batch, size_t& counted) {
    size_t off = 0;
    while (off < batch.size()) {
      write_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      auto [e, n] = co_await tr_->WriteSome(asio::buffer(batch.data() + off, batch.size() - off));
      write_since_.store(0, std::memory_order_relaxed);
      if (e) {
        if (timed_out_) e = Error("write tcp " + tr_->LocalAddr() + "->" + tr_->RemoteAddr() + ": i/o timeout");
        co_return e;
      }
      off += n;
      if (off < batch.size()) {  // the rest of the batch is settled by the caller
        unwritten_ -= n;
        counted += n;
        wake();
      }
    }
    co_return Error();
  }

  // The socket did not take everything at once: waits for it, while more responses queue.
  static asio::awaitable<void> writeLoop(std::shared_ptr<Conn> self) {
    std::string batch;
    std::vector<FrameInfo> infos;
    while (!self->pending_.empty()) {
      batch.swap(self->pending_);
      infos.swap(self->infos_);
      Error err = self->write_err_;
      size_t counted = 0;
      // After a failed write the stream is cut mid-frame: later responses are lost too.
      if (!err) err = co_await self->writeAll(batch, counted);
      if (err) self->logLost(infos, err);
      self->unwritten_ -= batch.size() - counted;
      if (err && !self->write_err_) self->write_err_ = err;
      self->wake();
      batch.clear();
      infos.clear();
      if (batch.capacity() > (1u << 20)) std::string().swap(batch);
    }
    self->writing_ = false;
    self->maybeClose();
  }

  void maybeClose() {
    if (!close_when_drained_ || closed_ || inflight_ > 0 || writing_ || !pending_.empty()) return;
    closed_ = true;
    if (Error e = tr_->Close(); e) Errorf("norvane.Server.serveTransport: failed to close connection: {}", e.Text());
  }

  std::shared_ptr<Transporter> tr_;
  std::shared_ptr<Protocol> protocol_;
  const int max_inflight_;
  const size_t max_pending_;
  asio::any_io_executor ex_;
  asio::steady_timer resume_;            // the paused reading task waits on it
  std::atomic<int64_t> write_since_{0};  // start of the write in progress, 0 when none
  bool timed_out_ = false;
  std::string pending_;
  std::vector<FrameInfo> infos_;
  size_t unwritten_ = 0;  // bytes queued or being written
  Error write_err_;
  bool in_batch_ = false;
  bool flush_posted_ = false;
  bool writing_ = false;  // a writer waits for the socket to take the rest
  bool paused_ = false;
  bool close_when_drained_ = false;
  bool closed_ = false;
  int inflight_ = 0;
};

// The one answer of a request that wants one. Whatever way the request's coroutine leaves
// (the handler chain returned an error or a response, returned without answering, or threw),
// exactly one frame is written for it: if nothing else answered, the destructor answers with a
// system error naming the method.
class Server::Answer {
 public:
  Answer(Server& s, Conn& c, const Message& req, Message& resp)
      : s_(s), c_(c), resp_(resp), wanted_(!req.MetaIsExist(kIgnoreReplyKey.name)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (!done_ && wanted_) Fail(Error::SystemLevel("method " + Name(resp_) + " ended without answering"));
  }
  void Send() {
    done_ = true;
    s_.writeMessage(c_, resp_);
  }
  void Fail(const Error& err) {
    done_ = true;
    s_.writeErrorResponse(c_, resp_, err);
  }
  static std::string Name(const Message& m) { return m.GetService() + "." + m.GetMethod(); }

 private:
  Server& s_;
  Conn& c_;
  Message& resp_;
  const bool wanted_;
  bool done_ = false;
};

namespace {

// The text a thrown exception is answered with: the method and what it said.
std::string ThrownText(const Message& req, std::exception_ptr ep) {
  std::string what = "a non-standard exception";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return "method " + req.GetService() + "." + req.GetMethod() + " threw: " + what;
}

}  // namespace

// ---------------------------------------------------------------- Server

Server::Server(std::string name, Options options) : name_(std::move(name)), options_(std::move(options)) {}

// A server dropped without Close still stops everything that refers to it.
Server::~Server() {
  if (ts_ && !ts_->GetStatus().IsClosing()) Close();
  stopSweeper();
}

// One thread per server looks at the writes in progress a few times per time-out, so that
// a write costs no timer of its own.
void Server::startSweeper() {
  std::lock_guard lock(sweep_mu_);
  if (sweeper_.joinable()) return;
  const auto timeout = options_.writeTimeout;
  const auto period = std::clamp<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds(5),
                                                             std::chrono::milliseconds(1000));
  sweeper_ = std::thread([this, timeout, period] {
    std::unique_lock lock(sweep_mu_);
    while (!sweep_stop_) {
      sweep_cv_.wait_for(lock, period);
      std::vector<std::shared_ptr<Conn>> conns;
      {
        std::lock_guard l(conns_mu_);
        for (auto& [p, w] : conns_) {
          if (auto c = w.lock()) conns.push_back(std::move(c));
        }
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto& c : conns) c->CheckWrite(now, timeout);
    }
  });
}

void Server::stopSweeper() {
  {
    std::lock_guard lock(sweep_mu_);
    sweep_stop_ = true;
  }
  sweep_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::pair<std::unique_ptr<Server>, Error> Server::NewServer(const std::string& name,
                                                            std::initializer_list<Option> opts) {
  return NewServerWithOptions(name, NewOptions(opts));
}

std::pair<std::unique_ptr<Server>, Error> Server::NewServerWithOptions(const std::string& name, Options options) {
  RegisterBuiltins();
  std::unique_ptr<Server> s(new Server(name, options));
  s->protocol_ = GetProtocol(options.protocolName);
  if (!s->protocol_) return {nullptr, Error("protocol undefined")};
  s->codec_ = GetCodec(options.codecName);
  if (!s->codec_) return {nullptr, Error("codec undefined")};
  if (!GetTransporter(options.transporterName).second) return {nullptr, Error("transporter undefined")};
  Server* raw = s.get();
  s->ts_ = std::make_unique<TransportServer>(
      name,
      [raw](TransportServer& ts, std::shared_ptr<Transporter> conn) {
        return raw->serveTransport(ts, std::move(conn));
      },
      options);
  s->protocol_->SetCodec(s->codec_);
  if (options.enableMessagePool) {
    s->mp_ = GetDefaultMessagePool(options.codecName);
  } else {
    s->mp_ = std::make_shared<FakedMessagePool>(s->codec_);
  }
  return {std::move(s), Error()};
}

Error Server::registerEntries(const std::string& type_name, const std::vector<MethodEntry>& entries) {
  const std::string& name = ts_->GetInfo().Name;
  if (entries.empty()) {
    return Error("type " + type_name + " has no exported methods of suitable type");
  }
  auto svc = std::make_shared<Service>();
  svc->name = name;
  for (const auto& e : entries) svc->methods[e.name] = e;
  std::unique_lock lock(services_mu_);
  if (service_map_.count(name)) return Error("service already defined: " + name);
  service_map_[name] = std::move(svc);
  return {};
}

Error Server::Serve(const std::string& network, const std::string& address) {
  RequestHandlerFunc h = [this](const CallContext& ctx, Message& req, Message& resp, Transporter& conn) {
    return requestHandle(ctx, req, resp, conn);
  };
  const auto& filters = ts_->Filters();
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) h = (*it)->FilterRequestHandler(h);
  req_handler_ = std::move(h);
  startSweeper();
  return ts_->Serve(network, address);
}

Error Server::Close() {
  // The sweeper keeps running meanwhile: a connection whose peer stopped reading is cut by
  // its write time-out, which is what lets the close finish.
  Error e = ts_->Close();
  if (ts_->GetStatus().IsClosed()) stopSweeper();
  if (e) return e;
  std::unique_lock lock(services_mu_);
  service_map_.clear();
  return {};
}

asio::awaitable<void> Server::serveTransport(TransportServer& ts, std::shared_ptr<Transporter> conn) {
  auto c = std::make_shared<Conn>(conn, protocol_, options_);
  ts.Track(c);
  {
    std::lock_guard lock(conns_mu_);
    conns_[c.get()] = c;
  }
  ReadBuffer in;
  Error read_err;
  bool clean_eof = false;
  auto req = mp_->Get();
  for (;;) {
    if (ts.Cancelled()) break;
    if (c->MustPause()) {
      c->EndBatch();
      co_await c->WaitResume();
      continue;
    }
    DecodeResult r = protocol_->TryDecode(in.Data(), *req, options_.maxMessageLength);
    if (r.status == DecodeStatus::kOk) {
      in.Consume(r.consumed);
      ts.Requests().Add();
      c->RequestStarted();
      c->BeginBatch();
      // The request's coroutine, on this shard; it runs here up to its first wait.
      asio::co_spawn(c->Executor(), serveRequest(ts, c, std::move(req)), asio::detached);
      req = mp_->Get();
      continue;
    }
    if (r.status == DecodeStatus::kError) {
      read_err = r.err;
      break;
    }
    // The answers of the requests started from this read leave now, in one write.
    c->EndBatch();
    auto space = in.Space(r.need);
    auto [err, n] = co_await conn->Read(asio::buffer(space.data(), space.size()));
    if (err) {
      read_err = protocol_->StreamError(in.Size(), err);
      clean_eof = read_err == ErrEOF();
      break;
    }
    in.Commit(n);
  }
  c->EndBatch();
  mp_->Put(std::move(req));
  if (read_err && !clean_eof) {
    if (read_err.Text().find("use of closed network connection") != std::string::npos) {
      Errorf("norvane.Server.serveTransport: connection {} is closed", conn->RemoteAddr());
    } else {
      Errorf("norvane.Server.serveTransport: failed to read request: {}", read_err.Text());
    }
  }
  // Responses of requests already running are written before the socket goes away.
  c->CloseWhenDrained();
  ts.Untrack(c.get());
  std::lock_guard lock(conns_mu_);
  conns_.erase(c.get());
}

asio::awaitable<void> Server::serveRequest(TransportServer& ts, std::shared_ptr<Conn> c, std::unique_ptr<Message> req) {
  auto resp = mp_->Clone(*req);
  resp->SetType(kTypeResponse);
  {
    Answer answer(*this, *c, *req, *resp);
    CallContext ctx;
    if (const auto& meta = req->GetMetaData(); meta && !meta->empty()) {
      ctx.deadline = DeadlineFromMeta(*meta, Clock::now());
    }
    HandleResult res;
    std::exception_ptr thrown;
    try {
      res = co_await req_handler_(ctx, *req, *resp, c->Tr());
    } catch (...) {
      // A filter that threw; the methods' own exceptions are answered by requestHandle.
      thrown = std::current_exception();
    }
    if (thrown) {
      answer.Fail(Error::SystemLevel(ThrownText(*req, thrown)));
    } else if (res.err) {
      answer.Fail(res.err);
    } else if (res.write) {
      answer.Send();
    }
    // Otherwise the answer's end answers, unless the caller asked for none.
  }
  mp_->Put(std::move(req));
  mp_->Put(std::move(resp));
  c->RequestFinished();
  ts.Requests().Done();
}

asio::awaitable<HandleResult> Server::requestHandle(const CallContext& ctx0, Message& req, Message& resp,
                                                    Transporter&) {
  if (req.GetType() == kTypeHeartbeat) {
    resp.SetType(kTypeHeartbeat);
    co_return HandleResult{true, {}};
  }
  std::shared_ptr<const Service> svc;
  {
    std::shared_lock lock(services_mu_);
    auto it = service_map_.find(req.GetService());
    if (it != service_map_.end()) svc = it->second;
  }
  if (!svc) co_return HandleResult{true, Error::SystemLevel("can not find service: " + req.GetService())};
  auto mit = svc->methods.find(req.GetMethod());
  if (mit == svc->methods.end()) {
    co_return HandleResult{true, Error::SystemLevel("can not find method: " + req.GetMethod())};
  }
  const MethodEntry& m = mit->second;
  auto reply = m.new_reply();
  auto arg = m.new_arg();
  if (codec_->Decode(req.data, arg.get())) {
    co_return HandleResult{true, Error::SystemLevel("can not decode request: " + req.GetService() + "." + req.GetMethod())};
  }
  const CallContext* ctx = &ctx0;
  CallContext with_meta;
  if (req.GetMetaData() && !req.GetMetaData()->empty()) {
    with_meta = ctx0;
    with_meta.meta = req.GetMetaData();
    ctx = &with_meta;
  }
  Error err;
  std::exception_ptr thrown;
  try {
    if (m.call_async) {
      err = co_await m.call_async(*ctx, *arg, reply.get());
    } else if (options_.inlineHandlers) {
      err = m.call(*ctx, *arg, reply.get());
    } else {
      // A synchronous method may block: it runs on the blocking pool, and the request comes
      // back to this shard with its result. (The lambda is named, and holds references only:
      // g++ 12 destroys a lambda made inside a co_await expression twice.)
      auto run = [&m, ctx, &arg, &reply] { return m.call(*ctx, *arg, reply.get()); };
      err = co_await shards::Offload(options_.Runtime().Blocking(), std::move(run));
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    Error e = Error::SystemLevel(ThrownText(req, thrown));
    if (req.MetaIsExist(kIgnoreReplyKey.name)) {
      // Nobody hears of it on the wire; the log does.
      Errorf("norvane.Server.requestHandle: {}", e.Text());
      co_return HandleResult{false, {}};
    }
    co_return HandleResult{true, e};
  }
  if (req.MetaIsExist(kIgnoreReplyKey.name)) co_return HandleResult{false, {}};
  if (err) co_return HandleResult{true, err};
  if (!m.is_dummy_reply) {
    if (Error e = codec_->Encode(reply.get(), resp.data); e) co_return HandleResult{true, e};
  }
  resp.SetStatus(kStatusOK);
  co_return HandleResult{true, {}};
}

void Server::writeErrorResponse(Conn& c, Message& resp, const Error& err) {
  if (err.IsSystemLevel()) {
    Errorf("norvane.Server.writeErrorResponse: server.requestHandle: {}", err.Text());
    resp.SetStatus(kStatusSystemError);
  } else {
    resp.SetStatus(kStatusUserError);
  }
  resp.SetError(err.Text());
  resp.data.clear();
  writeMessage(c, resp);
}

void Server::writeMessage(Conn& c, Message& resp) {
  if (Error e = c.Enqueue(resp); e) {
    Errorf("norvane.Server.writeMessage: failed to encode message for [{}] {} {}.{}: {}", resp.GetSeq(),
           resp.GetType(), resp.GetService(), resp.GetMethod(), e.Text());
  }
}

}  // namespace norvane
