#include "prop/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "prop/log.h"
#include "prop/opdata.h"

namespace prop {
namespace {

using detail::Errorf;
using detail::Warnf;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Error ErrnoError(int e) { return Error(std::strerror(e)); }

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Reads from the connection with a deadline for one decode. It counts the bytes it has
// handed out since the deadline was set, so the receive loop can tell a quiet line (time
// for a heartbeat) from a packet that stalled half-way (the stream is out of step).
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> d) {
    deadline_ = d;
    consumed_ = 0;
  }
  size_t Consumed() const { return consumed_; }

  Error ReadFull(uint8_t* p, size_t n) override {
    size_t got = 0;
    while (got < n) {
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        int ms = left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)) : 0;
        pollfd pfd{fd_, POLLIN, 0};
        int rc = poll(&pfd, 1, ms);
        if (rc < 0) {
          if (errno == EINTR) continue;
          return ErrnoError(errno);
        }
        if (rc == 0) return ErrReadTimeout();
      }
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r == 0) return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoError(errno);
      }
      got += static_cast<size_t>(r);
      consumed_ += static_cast<size_t>(r);
    }
    return {};
  }

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  size_t consumed_ = 0;
};

}  // namespace

std::shared_ptr<Socket> Socket::NewSocket(int fd, Config& config) {
  if (config.MaxConcurrentRequests <= 0) config.MaxConcurrentRequests = kDefaultMaxConcurrentRequests;
  return std::shared_ptr<Socket>(new Socket(fd, config));
}

Socket::Socket(int fd, Config& config)
    : fd_(fd),
      remote_(PeerAddr(fd)),
      capacity_(static_cast<size_t>(config.MaxConcurrentRequests)),
      send_timeout_(config.RequestTimeout > 0 ? config.RequestTimeout : kDefaultRequestTimeout) {
  hb_.interval = config.Heartbeat;
  hb_.startTime = NowMs();
  hb_msg_ = NewMessage(MsgIDHeartbeat);
  handlerMap_[MsgIDHeartbeat] = [](Socket& s, Message& m) { return s.onHeartbeat(m); };
}

Socket::~Socket() {
  for (Queued& q : sending_) bpWrite().Put(std::move(q.data));
  ::close(fd_);
}

void Socket::SetHandler(uint16_t id, Handler h) { handlerMap_[id] = std::move(h); }

void Socket::Run() {
  auto self = shared_from_this();
  std::thread([self] { self->sendLoop(); }).detach();
  std::thread([self] { self->recvLoop(); }).detach();
}

// The states of a queued packet. They change under the socket's lock.
class SendTicket {
 public:
  enum class State : uint8_t {
    Queued,   // waiting in the queue; its sender may still take it back
    Taken,    // in a writer's batch, not on the wire yet
    Started,  // at least one byte of it left
    Dropped,  // it never left: taken back, or the line failed before it
  };
  State state = State::Queued;
};

Error Socket::Send(Message& msg, std::chrono::steady_clock::time_point deadline, Ticket* ticket) {
  return send(msg, deadline, ticket, true);
}

Error Socket::send(Message& msg, std::chrono::steady_clock::time_point deadline, Ticket* ticket, bool write_here) {
  Bytes buf = bpWrite().Get(0);
  Encode(msg, buf);
  auto t = std::make_shared<SendTicket>();
  std::unique_lock lock(mu_);
  auto stopped = [&] { return recv_done_ || send_done_ || closed_; };
  const bool room = cv_not_full_.wait_until(lock, deadline, [&] { return sending_.size() < capacity_ || stopped(); });
  if (!room || stopped()) {
    lock.unlock();
    bpWrite().Put(std::move(buf));
    return room ? ErrClientClosed() : ErrTimeout();
  }
  sending_.push_back(Queued{std::move(buf), deadline, t});
  if (ticket) *ticket = t;
  // When nobody is writing, the caller writes the queue itself: handing every packet to
  // the send loop would cost a thread wake-up per request. It writes one batch (its own
  // packet is in it) and leaves whatever came in meanwhile to the send loop.
  if (write_here && !writing_) {
    drain(lock, true);
  } else {
    cv_not_empty_.notify_one();
  }
  return {};
}

bool Socket::Withdraw(const Ticket& ticket) {
  if (!ticket) return false;
  std::unique_lock lock(mu_);
  if (ticket->state == SendTicket::State::Queued) {
    auto it = std::find_if(sending_.begin(), sending_.end(), [&](const Queued& q) { return q.ticket == ticket; });
    if (it != sending_.end()) {
      bpWrite().Put(std::move(it->data));
      sending_.erase(it);
      cv_not_full_.notify_all();
    }
    ticket->state = SendTicket::State::Dropped;
    return false;
  }
  cv_settled_.wait(lock, [&] { return ticket->state != SendTicket::State::Taken; });
  return ticket->state == SendTicket::State::Started;
}

