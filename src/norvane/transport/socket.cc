/*
 * Carries byte streams over TCP behind the transport interfaces and keeps the table from a
 * transporter name to its pair of constructors. A connection comes either from Dial or from a
 * socket that Accept hands over. Both paths end in SetOptions, which makes plain writes
 * non-blocking for TryWrite and records the address texts that errors quote. A listener goes
 * through Listen before Accept, and closing it ends a waiting accept with an error. Failures come
 * back as Error values, not exceptions. Socket work stays on the owning executor, while the name
 * table is shared by threads under a lock.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <future>
#include <map>
#include <shared_mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "norvane/transport/transport.h"
#include "shards/runtime.h"

namespace norvane {
namespace {

using tcp = asio::ip::tcp;
// Makes co_await return the error code as part of a tuple. With plain use_awaitable a failed
// operation would throw through the coroutine instead.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Brackets an IPv6 address so that the colon before the port can be told from those inside it:
// "[::1]:80".
std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Splits at the last colon and strips brackets: "[::1]:80" gives "::1" and "80", and ":80" gives
// an empty host. An IPv6 host therefore needs its brackets. The port text is not checked here, and
// without a colon the outputs stay untouched.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  auto pos = address.rfind(':');
  if (pos == std::string::npos) return false;
  host = address.substr(0, pos);
  port = address.substr(pos + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

// Has to be owned by a shared_ptr, because Close takes shared_from_this to keep the object alive
// until the queued close has run.
class SocketTransporter final : public Transporter, public std::enable_shared_from_this<SocketTransporter> {
 public:
  // The socket lives on `io`, a shard: its reads, its writes and its close all run on that
  // one thread, so nothing of the connection needs a lock.
  explicit SocketTransporter(asio::io_context& io) : socket_(io) {}
  // An accepted connection, already on the io_context that will serve it.
  explicit SocketTransporter(tcp::socket s) : socket_(std::move(s)) { SetOptions(); }

  // Tries the addresses in order until one connects. They share the one deadline, so time spent on
  // the first is gone for the next.
  asio::awaitable<Error> Dial(const std::string& network, const std::string& address,
                              std::chrono::steady_clock::time_point deadline) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      co_return Error("dial " + network + ": unknown network " + network);
    }
    std::string host, port;
    if (!SplitHostPort(address, host, port)) {
      co_return Error("dial tcp " + address + ": missing port in address");
    }
    if (host.empty()) host = "127.0.0.1";
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    // strtoul leaves `end` at the first character it did not use, so "80x" fails the *end test. An
    // empty port would pass that test, hence the separate check for it. A numeric address with a
    // port such as "http" goes to the resolver, which knows service names.
    char* end = nullptr;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (!ec && !port.empty() && *end == '\0' && p <= 65535) {
      // An address as the registry lists it: nothing to resolve.
      endpoints.emplace_back(ip, static_cast<unsigned short>(p));
    } else {
      // A name: the resolver works on a thread of its own, the shard only waits.
      tcp::resolver resolver(socket_.get_executor());
      auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
      if (rec) co_return Error("dial tcp " + address + ": " + rec.message());
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    // Stands if there is no address to try, so that an empty list ends as an error and not as a
    // connection.
    ec = asio::error::host_not_found;
    // Tells our own deadline from a timeout the kernel reports for one address: after the latter
    // the loop still goes on to the next address.
    bool timed_out = false;
    for (const auto& ep : endpoints) {
      ec = co_await connectBy(ep, deadline, timed_out);
      if (!ec || timed_out) break;  // connected, or no time left for the next address
    }
    if (timed_out) co_return Error("dial tcp " + address + ": i/o timeout");
    if (ec) co_return Error("dial tcp " + address + ": " + ec.message());
    // Only now is there a peer, which remote_endpoint needs.
    SetOptions();
    co_return Error();
  }

  // Returns after one read, so the count may be smaller than the buffer; a caller that needs a
  // whole frame reads again.
  asio::awaitable<std::pair<Error, size_t>> Read(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, kTuple);
    if (!ec) co_return std::pair{Error(), n};
    co_return std::pair{MapError("read", ec), n};
  }

  // async_write repeats partial writes until the buffer is empty. On failure the count is dropped
  // though some bytes may have gone out, so the stream cannot be resumed from here. The buffer
  // must stay valid, and no other write may start, until this completes.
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

  std::pair<Error, size_t> TryWrite(asio::const_buffer buf) override {
    boost::system::error_code ec;
    const size_t n = socket_.write_some(buf, ec);
    // A full send buffer is no failure: the caller sees zero bytes and no error, and can wait in
    // WriteSome.
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {Error(), 0};
    if (ec) return {MapError("write", ec), 0};
    return {Error(), n};
  }

  Error Close() override {
    // dispatch runs the close at once when called on the socket's thread and queues it otherwise,
    // so Close may return before the socket is closed. A second close finds it not open and does
    // nothing.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      if (!self->socket_.is_open()) return;
      self->socket_.shutdown(tcp::socket::shutdown_both, ec);
      // Operations still pending finish with operation_aborted, which MapError words as a closed
      // connection.
      self->socket_.close(ec);
    });
    return {};
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }

 private:
  // Errors are ignored step by step: an option that cannot be set does not cost the connection,
  // and an address that cannot be read leaves its text as it was.
  void SetOptions() {
    boost::system::error_code ec;
    // Synchronous writes (TryWrite) give up instead of waiting; the asynchronous ones are not
    // affected.
    socket_.non_blocking(true, ec);
    // Sends small writes at once instead of holding them back to be merged with later ones.
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(asio::socket_base::keep_alive(true), ec);
    // Kept as text because a closed socket can no longer be asked, while errors after the close
    // still name both ends.
    auto r = socket_.remote_endpoint(ec);
    if (!ec) remote_ = EndpointText(r);
    auto l = socket_.local_endpoint(ec);
    if (!ec) local_ = EndpointText(l);
  }

  // Connects to one address, giving up at `deadline`: the connect and a timer race, and the
  // loser is cancelled.
  asio::awaitable<boost::system::error_code> connectBy(const tcp::endpoint& ep,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       bool& timed_out) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code ignore;
    // async_connect opens a closed socket with the protocol of `ep`. Starting closed lets an IPv4
    // address follow a failed IPv6 one.
    if (socket_.is_open()) socket_.close(ignore);
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      co_return asio::error::timed_out;
    }
    asio::steady_timer timer(socket_.get_executor(), deadline);
    // The || takes the first side that ends without an exception. Since kTuple returns errors as
    // values, a refused connect wins at once; if it threw, the race would go on until the timer
    // fired.
    auto won = co_await (socket_.async_connect(ep, kTuple) || timer.async_wait(kTuple));
    // Index 1 is the timer, so the connect did not finish in time.
    if (won.index() == 1) {
      socket_.close(ignore);
      timed_out = true;
      co_return asio::error::timed_out;
    }
    auto [ec] = std::get<0>(won);
    if (ec) socket_.close(ignore);
    co_return ec;
  }

  Error MapError(const char* op, const boost::system::error_code& ec) const {
    if (ec == asio::error::eof) return ErrEOF();
    // The two faces of a local close: operation_aborted for an operation that was waiting,
    // bad_descriptor for one started afterwards.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return Error(fmt::format("{} tcp {}->{}: use of closed network connection", op, local_, remote_));
    }
    return Error(fmt::format("{} tcp {}->{}: {}", op, local_, remote_, ec.message()));
  }

  tcp::socket socket_;
  std::string remote_, local_;
};

// Holds `io` by reference, so the io_context must outlive the listener.
class SocketServerTransporter final : public ServerTransporter {
 public:
  // The accept loop runs on `io` (one thread) and Close is carried there too: an acceptor is
  // not safe to close from one thread while another starts an accept on it.
  explicit SocketServerTransporter(asio::io_context& io) : io_(io), acceptor_(io) {}

  Error Listen(const std::string& network, const std::string& address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return Error("listen " + network + ": unknown network " + network);
    }
    std::string host, port;
    if (!SplitHostPort(address, host, port)) return Error("listen tcp " + address + ": missing port in address");
    boost::system::error_code ec;
    tcp::endpoint ep;
    if (host.empty()) {
      // The IPv6 wildcard, which with v6_only off below takes IPv4 connections too. The port is
      // filled in later.
      ep = tcp::endpoint(tcp::v6(), 0);
    } else {
      tcp::resolver resolver(acceptor_.get_executor());
      // Blocks the calling thread while it resolves. "0" is only a placeholder service, and just
      // the first address found is used.
      auto results = resolver.resolve(host, "0", ec);
      if (ec || results.empty()) return Error("listen tcp " + address + ": " + (ec ? ec.message() : "no address"));
      ep = results.begin()->endpoint();
    }
    char* end = nullptr;
    unsigned long p = std::strtoul(port.c_str(), &end, 10);
    // Port 0 passes: the kernel then picks a free one.
    if (port.empty() || *end != '\0' || p > 65535) return Error("listen tcp " + address + ": invalid port");
    ep.port(static_cast<unsigned short>(p));
    // Each step runs only if those before it succeeded, so `ec` keeps the first failure. The
    // options come before bind because v6_only cannot be changed on a bound socket.
    acceptor_.open(ep.protocol(), ec);
    if (!ec && ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      // A separate code, so that closing does not overwrite the reason reported below.
      boost::system::error_code ignore;
      acceptor_.close(ignore);
      return Error("listen tcp " + address + ": " + ec.message());
    }
    // Asked of the socket and not copied from `ep`, so that a listen on port 0 shows the port
    // really taken.
    addr_ = EndpointText(acceptor_.local_endpoint(ec));
    return {};
  }

  asio::awaitable<std::pair<Error, std::shared_ptr<Transporter>>> Accept(asio::io_context& on) override {
    // The wait runs on the listener's executor, but the new socket is bound to that of `on`. The
    // any_io_executor wrapper gives it the type of tcp::socket.
    auto [ec, sock] = co_await acceptor_.async_accept(asio::any_io_executor(on.get_executor()), kTuple);
    if (!ec) co_return std::pair{Error(), std::shared_ptr<Transporter>(std::make_shared<SocketTransporter>(std::move(sock)))};
    // no_descriptors is the limit of this process, ENFILE that of the whole system. A closed
    // listener is not temporary, so an accept loop can tell when to stop.
    const bool temporary = ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
                           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
                           ec.value() == ENFILE;
    std::string text = (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                           ? "accept tcp " + addr_ + ": use of closed network connection"
                           : "accept tcp " + addr_ + ": " + ec.message();
    co_return std::pair{Error(std::move(text), ErrorKind::kPlain, temporary), std::shared_ptr<Transporter>()};
  }

  // Waits until the listener's thread has closed the acceptor, so the caller gets the result.
  Error Close() override {
    // Waiting here for a posted task would deadlock: this is the thread that has to run it.
    if (io_.get_executor().running_in_this_thread()) return closeHere();
    shards::MayBlock("norvane listener close");
    std::promise<Error> done;
    auto fut = done.get_future();
    // Capturing `done` by reference holds because get() below blocks until it is set. For that
    // some thread must be running `io_`.
    asio::post(io_, [this, &done] { done.set_value(closeHere()); });
    return fut.get();
  }

  std::string Addr() const override { return addr_; }
  asio::any_io_executor GetExecutor() override { return io_.get_executor(); }

 private:
  Error closeHere() {
    boost::system::error_code ec;
    // Unlike a connection, a listener reports a second close, or one before Listen, as an error.
    if (!acceptor_.is_open()) return Error("close tcp " + addr_ + ": use of closed network connection");
    acceptor_.close(ec);
    if (ec) return Error("close tcp " + addr_ + ": " + ec.message());
    return {};
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::string addr_;
};

struct TransporterRegistry {
  std::shared_mutex mu;
  std::map<std::string, std::pair<TransporterFactory, ServerTransporterFactory>> items;
  // The name registered first, which serves as the default.
  std::string first;
};

TransporterRegistry& Reg() {
  // Built on first use, so registration from another file's static initializer works, and never
  // deleted, so it stays usable during exit.
  static TransporterRegistry* r = new TransporterRegistry;
  return *r;
}

}  // namespace

std::shared_ptr<Transporter> NewSocketTransporter(asio::io_context& io) {
  return std::make_shared<SocketTransporter>(io);
}
std::shared_ptr<ServerTransporter> NewSocketServerTransporter(asio::io_context& io) {
  return std::make_shared<SocketServerTransporter>(io);
}

Error RegisterTransporter(const std::string& name, TransporterFactory conn, ServerTransporterFactory listener) {
  auto& r = Reg();
  std::unique_lock lock(r.mu);
  // A duplicate is refused and the earlier constructors stay in place.
  if (r.items.count(name)) return Error(fmt::format("transporter {} already exist", name));
  // Must come before the insertion, after which the map is no longer empty.
  if (r.items.empty()) r.first = name;
  r.items[name] = {std::move(conn), std::move(listener)};
  return {};
}

std::pair<TransporterFactory, ServerTransporterFactory> GetTransporter(const std::string& name) {
  auto& r = Reg();
  std::shared_lock lock(r.mu);
  auto it = r.items.find(name);
  if (it == r.items.end()) return {};
  // Returns copies, so the caller runs the constructors without holding the lock.
  return it->second;
}

std::string DefaultTransporterName() {
  auto& r = Reg();
  std::shared_lock lock(r.mu);
  // Empty as long as nothing is registered.
  return r.first;
}

}  // namespace norvane
