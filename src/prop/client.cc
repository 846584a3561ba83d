#include "prop/client.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "prop/log.h"

namespace prop {

using detail::Errorf;
using detail::Infof;

Result ClosedResult(Delivery delivered) { return Result{-1, ErrClientClosed(), {}, delivered}; }
Result TimeoutResult(Delivery delivered) { return Result{-1, ErrTimeout(), {}, delivered}; }

namespace {
// The first redial follows a loss (or a failed first dial) quickly, so a restarted server is
// back within a fraction of a second; the pause then doubles up to RetryConnInterval.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A coroutine function rather than a capturing lambda handed to shards::Offload: g++ 12
// destroys such a lambda's captures twice.
asio::awaitable<std::pair<int, Error>> DialOn(Config cfg) { co_return Dial(cfg); }

Bytes EncodePacket(Message& msg) {
  Bytes out = bpWrite().Get(0);
  Encode(msg, out);
  return out;
}
}  // namespace

// The slot a request waits on, on the home shard. A result is delivered at most once; a
// request that stopped waiting is no longer in the table, so it never sees a late one.
struct Client::Waiter {
  Waiter(const asio::any_io_executor& ex, Clock::time_point deadline) : timer(ex, deadline) {}
  asio::steady_timer timer;  // expires at the request's deadline; cancelled by a delivery
  std::optional<Result> result;