namespace {

// Waits until the descriptor takes more bytes, at most until `until`.
Error WaitWritable(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    int ms = left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)) : 0;
    pollfd pfd{fd, POLLOUT, 0};
    int rc = poll(&pfd, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return ErrnoError(errno);
    if (rc == 0) return Error("i/o timeout");
    return {};  // writable, or an error the next write reports
  }
}

}  // namespace

// Writes queued packets until the queue is empty (or, with `one_batch`, one batch of them);
// one writer at a time (writing_). Called with `lock` held; returns with it held.
void Socket::drain(std::unique_lock<std::mutex>& lock, bool one_batch) {
  writing_ = true;
  std::vector<Queued> batch;
  std::vector<iovec> iov;
  while (!sending_.empty() && !send_done_) {
    // Everything queued goes out in one write: under load many small packets share a
    // system call instead of paying one each.
    while (!sending_.empty() && batch.size() < IOV_MAX) {
      batch.push_back(std::move(sending_.front()));
      sending_.pop_front();
      batch.back().ticket->state = SendTicket::State::Taken;
    }
    cv_not_full_.notify_all();
    lock.unlock();
    iov.clear();
    for (Queued& q : batch) iov.push_back({q.data.data(), q.data.size()});
    size_t first = 0;    // the first packet not fully written
    size_t touched = 0;  // packets [0, touched) have had bytes written
    size_t marked = 0;   // packets [0, marked) are marked Started
    // With the lock held: the packets that began to leave are the server's now.
    auto mark_started = [&] {
      for (; marked < touched; ++marked) batch[marked].ticket->state = SendTicket::State::Started;
      cv_settled_.notify_all();
    };
    Error err;
    while (first < iov.size()) {
      msghdr mh{};
      mh.msg_iov = iov.data() + first;
      mh.msg_iovlen = iov.size() - first;
      ssize_t n = ::sendmsg(fd_, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          err = ErrnoError(errno);
          break;
        }
        // The line is full: the peer is not reading. Wait for room, but no longer than the
        // earliest deadline among the packets still to go; past it the server is taken for
        // wedged and the line is dropped.
        if (touched > marked) {
          lock.lock();
          mark_started();
          lock.unlock();
        }
        auto until = batch[first].deadline;
        for (size_t i = first + 1; i < batch.size(); ++i) until = std::min(until, batch[i].deadline);
        if ((err = WaitWritable(fd_, until))) break;
        continue;
      }
      size_t left = static_cast<size_t>(n);
      while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      touched = std::max(touched, first);
      if (first < iov.size() && left > 0) {
        iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
        touched = std::max(touched, first + 1);
      }
    }
    for (Queued& q : batch) bpWrite().Put(std::move(q.data));
    lock.lock();
    mark_started();
    if (err) {
      for (size_t i = marked; i < batch.size(); ++i) batch[i].ticket->state = SendTicket::State::Dropped;
      cv_settled_.notify_all();
      Errorf("failed to send data: {}", err.Text());
      send_done_ = true;
      cv_not_full_.notify_all();
      cv_not_empty_.notify_all();
      // The line is broken both ways; waking the reader ends it and starts reconnection.
      ::shutdown(fd_, SHUT_RDWR);
    }
    batch.clear();
    if (one_batch) break;
  }
  writing_ = false;
  // Packets queued during the last write while this thread held the pen.
  if (!sending_.empty()) cv_not_empty_.notify_one();
}

void Socket::sendLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_not_empty_.wait(lock, [&] { return (!sending_.empty() && !writing_) || recv_done_ || send_done_; });
    if (recv_done_ || send_done_) break;
    drain(lock, false);
  }
  send_done_ = true;
  cv_not_full_.notify_all();
}

void Socket::recvLoop() {
  FdReader reader(fd_);
  Decoder decoder;
  while (!closed_) {
    if (hb_.interval > 0) {
      reader.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(hb_.interval));
    } else {
      reader.SetDeadline(std::nullopt);
    }
    std::optional<Message> msg;
    if (Error err = decoder.Decode(reader, msg)) {
      bool send_ended;
      {
        std::lock_guard lock(mu_);
        send_ended = send_done_;
      }
      if (send_ended || closed_) break;
      if (err.Is(ErrReadTimeout()) && reader.Consumed() == 0) {
        heartbeat();
        continue;
      }
      if (err.Is(ErrEOF())) {
        Warnf("{} closed, remote addr {}", name, remote_);
      } else {
        Errorf("{}", err.Text());
      }
      break;
    }
    if (!msg) continue;
    doHandler(*msg);
  }
  {
    std::lock_guard lock(mu_);
    recv_done_ = true;
    cv_not_empty_.notify_all();
    cv_not_full_.notify_all();
  }
  Close();
}

