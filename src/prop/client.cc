#include "prop/client.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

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
}  // namespace

// The one-slot queue a request waits on. A result is delivered at most once; a request
// that stopped waiting never sees a late one.
struct Client::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result> result;

  void Deliver(Result r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_one();
  }
};

Client::Client(const Config& config)
    : config_(config), timeout_(std::chrono::seconds(config.RequestTimeout)) {}

Client::~Client() {
  stopped_ = true;
  std::shared_ptr<Socket> s;
  {
    std::unique_lock lock(mu_);
    s = std::move(socket_);
  }
  if (s) s->Close(1);
}

std::shared_ptr<Client> Client::New(Config& config) {
  if (config.RequestTimeout <= 0) config.RequestTimeout = kDefaultRequestTimeout;
  if (config.RetryConnInterval <= 0) config.RetryConnInterval = kDefaultRetryConnInterval;
  if (config.Heartbeat <= 0) config.Heartbeat = kDefaultHeartbeat;
  if (config.MaxConcurrentRequests <= 0) config.MaxConcurrentRequests = kDefaultMaxConcurrentRequests;
  return std::shared_ptr<Client>(new Client(config));
}

std::pair<std::shared_ptr<Client>, Error> Client::NewClient(Config& config) {
  auto c = New(config);
  auto [fd, err] = Dial(config);
  if (err) return {nullptr, err};
  c->adopt(fd);
  return {c, {}};
}

Error Client::Connect() {
  auto [fd, err] = Dial(config_);
  if (!err) {
    adopt(fd);
    return {};
  }
  // Calls fail at once (closed_) while a thread of its own keeps dialling; it holds the client
  // until it connects or Close stops it.
  std::thread([self = shared_from_this()] { self->Reconn(); }).detach();
  return err;
}

bool Client::adopt(int fd) {
  Config cfg = config_;
  auto s = Socket::NewSocket(fd, cfg);
  install(s);
  {
    std::unique_lock lock(mu_);
    if (stopped_) {
      lock.unlock();
      s->Close(1);
      return false;
    }
    socket_ = s;
    closed_ = false;
  }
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

Result Client::Action(const std::string& opType, uint32_t userID, const Props& data, uint8_t options,
                      const std::vector<std::string>& ext) {
  if (closed_) return ClosedResult();
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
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
    return Result{-1, err, {}, Delivery::NotSent};
  }
  Result r = Send(req.RequestID, msg, deadline);
  bpWrite().Put(std::move(msg.Body));
  return r;
}

Result Client::Send(const std::string& requestID, Message& msg, std::chrono::steady_clock::time_point deadline) {
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(pending_mu_);
    pending_[requestID] = w;
  }
  auto forget = [&] {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(requestID);
    if (it != pending_.end() && it->second == w) pending_.erase(it);
  };
  std::shared_ptr<Socket> s;
  {
    std::shared_lock lock(mu_);
    s = socket_;
  }
  Ticket ticket;
  if (Error err = s ? s->Send(msg, deadline, &ticket) : ErrClientClosed()) {
    forget();
    return Result{-1, err, {}, Delivery::NotSent};
  }
  std::unique_lock lock(w->mu);
  if (!w->cv.wait_until(lock, deadline, [&] { return w->result.has_value(); })) {
    lock.unlock();
    forget();
    // The reply may have slipped in between the wait and the removal; it is ours then.
    lock.lock();
    if (!w->result) {
      w->result = TimeoutResult();  // closes the slot: nothing is delivered after this
      lock.unlock();
      // A packet still queued is taken back and never leaves: the server did not see it.
      return TimeoutResult(s->Withdraw(ticket) ? Delivery::Unknown : Delivery::NotSent);
    }
  }
  Result r = std::move(*w->result);
  lock.unlock();
  if (r.Delivered != Delivery::Answered) {
    // The line was lost (or the client closed) while this request waited: whether the server
    // may have it depends on whether any of its bytes left.
    r.Delivered = s->Withdraw(ticket) ? Delivery::Unknown : Delivery::NotSent;
  }
  return r;
}

Error Client::Recv(Socket& s, Message& msg) {
  OpDataReply reply;
  if (Error err = ParseOpDataReply(msg.Body, reply)) {
    // Whatever sent this is not answering our requests; start over on a fresh line.
    Errorf("[{}] {}", MsgIDOpDataReply, err.Text());
    s.Close();
    return {};
  }
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(reply.RequestID);
    if (it == pending_.end()) return {};  // timed out, or not ours
    w = std::move(it->second);
    pending_.erase(it);
  }
  Result r;
  r.Code = reply.Code;
  r.Err = CodeError(reply.Code);
  for (const auto& [id, value] : reply.Entries) r.Data[id] = value;
  w->Deliver(std::move(r));
  return {};
}

void Client::failPending() {
  std::unordered_map<std::string, std::shared_ptr<Waiter>> pending;
  {
    std::lock_guard lock(pending_mu_);
    pending.swap(pending_);
  }
  for (auto& [id, w] : pending) w->Deliver(ClosedResult());
}

void Client::Reconn() {
  Infof("reconnection...");
  failPending();
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(config_.RetryConnInterval));
  auto pause = std::min<std::chrono::milliseconds>(kFirstRetry, most);
  for (;;) {
    {
      std::unique_lock lock(retry_mu_);
      if (retry_cv_.wait_for(lock, pause, [&] { return stopped_.load(); })) return;
    }
    pause = std::min(pause * 2, most);
    auto [fd, err] = Dial(config_);
    if (err) {
      Errorf("failed to reconn server: {}", err.Text());
      continue;
    }
    if (adopt(fd)) Infof("reconnection successfully");
    return;
  }
}

void Client::Close() {
  stopped_ = true;
  closed_ = true;
  {
    std::lock_guard lock(retry_mu_);
  }
  retry_cv_.notify_all();
  std::shared_ptr<Socket> s;
  {
    std::shared_lock lock(mu_);
    s = socket_;
  }
  if (s) s->Close(1);
  failPending();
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