  void Deliver(Result r) {
    if (result) return;
    result = std::move(r);
    timer.cancel();
  }
};

Client::Client(const Config& config, shards::Runtime& rt)
    : config_(config),
      timeout_(std::chrono::seconds(config.RequestTimeout)),
      home_(&rt.Next()),
      blocking_(&rt.Blocking()) {}

Client::~Client() {
  // Nothing of the home shard holds the client any more (its coroutines keep it alive), so
  // the socket is ours to close.
  stopped_ = true;
  if (socket_) socket_->Close(1);
}

std::shared_ptr<Client> Client::New(Config& config, shards::Runtime& rt) {
  if (config.RequestTimeout <= 0) config.RequestTimeout = kDefaultRequestTimeout;
  if (config.RetryConnInterval <= 0) config.RetryConnInterval = kDefaultRetryConnInterval;
  if (config.Heartbeat <= 0) config.Heartbeat = kDefaultHeartbeat;
  if (config.MaxConcurrentRequests <= 0) config.MaxConcurrentRequests = kDefaultMaxConcurrentRequests;
  return std::shared_ptr<Client>(new Client(config, rt));
}

std::pair<std::shared_ptr<Client>, Error> Client::NewClient(Config& config, shards::Runtime& rt) {
  auto c = New(config, rt);
  auto [fd, err] = Dial(config);
  if (err) return {nullptr, err};
  c->adoptFromOutside(fd);
  return {c, {}};
}

Error Client::Connect() {
  auto [fd, err] = Dial(config_);
  if (!err) {
    adoptFromOutside(fd);
    return {};
  }
  // Calls fail at once (closed_) while the home shard keeps dialling; the redial holds the
  // client until it connects or Close stops it.
  Reconn();
  return err;
}

bool Client::adoptFromOutside(int fd) {
  if (home_->IsCurrent()) return adopt(fd);
  // Waits so that the caller's next request finds the connection in place.
  return asio::post(home_->Executor(), asio::use_future([self = shared_from_this(), fd] { return self->adopt(fd); }))
      .get();
}

bool Client::adopt(int fd) {
  Config cfg = config_;
  auto s = Socket::NewSocket(home_->Executor(), fd, cfg);
  install(s);
  if (stopped_) {
    s->Close(1);
    return false;
  }
  socket_ = s;
  closed_ = false;
  s->Run();
  return true;
}

void Client::install(const std::shared_ptr<Socket>& s) {
  std::weak_ptr<Client> weak = weak_from_this();
  // One argument to Close means "close for good"; anything else is a lost line.
  s->SetCloseFunc([weak](int nargs) {
    if (nargs == 1) return;
    if (auto c = weak.lock()) {
      c->closed_ = true;
      c->Reconn();
    }
  });
  s->SetHandler(MsgIDOpDataReply, [weak](Socket& sock, Message& m) -> Error {
    if (auto c = weak.lock()) return c->Recv(sock, m);
    return {};
  });
}

Client::Prepared Client::prepareAction(const std::string& opType, uint32_t userID, const Props& data, uint8_t options,
                                       const std::vector<std::string>& ext) {
  Prepared p;
  if (closed_) {
    p.done = ClosedResult();
    return p;
  }
  p.deadline = Clock::now() + timeout_;
  OpDataRequest req;
  req.UserID = userID;
  req.Ext = ext;
  req.OpType = opType;
  req.RequestID = NewRequestID();
  req.Options = options;
  req.Data = data;
  Message msg = NewMessage(MsgIDOpData);
  msg.Body = bpWrite().Get(0);
  if (Error err = AppendOpDataRequest(req, msg.Body)) {
    bpWrite().Put(std::move(msg.Body));
    p.done = Result{-1, err, {}, Delivery::NotSent};
    return p;
  }
  p.requestID = std::move(req.RequestID);
  p.packet = EncodePacket(msg);
  bpWrite().Put(std::move(msg.Body));
  return p;
}

Client::Prepared Client::prepareSend(const std::string& requestID, Message& msg, Clock::time_point deadline) {
  Prepared p;
  p.requestID = requestID;
  p.deadline = deadline;
  p.packet = EncodePacket(msg);
  return p;
}

asio::awaitable<Result> Client::ActionAsync(const std::string& opType, uint32_t userID, const Props& data,
                                            uint8_t options, const std::vector<std::string>& ext) {
  return await(shared_from_this(), prepareAction(opType, userID, data, options, ext));
}

Result Client::Action(const std::string& opType, uint32_t userID, const Props& data, uint8_t options,
                      const std::vector<std::string>& ext) {
  shards::MayBlock("prop::Client::Action");
  return wait(prepareAction(opType, userID, data, options, ext));
}

asio::awaitable<Result> Client::SendAsync(const std::string& requestID, Message& msg, Clock::time_point deadline) {
  return await(shared_from_this(), prepareSend(requestID, msg, deadline));
}

Result Client::Send(const std::string& requestID, Message& msg, Clock::time_point deadline) {
  shards::MayBlock("prop::Client::Send");
  return wait(prepareSend(requestID, msg, deadline));
}

asio::awaitable<Result> Client::await(std::shared_ptr<Client> self, Prepared p) {
  if (p.done) co_return std::move(*p.done);
  auto home = self->home_->Executor();
  co_return co_await asio::co_spawn(home, exchange(std::move(self), std::move(p)), asio::use_awaitable);
}

Result Client::wait(Prepared p) {
  if (p.done) return std::move(*p.done);
  if (home_->IsCurrent()) {
    // Waiting here would stop the very thread that has to deliver the answer. The test build
    // has already aborted on MayBlock; a release build refuses rather than hang for ever.
    bpWrite().Put(std::move(p.packet));
    return Result{-1, Error("blocking prop call on the connection's own shard"), {}, Delivery::NotSent};
  }
  return asio::co_spawn(home_->Executor(), exchange(shared_from_this(), std::move(p)), asio::use_future).get();
}

void Client::forget(const std::string& requestID, const std::shared_ptr<Waiter>& w) {
  auto it = pending_.find(requestID);
  if (it != pending_.end() && it->second == w) pending_.erase(it);
}

asio::awaitable<Result> Client::exchange(std::shared_ptr<Client> self, Prepared p) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  Client& c = *self;
  std::shared_ptr<Socket> s = c.socket_;
  if (!s || c.closed_) {
    bpWrite().Put(std::move(p.packet));
    co_return ClosedResult(Delivery::NotSent);
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex, p.deadline);
  c.pending_[p.requestID] = w;  // replaces any entry under the same id
  Ticket ticket;
  Error err = co_await s->Send(std::move(p.packet), p.deadline, &ticket);
  if (err) {
    c.forget(p.requestID, w);
    co_return Result{-1, err, {}, Delivery::NotSent};
  }
  while (!w->result && Clock::now() < p.deadline) co_await w->timer.async_wait(kNoThrow);
  c.forget(p.requestID, w);
  if (!w->result) {
    // A packet still queued is taken back and never leaves: the server did not see it.
    co_return TimeoutResult(s->Withdraw(ticket) ? Delivery::Unknown : Delivery::NotSent);
  }
  Result r = std::move(*w->result);
  if (r.Delivered != Delivery::Answered) {
    // The line was lost (or the client closed) while this request waited: whether the server
    // may have it depends on whether any of its bytes left.
    r.Delivered = s->Withdraw(ticket) ? Delivery::Unknown : Delivery::NotSent;
  }
  co_return r;
}

