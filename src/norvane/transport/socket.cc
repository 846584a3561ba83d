#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <future>
#include <map>
#include <shared_mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "norvane/runtime.h"
#include "norvane/transport/transport.h"

namespace norvane {
namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto pos = address.rfind(':');
  if (pos == std::string::npos) return false;
  host = address.substr(0, pos);
  port = address.substr(pos + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

class SocketTransporter final : public Transporter, public std::enable_shared_from_this<SocketTransporter> {
 public:
  // All operations of one connection run on its strand: the reading task, the writer
  // and Close never touch the socket at the same time.
  SocketTransporter() : strand_(asio::make_strand(Runtime::Default().Io())), socket_(strand_) {}
  explicit SocketTransporter(tcp::socket s)
      : strand_(asio::make_strand(Runtime::Default().Io())), socket_(strand_) {
    boost::system::error_code ec;
    auto proto = s.local_endpoint(ec).protocol();
    socket_.assign(proto, s.release(ec), ec);
    SetOptions();
  }

  Error Dial(const std::string& network, const std::string& address,
             std::chrono::steady_clock::time_point deadline) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return Error("dial " + network + ": unknown network " + network);
    }
    std::string host, port;
    if (!SplitHostPort(address, host, port)) {
      return Error("dial tcp " + address + ": missing port in address");
    }
    boost::system::error_code ec;
    tcp::resolver resolver(socket_.get_executor());
    auto results = resolver.resolve(host.empty() ? "127.0.0.1" : host, port, ec);
    if (ec) return Error("dial tcp " + address + ": " + ec.message());
    ec = asio::error::host_not_found;
    bool timed_out = false;
    for (const auto& r : results) {
      ec = connectBy(r.endpoint(), deadline, timed_out);
      if (!ec || timed_out) break;  // connected, or no time left for the next address
    }
    if (timed_out) return Error("dial tcp " + address + ": i/o timeout");
    if (ec) return Error("dial tcp " + address + ": " + ec.message());
    SetOptions();
    return {};
  }

  asio::awaitable<std::pair<Error, size_t>> Read(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, kTuple);
    if (!ec) co_return std::pair{Error(), n};
    co_return std::pair{MapError("read", ec), n};
  }

  asio::awaitable<Error> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(socket_, buf, kTuple);
    (void)n;
    if (!ec) co_return Error();
    co_return MapError("write", ec);
  }

  asio::awaitable<std::pair<Error, size_t>> WriteSome(asio::const_buffer buf) override {
    auto [ec, n] = co_await socket_.async_write_some(buf, kTuple);
    if (!ec) co_return std::pair{Error(), n};
    co_return std::pair{MapError("write", ec), n};
  }

  Error Close() override {
    asio::dispatch(strand_, [this, self = shared_from_this()] {
      boost::system::error_code ec;
      if (!socket_.is_open()) return;
      socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    });
    return {};
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  asio::any_io_executor GetExecutor() override { return strand_; }

 private:
  void SetOptions() {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    auto r = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(r);
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = EndpointText(l);
  }

  // Connects to one address with a non-blocking connect() and poll(), giving up at `deadline`
  // (asio's blocking connect waits for as long as the kernel retries). The socket stays
  // non-blocking, as asio's asynchronous reads and writes want it anyway.
  boost::system::error_code connectBy(const tcp::endpoint& ep, std::chrono::steady_clock::time_point deadline,
                                      bool& timed_out) {
    boost::system::error_code ec;
    auto fail = [this](boost::system::error_code e) {
      boost::system::error_code ignore;
      socket_.close(ignore);
      return e;
    };
    auto sys = [](int err) { return boost::system::error_code(err, boost::system::system_category()); };
    if (socket_.is_open()) socket_.close(ec);
    socket_.open(ep.protocol(), ec);
    if (ec) return ec;
    socket_.native_non_blocking(true, ec);
    if (ec) return fail(ec);
    const int fd = socket_.native_handle();
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return {};
    // Interrupted, the connect goes on in the background just the same: wait for it as well.
    if (errno != EINPROGRESS && errno != EINTR) return fail(sys(errno));
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sys(errno));
      }
      if (n == 0) {
        if (std::chrono::steady_clock::now() < deadline) continue;
        timed_out = true;
        return fail(asio::error::timed_out);
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return fail(sys(err));
      return {};
    }
  }

  Error MapError(const char* op, const boost::system::error_code& ec) const {
    if (ec == asio::error::eof) return ErrEOF();
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return Error(fmt::format("{} tcp {}->{}: use of closed network connection", op, local_, remote_));
    }
    return Error(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, ec.message()));
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::socket socket_;
  std::string remote_, local_;
};

