/*
 * Serves the prop protocol over TCP with one accept thread and one thread per connection. Each
 * connection thread decodes packets in a loop, echoes heartbeats, applies OpData to the shared
 * balances and writes the reply, directly or from a delayed helper thread. The mutex mu_ guards
 * the balances, the connection set and the thread list, while the switches and counters are
 * atomics that can change during a run. Stop unwinds this in order: the accept thread first, then
 * the connection threads, each of which waits for its own delayed replies.
 */
#include "propsrv/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "prop/opdata.h"
#include "prop/packet.h"

namespace propsrv {
namespace {

class FdReader : public prop::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  // Loops because recv may return fewer bytes than asked. A close before the first byte is a plain
  // EOF, which serve() treats as a normal end; a close after some bytes, say 3 of 8, is an
  // unexpected EOF and gets logged.
  prop::Error ReadFull(uint8_t* p, size_t n) override {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r == 0) return got == 0 ? prop::ErrEOF() : prop::ErrUnexpectedEOF();
      if (r < 0) {
        if (errno == EINTR) continue;
        return prop::Error(std::strerror(errno));
      }
      got += static_cast<size_t>(r);
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

// Shared by the connection set, the serving thread and delayed replies. The socket closes when the
// last of them lets go, so a late reply cannot write to a descriptor number that has been reused.
struct Server::Conn {
  int fd;
  std::mutex write_mu;
  ~Conn() { ::close(fd); }
  void Write(prop::Message& m) {
    prop::Bytes out;
    prop::Encode(m, out);
    // Held for the whole packet, since a delayed reply and a heartbeat echo may be written at the
    // same time and a partial send would let their bytes mix.
    std::lock_guard lock(write_mu);
    size_t at = 0;
    while (at < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process. The rest of the packet is then dropped, and the reading side notices the
      // broken connection.
      ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }
};

std::pair<std::unique_ptr<Server>, prop::Error> Server::Listen(const std::string& hostport, Options options) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return {nullptr, prop::Error("listen address must be HOST:PORT: " + hostport)};
  std::string host = hostport.substr(0, colon);
  int port = std::atoi(hostport.c_str() + colon + 1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return {nullptr, prop::Error("bad listen host: " + host)};
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // A restarted server takes its port back at once (tests restart it on the same port).
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    // The message is built before close, which may overwrite errno.
    prop::Error err(std::string("listen ") + hostport + ": " + std::strerror(errno));
    ::close(fd);
    return {nullptr, err};
  }
  socklen_t len = sizeof sa;
  // Reads back the bound address, so that Port() gives the real port when 0 was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::unique_ptr<Server> s(new Server());
  s->listen_fd_ = fd;
  s->port_ = ntohs(sa.sin_port);
  s->fail_code_ = options.fail_code;
  s->silent_ = options.silent;
  s->reply_delay_ms_ = options.reply_delay_ms;
  s->log_ops_ = options.log_ops;
  // Started last: log_ops_ and port_ are plain fields and must be set before another thread can
  // read them. The thread keeps a raw pointer, which stays valid when the unique_ptr is moved to
  // the caller.
  s->accept_thread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return {std::move(s), prop::Error{}};
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // The first call does the work; later ones, such as the destructor's after an explicit Stop,
  // return at once.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the accept thread has ended, no connection can be added behind the back of the loop
  // below.
  if (accept_thread_.joinable()) accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    // The threads are taken out under the lock but joined after it is released, because serve()
    // needs mu_ to remove its connection and would otherwise deadlock with the join.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

int64_t Server::Balance(uint32_t user, int32_t prop) const {
  std::lock_guard lock(mu_);
  auto it = balances_.find({user, prop});
  return it == balances_.end() ? 0 : it->second;
}

void Server::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early does not end the loop. Other errors do,
      // including the one caused by Stop shutting the listener down.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    ++accepted_;
    // Held to the end of the iteration, so Stop sees a connection and its thread together or not
    // at all.
    std::lock_guard lock(mu_);
    conns_.insert(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void Server::serve(std::shared_ptr<Conn> c) {
  FdReader reader(c->fd);
  prop::Decoder decoder;
  std::vector<std::thread> late;
  for (;;) {
    std::optional<prop::Message> msg;
    if (prop::Error err = decoder.Decode(reader, msg)) {
      // A clean close by the client is not logged, nor are the read errors that Stop provokes by
      // shutting the sockets down.
      if (!err.Is(prop::ErrEOF()) && !stopping_) std::fprintf(stderr, "propsrv: %s\n", err.Text().c_str());
      break;
    }
    if (!msg) continue;
    if (msg->Header.MessageID == prop::MsgIDHeartbeat) {
      // Counted before the silent check, as operations are below, so callers of the counters can
      // see traffic that got no answer.
      ++heartbeats_;
      if (silent_) continue;
      prop::Message reply = prop::NewMessage(prop::MsgIDHeartbeat);
      reply.Body = msg->Body;  // the elapsed value comes back first; the rest is not read
      c->Write(reply);
      continue;
    }
    if (msg->Header.MessageID != prop::MsgIDOpData) continue;
    ++ops_;
    prop::ParsedOpDataRequest req;
    prop::OpDataReply out;
    if (prop::Error err = prop::ParseOpDataRequest(msg->Body, req)) {
      std::fprintf(stderr, "propsrv: %s\n", err.Text().c_str());
      // A request that does not parse can still be answered if its body reaches past the 32-byte
      // request id at offset 328: 360 bytes are enough, 359 are not.
      if (msg->Body.size() < 328 + 32) continue;  // nothing to answer to
      out.RequestID.assign(reinterpret_cast<const char*>(msg->Body.data() + 328), 32);
      out.Code = 6;
    } else {
      out.RequestID = req.RequestID;
      if (silent_) continue;
      if (int code = fail_code_.load()) {
        out.Code = static_cast<int8_t>(code);
      } else if (req.Entries.size() > prop::kMaxOpDataEntries) {
        out.Code = 6;  // invalid param
      } else {
        std::lock_guard lock(mu_);
        // All or nothing: an operation that would take a prop below zero changes nothing.
        bool overflow = false;
        // The first pass computes each new balance in a copy and stores none of them. With 5 of
        // prop 1 and 0 of prop 2, the entries (1, -3) and (2, -1) give 2 and -1, so the reply is
        // code 4 and prop 1 stays at 5.
        for (const auto& [id, amount] : req.Entries) {
          int64_t have = balances_[{req.UserID, id}];
          if (__builtin_add_overflow(have, amount, &have) || have < 0) overflow = true;
        }
        if (overflow) {
          out.Code = 4;  // data overflow
        } else {
          // Runs under the same lock as the check, so no other connection can change a balance in
          // between. The reply lists each balance after its change: 5 with an amount of -3 returns
          // 2.
          for (const auto& [id, amount] : req.Entries) {
            int64_t& v = balances_[{req.UserID, id}];
            v += amount;
            out.Entries.emplace_back(id, v);
          }
        }
      }
      if (log_ops_) {
        std::printf("opdata user=%u optype=%s ext=[%s %s %s] entries=%zu code=%d\n", req.UserID, req.OpType.c_str(),
                  req.Ext[0].c_str(), req.Ext[1].c_str(), req.Ext[2].c_str(), req.Entries.size(), out.Code);
        std::fflush(stdout);
      }
    }
    prop::Message reply = prop::NewMessage(prop::MsgIDOpDataReply);
    prop::AppendOpDataReply(out, reply.Body);
    if (int delay = reply_delay_ms_.load(); delay > 0) {
      // Waiting in a separate thread lets this loop go on reading, so heartbeats are answered
      // while an operation is held back. The reply is copied because the loop's own goes away with
      // the iteration.
      late.emplace_back([c, reply, delay]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        c->Write(reply);
      });
    } else {
      c->Write(reply);
    }
  }
  // The late threads must be joined before the vector is destroyed, or the program would
  // terminate. Stop therefore also waits out pending delays.
  for (auto& t : late) t.join();
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

}  // namespace propsrv