Error Client::Recv(Socket& s, Message& msg) {
  OpDataReply reply;
  if (Error err = ParseOpDataReply(msg.Body, reply)) {
    // Whatever sent this is not answering our requests; start over on a fresh line.
    Errorf("[{}] {}", MsgIDOpDataReply, err.Text());
    s.Close();
    return {};
  }
  auto it = pending_.find(reply.RequestID);
  if (it == pending_.end()) return {};  // timed out, or not ours
  std::shared_ptr<Waiter> w = std::move(it->second);
  pending_.erase(it);
  Result r;
  r.Code = reply.Code;
  r.Err = CodeError(reply.Code);
  for (const auto& [id, value] : reply.Entries) r.Data[id] = value;
  w->Deliver(std::move(r));
  return {};
}

void Client::failPending() {
  std::unordered_map<std::string, std::shared_ptr<Waiter>> pending;
  pending.swap(pending_);
  for (auto& [id, w] : pending) w->Deliver(ClosedResult());
}

void Client::Reconn() {
  asio::dispatch(home_->Executor(), [self = shared_from_this()] {
    if (self->redialling_) return;
    self->redialling_ = true;
    asio::co_spawn(self->home_->Executor(), redial(self), [self](std::exception_ptr e) {
      if (!e) return;
      // Out of memory, say: the next lost line tries again.
      self->retry_timer_ = nullptr;
      self->redialling_ = false;
      Errorf("failed to reconn server: the redial stopped");
    });
  });
}

asio::awaitable<void> Client::redial(std::shared_ptr<Client> self) {
  Client& c = *self;
  Infof("reconnection...");
  c.failPending();
  const auto most =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(c.config_.RetryConnInterval));
  auto pause = std::min<std::chrono::milliseconds>(kFirstRetry, most);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  c.retry_timer_ = &timer;
  for (;;) {
    if (!c.stopped_) {
      timer.expires_after(pause);
      co_await timer.async_wait(kNoThrow);
    }
    if (c.stopped_) break;
    pause = std::min(pause * 2, most);
    // A dial blocks for up to its 5-second time-out: it waits on the blocking pool, never on
    // the shard.
    std::pair<int, Error> dialled = co_await asio::co_spawn(*c.blocking_, DialOn(c.config_), asio::use_awaitable);
    auto& [fd, err] = dialled;
    if (err) {
      Errorf("failed to reconn server: {}", err.Text());
      continue;
    }
    if (c.adopt(fd)) Infof("reconnection successfully");
    break;
  }
  c.retry_timer_ = nullptr;
  c.redialling_ = false;
}

void Client::Close() {
  stopped_ = true;
  closed_ = true;
  asio::dispatch(home_->Executor(), [self = shared_from_this()] {
    if (self->retry_timer_) self->retry_timer_->cancel();
    if (auto s = self->socket_) s->Close(1);
    self->failPending();
  });
}

namespace {
std::mutex g_init_mu;
std::shared_ptr<Client> g_default;
}  // namespace

Error InitClient(Config config) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(g_init_mu);
    if (g_default) return {};
    c = Client::New(config);
    g_default = c;
  }
  return c->Connect();
}

std::shared_ptr<Client> DefaultClient() {
  std::lock_guard lock(g_init_mu);
  return g_default;
}

}  // namespace prop