class SocketServerTransporter final : public ServerTransporter {
 public:
  // The accept loop runs on the listener's strand and Close is carried there too: an
  // acceptor is not safe to close from one thread while another starts an accept on it.
  SocketServerTransporter() : strand_(asio::make_strand(Runtime::Default().Io())), acceptor_(strand_) {}

  Error Listen(const std::string& network, const std::string& address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return Error("listen " + network + ": unknown network " + network);
    }
    std::string host, port;
    if (!SplitHostPort(address, host, port)) return Error("listen tcp " + address + ": missing port in address");
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
      ep = tcp::endpoint(tcp::v6(), 0);
    } else {
      tcp::resolver resolver(acceptor_.get_executor());
      auto results = resolver.resolve(host, "0", ec);
      if (ec || results.empty()) return Error("listen tcp " + address + ": " + (ec ? ec.message() : "no address"));
      ep = results.begin()->endpoint();
    }
    char* end = nullptr;
    unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p > 65535) return Error("listen tcp " + address + ": invalid port");
    ep.port(static_cast<unsigned short>(p));
    acceptor_.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      boost::system::error_code ignore;
      acceptor_.close(ignore);
      return Error("listen tcp " + address + ": " + ec.message());
    }
    addr_ = EndpointText(acceptor_.local_endpoint(ec));
    return {};
  }

  // Called from a coroutine running on GetExecutor().
  asio::awaitable<std::pair<Error, std::shared_ptr<Transporter>>> Accept() override {
    auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
    if (!ec) co_return std::pair{Error(), std::shared_ptr<Transporter>(std::make_shared<SocketTransporter>(std::move(sock)))};
    const bool temporary = ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
                           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                           ec.value() == ENFILE;
    std::string text = (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                           ? "accept tcp " + addr_ + ": use of closed network connection"
                           : "accept tcp " + addr_ + ": " + ec.message();
    co_return std::pair{Error(std::move(text), ErrorKind::kPlain, temporary), std::shared_ptr<Transporter>()};
  }

  // Blocks until the strand has closed the acceptor, so the caller gets the result. Never
  // called from an I/O thread other than through the strand itself.
  Error Close() override {
    if (strand_.running_in_this_thread()) return closeHere();
    std::promise<Error> done;
    auto fut = done.get_future();
    asio::post(strand_, [this, &done] { done.set_value(closeHere()); });
    return fut.get();
  }

  std::string Addr() const override { return addr_; }
  asio::any_io_executor GetExecutor() override { return strand_; }

 private:
  Error closeHere() {
    boost::system::error_code ec;
    if (!acceptor_.is_open()) return Error("close tcp " + addr_ + ": use of closed network connection");
    acceptor_.close(ec);
    if (ec) return Error("close tcp " + addr_ + ": " + ec.message());
    return {};
  }

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  std::string addr_;
};

struct TransporterRegistry {
  std::shared_mutex mu;
  std::map<std::string, std::pair<TransporterFactory, ServerTransporterFactory>> items;
  std::string first;
};

TransporterRegistry& Reg() {
  static TransporterRegistry* r = new TransporterRegistry;
  return *r;
}

}  // namespace

std::shared_ptr<Transporter> NewSocketTransporter() { return std::make_shared<SocketTransporter>(); }
std::shared_ptr<ServerTransporter> NewSocketServerTransporter() {
  return std::make_shared<SocketServerTransporter>();
}

Error RegisterTransporter(const std::string& name, TransporterFactory conn, ServerTransporterFactory listener) {
  auto& r = Reg();
  std::unique_lock lock(r.mu);
  if (r.items.count(name)) return Error(fmt::format("transporter {} already exist", name));
  if (r.items.empty()) r.first = name;
  r.items[name] = {std::move(conn), std::move(listener)};
  return {};
}

std::pair<TransporterFactory, ServerTransporterFactory> GetTransporter(const std::string& name) {
  auto& r = Reg();
  std::shared_lock lock(r.mu);
  auto it = r.items.find(name);
  if (it == r.items.end()) return {};
  return it->second;
}

std::string DefaultTransporterName() {
  auto& r = Reg();
  std::shared_lock lock(r.mu);
  return r.first;
}

}  // namespace norvane
