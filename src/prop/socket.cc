#include "prop/socket.h"

#include <arpa/inet.h>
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
#include <exception>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "prop/log.h"
#include "prop/opdata.h"
#include "shards/runtime.h"

namespace prop {
namespace {

using detail::Errorf;
using detail::Warnf;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// One packet is at most 65535 bytes (its length travels in 16 bits): it always fits.
constexpr size_t kReadBuffer = 64 * 1024;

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

int Family(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_INET;
  return ss.ss_family;
}

// The bytes received so far, then the end of the stream in the way it ended: a read time-out,
// the peer's close, a socket error. Decoding through it meets the error a reader blocked on
// the socket would have met there, so the lines logged for a lost or stalled connection read
// as they always have.
class EndedReader : public Reader {
 public:
  EndedReader(std::span<const uint8_t> data, Error end, bool eof) : data_(data), end_(std::move(end)), eof_(eof) {}
  Error ReadFull(uint8_t* p, size_t n) override {
    const size_t have = std::min(n, data_.size() - pos_);
    if (have) std::memcpy(p, data_.data() + pos_, have);
    pos_ += have;
    if (have == n) return {};
    if (eof_) return have == 0 ? ErrEOF() : ErrUnexpectedEOF();
    return end_;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  Error end_;
  bool eof_;
};

}  // namespace

// The states of a queued packet. They change on the socket's shard.
class SendTicket {
 public:
  enum class State : uint8_t {
    Queued,   // waiting in the queue; its sender may still take it back
    Started,  // at least one byte of it left
    Dropped,  // it never left: taken back by its sender
  };
  State state = State::Queued;
};

std::shared_ptr<Socket> Socket::NewSocket(Executor ex, int fd, Config& config) {
  if (config.MaxConcurrentRequests <= 0) config.MaxConcurrentRequests = kDefaultMaxConcurrentRequests;
  return std::shared_ptr<Socket>(new Socket(ex, fd, config));
}

Socket::Socket(Executor ex, int fd, Config& config)
    : ex_(ex),
      sock_(ex),
      remote_(PeerAddr(fd)),
      capacity_(static_cast<size_t>(config.MaxConcurrentRequests)),
      send_timeout_(config.RequestTimeout > 0 ? config.RequestTimeout : kDefaultRequestTimeout),
      wake_writer_(ex),
      watchdog_(ex) {
  hb_.interval = config.Heartbeat;
  hb_.startTime = NowMs();
  hb_msg_ = NewMessage(MsgIDHeartbeat);
  handlerMap_[MsgIDHeartbeat] = [](Socket& s, Message& m) { return s.onHeartbeat(m); };
  boost::system::error_code ec;
  sock_.assign(Family(fd) == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    // The reader then meets a closed socket and ends, which dials afresh.
    Errorf("failed to adopt the connection: {}", ec.message());
    ::close(fd);
  }
}

Socket::~Socket() {
  for (Queued& q : sending_) bpWrite().Put(std::move(q.data));
}

void Socket::SetHandler(uint16_t id, Handler h) { handlerMap_[id] = std::move(h); }

void Socket::Run() {
  auto self = shared_from_this();
  if (hb_.interval > 0) message_deadline_ = Clock::now() + std::chrono::seconds(hb_.interval);
  // A loop that ends by an exception (no memory) leaves the connection half-served: close it,
  // which dials afresh.
  auto ended = [self](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      Errorf("connection loop failed: {}", x.what());
    } catch (...) {
      Errorf("connection loop failed");
    }
    self->Close();
  };
  asio::co_spawn(ex_, writeLoop(self), ended);
  asio::co_spawn(ex_, readLoop(self), ended);
  asio::co_spawn(ex_, watchLoop(self), ended);
}

asio::awaitable<Error> Socket::Send(Bytes packet, Clock::time_point deadline, Ticket* ticket) {
  while (!stopped() && sending_.size() >= capacity_ && Clock::now() < deadline) {
    auto room = std::make_shared<asio::steady_timer>(ex_, deadline);
    room_waiters_.push_back(room);
    co_await room->async_wait(kNoThrow);
    std::erase(room_waiters_, room);
  }
  if (stopped() || sending_.size() >= capacity_) {
    bpWrite().Put(std::move(packet));
    co_return stopped() ? ErrClientClosed() : ErrTimeout();
  }
  auto t = std::make_shared<SendTicket>();
  sending_.push_back(Queued{std::move(packet), deadline, t});
  if (ticket) *ticket = t;
  // The writer runs after the coroutines already queued on the shard: what they send in this
  // turn of the loop leaves with this packet, in one write.
  if (writer_idle_) {
    writer_idle_ = false;
    wake_writer_.cancel();
  }
  co_return Error{};
}

bool Socket::Withdraw(const Ticket& ticket) {
  if (!ticket) return false;
  if (ticket->state == SendTicket::State::Queued) {
    auto it = std::find_if(sending_.begin(), sending_.end(), [&](const Queued& q) { return q.ticket == ticket; });
    if (it != sending_.end()) {
      bpWrite().Put(std::move(it->data));
      sending_.erase(it);
      wakeRoom();
    }
    ticket->state = SendTicket::State::Dropped;
    return false;
  }
  return ticket->state == SendTicket::State::Started;
}

void Socket::wakeRoom() {
  for (auto& t : room_waiters_) t->cancel();
}

// `n` more bytes left from the head of the queue.
void Socket::consume(size_t n) {
  bool freed = false;
  while (n > 0 && !sending_.empty()) {
    Queued& q = sending_.front();
    q.ticket->state = SendTicket::State::Started;  // the server's now
    const size_t left = q.data.size() - head_written_;
    if (n < left) {
      head_written_ += n;
      break;
    }
    n -= left;
    bpWrite().Put(std::move(q.data));
    sending_.pop_front();
    head_written_ = 0;
    freed = true;
  }
  if (freed) wakeRoom();
}

asio::awaitable<void> Socket::writeLoop(std::shared_ptr<Socket> self) {
  using namespace asio::experimental::awaitable_operators;
  Socket& s = *self;
  std::vector<iovec> iov;
  Error err;
  while (!s.stopped()) {
    if (s.sending_.empty()) {
      s.writer_idle_ = true;
      s.wake_writer_.expires_at(Clock::time_point::max());
      co_await s.wake_writer_.async_wait(kNoThrow);
      s.writer_idle_ = false;
      continue;
    }
    // Everything queued goes out in one write: under load many small packets share a system
    // call instead of paying one each.
    iov.clear();
    Clock::time_point until = Clock::time_point::max();
    for (auto it = s.sending_.begin(); it != s.sending_.end() && iov.size() < IOV_MAX; ++it) {
      const size_t skip = iov.empty() ? s.head_written_ : 0;
      iov.push_back({it->data.data() + skip, it->data.size() - skip});
      until = std::min(until, it->deadline);
    }
    msghdr mh{};
    mh.msg_iov = iov.data();
    mh.msg_iovlen = iov.size();
    const ssize_t n = ::sendmsg(s.sock_.native_handle(), &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      s.consume(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err = ErrnoError(errno);
      break;
    }
    // The line is full: the peer is not reading. Wait for room, but no longer than the
    // earliest deadline among the packets still to go; past it the server is taken for wedged
    // and the line is dropped.
    asio::steady_timer timer(s.ex_, until);
    auto woke = co_await (s.sock_.async_wait(asio::ip::tcp::socket::wait_write, kNoThrow) || timer.async_wait(kNoThrow));
    if (woke.index() == 1 && !s.stopped()) {
      err = Error("i/o timeout");
      break;
    }
  }
  if (err) {
    Errorf("failed to send data: {}", err.Text());
    s.send_done_ = true;
    s.wakeRoom();
    // The line is broken both ways; the reader's end closes the socket and starts reconnection.
    // Packets still queued never left: their senders learn so from Withdraw.
    boost::system::error_code ec;
    s.sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
}

asio::awaitable<void> Socket::readLoop(std::shared_ptr<Socket> self) {
  Socket& s = *self;
  s.rbuf_.resize(kReadBuffer);
  for (;;) {
    // Every whole packet at hand.
    for (;;) {
      if (s.closed_ || s.recv_done_) {
        s.endReading({});
        co_return;
      }
      std::span<const uint8_t> avail(s.rbuf_.data() + s.rbegin_, s.rend_ - s.rbegin_);
      const size_t need = Decoder::NextPacketSize(avail);
      if (avail.size() < need) break;
      BytesReader packet(avail.first(need));
      std::optional<Message> msg;
      bool more = false;
      Error err = s.decoder_.DecodePacket(packet, msg, more);
      s.rbegin_ += need;
      if (err) {
        s.endReading(err);
        co_return;
      }
      if (more) {
        s.in_message_ += need;
      } else {
        s.in_message_ = 0;
        if (s.hb_.interval > 0) s.message_deadline_ = Clock::now() + std::chrono::seconds(s.hb_.interval);
      }
      if (msg) s.doHandler(*msg);
    }
    // The start of the next packet goes to the front, with room behind it for the rest.
    if (s.rbegin_ > 0) {
      std::memmove(s.rbuf_.data(), s.rbuf_.data() + s.rbegin_, s.rend_ - s.rbegin_);
      s.rend_ -= s.rbegin_;
      s.rbegin_ = 0;
    }
    const size_t need = Decoder::NextPacketSize({s.rbuf_.data(), s.rend_});
    if (s.rbuf_.size() < need) s.rbuf_.resize(need);
    std::tuple<boost::system::error_code, size_t> got =
        co_await s.sock_.async_read_some(asio::buffer(s.rbuf_.data() + s.rend_, s.rbuf_.size() - s.rend_), kNoThrow);
    auto& [ec, n] = got;
    if (s.recv_done_) co_return;  // ended meanwhile (closed, or a stalled packet), and said so
    if (ec) {
      const bool eof = ec == asio::error::eof;
      s.endReading(s.partialError(eof ? Error{} : Error(ec.message()), eof));
      co_return;
    }
    s.rend_ += n;
  }
}

asio::awaitable<void> Socket::watchLoop(std::shared_ptr<Socket> self) {
  Socket& s = *self;
  if (s.hb_.interval <= 0) co_return;
  const auto interval = std::chrono::seconds(s.hb_.interval);
  while (!s.recv_done_ && !s.closed_) {
    s.watchdog_.expires_at(s.message_deadline_);
    co_await s.watchdog_.async_wait(kNoThrow);
    if (s.recv_done_ || s.closed_ || s.send_done_) break;
    if (Clock::now() < s.message_deadline_) continue;  // a message came meanwhile
    if (s.in_message_ == 0 && s.rbegin_ == s.rend_) {
      // A quiet line: ask the server whether it is still there.
      co_await s.heartbeat();
      s.message_deadline_ = Clock::now() + interval;
      continue;
    }
    // A packet stalled half-way: the stream is out of step.
    s.endReading(s.partialError(ErrReadTimeout(), false));
  }
}

Error Socket::partialError(const Error& end, bool eof) {
  EndedReader r({rbuf_.data() + rbegin_, rend_ - rbegin_}, end, eof);
  std::optional<Message> msg;
  bool more = false;
  Error err = decoder_.DecodePacket(r, msg, more);
  // The bytes at hand are always short of a whole packet, so decoding them fails.
  return err ? err : (eof ? ErrUnexpectedEOF() : end);
}

void Socket::endReading(const Error& err) {
  if (recv_done_) return;
  if (err && !send_done_ && !closed_) {
    if (err.Is(ErrEOF())) {
      Warnf("{} closed, remote addr {}", name, remote_);
    } else {
      Errorf("{}", err.Text());
    }
  }
  recv_done_ = true;
  Close();
}

// Handlers only match a reply or note a heartbeat answer and never wait, so they run on the
// reader itself.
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

asio::awaitable<void> Socket::heartbeat() {
  if (hb_.sent.exchange(true)) co_return;
  int64_t now = NowMs();
  int64_t elapsed = now - hb_.startTime.load();
  if (elapsed > 4'000'000'000LL) {
    // The elapsed value travels in 32 bits: start counting afresh long before it wraps.
    hb_.startTime = now;
    elapsed = NowMs() - now;
  }
  hb_.ts = static_cast<uint32_t>(elapsed);
  hb_msg_.Header.Flag &= static_cast<uint8_t>(~FlagPacked);
  hb_msg_.Body.clear();
  AppendHeartbeat(hb_.ts, hb_.delay, hb_msg_.Body);
  Bytes packet = bpWrite().Get(0);
  Encode(hb_msg_, packet);
  // Bounded like a request: a server that stopped reading is dropped once the heartbeat's
  // time-out passes with the heartbeat still unwritten.
  Error err = co_await Send(std::move(packet), Clock::now() + send_timeout_, nullptr);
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
  asio::dispatch(ex_, [self = shared_from_this(), nargs] { self->closeHere(nargs); });
}

void Socket::closeHere(int nargs) {
  if (closeFunc_) closeFunc_(nargs);
  recv_done_ = true;
  wake_writer_.cancel();
  watchdog_.cancel();
  wakeRoom();
  // Closing ends the reader's and the writer's waits; nothing is read or written after this.
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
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
  shards::MayBlock("prop::Dial");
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
  // The descriptor stays non-blocking: the connection's shard waits for it, never a thread.
  if (Error err = SetConn(fd, config)) {
    ::close(fd);
    return {-1, Error::Wrap("failed to set conn params", err)};
  }
  return {fd, {}};
}

}  // namespace prop