// Handlers only match a reply or note a heartbeat answer and never block, so they run on
// the receive loop itself rather than on a thread per message.
void Socket::doHandler(Message& msg) {
  auto it = handlerMap_.find(msg.Header.MessageID);
  if (it == handlerMap_.end()) return;
  try {
    if (Error err = it->second(*this, msg)) Errorf("[{}] {}", msg.Header.MessageID, err.Text());
  } catch (const std::exception& e) {
    Errorf("[{}] handler error: {}", msg.Header.MessageID, e.what());
  } catch (...) {
    Errorf("[{}] handler error: unknown", msg.Header.MessageID);
  }
}

void Socket::heartbeat() {
  if (hb_.sent.exchange(true)) return;
  int64_t now = NowMs();
  int64_t elapsed = now - hb_.startTime.load();
  if (elapsed > 4'000'000'000LL) {
    // The elapsed value travels in 32 bits: start counting afresh long before it wraps.
    hb_.startTime = now;
    elapsed = NowMs() - now;
  }
  hb_.ts = static_cast<uint32_t>(elapsed);
  Error err;
  {
    std::lock_guard lock(hb_mu_);
    hb_msg_.Header.Flag &= static_cast<uint8_t>(~FlagPacked);
    hb_msg_.Body.clear();
    AppendHeartbeat(hb_.ts, hb_.delay, hb_msg_.Body);
    // Handed to the send loop, bounded like a request: the receive loop never waits on a
    // full line, and a server that stopped reading is dropped once the heartbeat's time-out
    // passes with the heartbeat still unwritten.
    err = send(hb_msg_, std::chrono::steady_clock::now() + send_timeout_, nullptr, false);
  }
  if (err) {
    hb_.sent = false;
    Errorf("send heartbeat error: {}", err.Text());
  }
}

Error Socket::onHeartbeat(Message& msg) {
  uint8_t b[4] = {};
  std::memcpy(b, msg.Body.data(), std::min<size_t>(4, msg.Body.size()));
  uint32_t echoed = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  hb_.delay = static_cast<uint32_t>((NowMs() - hb_.startTime.load()) - echoed);
  hb_.sent = false;
  return {};
}

void Socket::Close(int nargs) {
  if (closed_.exchange(true)) return;
  if (closeFunc_) closeFunc_(nargs);
  {
    std::lock_guard lock(mu_);
    recv_done_ = true;
    cv_not_empty_.notify_all();
    cv_not_full_.notify_all();
  }
  // Wakes both loops; the descriptor itself is closed when the last loop lets go of us.
  ::shutdown(fd_, SHUT_RDWR);
}

Error SetConn(int fd, const Config& config) {
  int rbuf = config.TcpReadBufSize > 0 ? config.TcpReadBufSize : kDefaultTcpBufSize;
  int wbuf = config.TcpWriteBufSize > 0 ? config.TcpWriteBufSize : kDefaultTcpBufSize;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rbuf, sizeof rbuf) != 0) return ErrnoError(errno);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wbuf, sizeof wbuf) != 0) return ErrnoError(errno);
  int one = 1;
  // Requests are small and answered one by one: never hold one back for a fuller segment.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  return {};
}

std::pair<int, Error> Dial(const Config& config) {
  const std::string& addr = config.Addr;
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (port.empty()) return {-1, Error::Wrap("failed to resolve center address", Error("missing port in address"))};
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return {-1, Error::Wrap("failed to resolve center address", Error(gai_strerror(rc)))};
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  char hostbuf[NI_MAXHOST] = {}, portbuf[NI_MAXSERV] = {};
  getnameinfo(res->ai_addr, res->ai_addrlen, hostbuf, sizeof hostbuf, portbuf, sizeof portbuf,
              NI_NUMERICHOST | NI_NUMERICSERV);
  const std::string resolved = std::string(hostbuf) + ":" + portbuf;
  auto dial_error = [&](const Error& cause) { return Error::Wrap("failed to dial addr: " + resolved, cause); };

  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, dial_error(ErrnoError(errno))};
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      Error e = ErrnoError(errno);
      ::close(fd);
      return {-1, dial_error(e)};
    }
    pollfd pfd{fd, POLLOUT, 0};
    int rc;
    do {
      rc = poll(&pfd, 1, 5000);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      ::close(fd);
      return {-1, dial_error(Error("i/o timeout"))};
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (rc < 0 || soerr != 0) {
      Error e = ErrnoError(rc < 0 ? errno : soerr);
      ::close(fd);
      return {-1, dial_error(e)};
    }
  }
  // The receive loop blocks on the descriptor, its deadline kept with poll; writes never
  // block (MSG_DONTWAIT) and wait for room with poll up to their packets' deadlines.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (Error err = SetConn(fd, config)) {
    ::close(fd);
    return {-1, Error::Wrap("failed to set conn params", err)};
  }
  return {fd, {}};
}

}  // namespace prop
