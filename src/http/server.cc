#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "base/log.h"

namespace share::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const errs::Error ErrServerClosed = errs::Error::New("http: Server closed");

// ---------------------------------------------------------------- Context

std::string_view Context::Path() const {
  std::string_view t = req_.target();
  return t.substr(0, t.find('?'));
}

std::string_view Context::RawQuery() const {
  std::string_view t = req_.target();
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a blank, "%XY" a byte; a malformed escape
// stays as it was sent.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Parsed by hand: the URL library at hand reads past the end of a query that is a view into
// the request line.
std::string Context::Query(std::string_view key) const {
  std::string_view rest = RawQuery();
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (Unescape(pair.substr(0, eq)) != key) continue;
    return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1));
  }
  return {};
}

std::string_view Context::Header(std::string_view name) const {
  auto it = req_.find(name);
  return it == req_.end() ? std::string_view() : std::string_view(it->value());
}

void Context::Write(int status, std::string_view content_type, std::string body) {
  res_.result(static_cast<unsigned>(status));
  res_.set(bhttp::field::content_type, content_type);
  res_.body() = std::move(body);
  written_ = true;
}

void Context::Status(int status) {
  res_.result(static_cast<unsigned>(status));
  res_.body().clear();
  written_ = true;
}

// ---------------------------------------------------------------- Router

void Router::Handle(std::string method, std::string path, Handler h) {
  exact_[std::move(path)][std::move(method)] = std::move(h);
}

void Router::Prefix(std::string method, std::string prefix, Handler h) {
  prefixes_.emplace_back(std::move(method), std::move(prefix), std::move(h));
}

void Router::Dispatch(Context& c) const {
  std::string_view path = c.Path();
  if (auto it = exact_.find(path); it != exact_.end()) {
    if (auto m = it->second.find(c.Method()); m != it->second.end()) {
      m->second(c);
      return;
    }
  }
  for (const auto& [method, prefix, h] : prefixes_) {
    if (c.Method() == method && path.starts_with(prefix)) {
      h(c);
      return;
    }
  }
  c.Write(404, "text/plain; charset=utf-8", "404 page not found");
}

// ---------------------------------------------------------------- Session

class Server::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket sock) : server_(server), stream_(std::move(sock)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remote_ = addr.to_string() + ":" + std::to_string(ep.port());
    }
  }

  asio::awaitable<void> Run();
  auto Executor() { return stream_.get_executor(); }

  // Closes the connection now when it waits for a request, or (force) whatever it does.
  // Runs on the connection's strand, where the loop runs, so `busy_` needs no lock.
  void Close(bool force) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
      if (force || !self->busy_) {
        boost::system::error_code ec;
        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        self->stream_.socket().close(ec);
      }
    });
  }

 private:
  asio::awaitable<bool> answer(bhttp::status status, bool keep_alive, unsigned version);

  Server& server_;
  beast::tcp_stream stream_;
  std::string remote_;
  bool busy_ = false;
};

asio::awaitable<bool> Server::Session::answer(bhttp::status status, bool keep_alive, unsigned version) {
  Response res{status, version};
  res.keep_alive(keep_alive);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(bhttp::obsolete_reason(status));
  res.prepare_payload();
  stream_.expires_after(server_.options_.write_timeout);
  auto [ec, n] = co_await bhttp::async_write(stream_, res, kTuple);
  co_return !ec;
}

asio::awaitable<void> Server::Session::Run() {
  const ServerOptions& opt = server_.options_;
  beast::flat_buffer buf;
  for (;;) {
    if (server_.closing_) break;
    // Between requests the connection is idle: wait for the first byte of the next one
    // under the idle limit, then give the client the read limit to send the rest.
    if (buf.size() == 0) {
      stream_.expires_after(opt.idle_timeout);
      auto [ec, n] = co_await stream_.async_read_some(buf.prepare(4096), kTuple);
      if (ec) break;
      buf.commit(n);
    }
    busy_ = true;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(opt.body_limit);
    parser.header_limit(opt.header_limit);
    stream_.expires_after(opt.read_timeout);
    auto [ec, n] = co_await bhttp::async_read(stream_, buf, parser, kTuple);
    if (ec) {
      // Tell the client why before closing, where there is still a client to tell.
      if (ec == bhttp::error::body_limit) {
        co_await answer(bhttp::status::payload_too_large, false, 11);
      } else if (ec == bhttp::error::header_limit) {
        co_await answer(bhttp::status::request_header_fields_too_large, false, 11);
      } else if (ec == beast::error::timeout) {
        log::Warn("http request read timed out", "remote", remote_);
        co_await answer(bhttp::status::request_timeout, false, 11);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() && ec != bhttp::error::end_of_stream &&
                 ec != bhttp::error::partial_message) {
        co_await answer(bhttp::status::bad_request, false, 11);
      }
      break;
    }
    Request req = parser.release();
    Response res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    Context ctx(req, res, remote_);
    // The chain may block on storage: it runs on a worker, and this loop resumes here when
    // it is done. A failure that escaped every guard still gets an answer.
    auto [ep] = co_await asio::co_spawn(
        server_.workers_, [&]() -> asio::awaitable<void> {
          server_.chain_(ctx);
          co_return;
        },
        kTuple);
    if (ep) {
      log::Error("http handler failed outside the recovery guard", "path", std::string(ctx.Path()));
      ctx.Status(500);
    }
    if (server_.closing_) res.keep_alive(false);
    res.prepare_payload();
    const bool keep = res.keep_alive();
    stream_.expires_after(opt.write_timeout);
    auto [wec, wn] = co_await bhttp::async_write(stream_, res, kTuple);
    busy_ = false;
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
  server_.onSessionEnd(this);
}

// ---------------------------------------------------------------- Server

Server::Server(asio::io_context& io, asio::thread_pool& workers, ServerOptions options)
    : io_(io), workers_(workers), options_(options) {}

Server::~Server() {
  if (acceptor_) Shutdown(Deadline::After(std::chrono::seconds(0)));
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sessions_.empty() && (accept_done_ || !serving_); });
}

errs::Result<uint16_t> Server::Listen(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
  if (ec) return errs::Unexpected(errs::Error::New("listen " + host + ": " + ec.message()));
  auto acc = std::make_unique<tcp::acceptor>(asio::make_strand(io_));
  tcp::endpoint ep(addr, port);
  acc->open(ep.protocol(), ec);
  if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errs::Unexpected(errs::Error::New("listen tcp :" + std::to_string(port) + ": " + ec.message()));
  uint16_t bound = acc->local_endpoint().port();
  acceptor_ = std::move(acc);
  return bound;
}

errs::Error Server::Serve() {
  if (!acceptor_) return errs::Error::New("http: Serve before Listen");
  Handler h = [this](Context& c) { router_.Dispatch(c); };
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
    h = [m = *it, next = std::move(h)](Context& c) { m(c, next); };
  }
  chain_ = std::move(h);
  {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  asio::co_spawn(acceptor_->get_executor(), [this]() -> asio::awaitable<void> {
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(acceptor_->get_executor());
    errs::Error err;
    while (!closing_) {
      auto [ec, sock] = co_await acceptor_->async_accept(asio::make_strand(io_), kTuple);
      if (ec) {
        if (closing_ || ec == asio::error::operation_aborted) break;
        // Out of descriptors and the like pass; back off rather than spin.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted) {
          delay = std::min(delay.count() ? delay * 2 : std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
          log::Error("http accept failed; retrying", "error", ec.message(), "delay", delay);
          timer.expires_after(delay);
          co_await timer.async_wait(kTuple);
          continue;
        }
        err = errs::Error::New("http accept: " + ec.message());
        break;
      }
      delay = {};
      sock.set_option(tcp::no_delay(true));
      auto s = std::make_shared<Session>(*this, std::move(sock));
      {
        std::lock_guard lock(mu_);
        sessions_.insert(s);
      }
      ++conns_;
      asio::co_spawn(s->Executor(), s->Run(), asio::detached);
    }
    std::lock_guard lock(mu_);
    accept_done_ = true;
    accept_err_ = err;
    cv_.notify_all();
  }, asio::detached);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return accept_done_; });
  return accept_err_ ? accept_err_ : ErrServerClosed;
}

void Server::onSessionEnd(Session* s) {
  --conns_;
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->get() == s) {
      sessions_.erase(it);
      break;
    }
  }
  cv_.notify_all();
}

errs::Error Server::Shutdown(Deadline deadline) {
  closing_ = true;
  if (acceptor_) {
    // The acceptor belongs to its strand; closing it there ends the accept loop.
    asio::post(acceptor_->get_executor(), [this] {
      boost::system::error_code ec;
      acceptor_->close(ec);
    });
  }
  std::unique_lock lock(mu_);
  for (const auto& s : sessions_) s->Close(false);
  auto drained = [&] { return sessions_.empty(); };
  if (!deadline.IsSet()) {
    cv_.wait(lock, drained);
    return {};
  }
  if (cv_.wait_until(lock, deadline.When(), drained)) return {};
  for (const auto& s : sessions_) s->Close(true);
  return errs::Error::New("context deadline exceeded");
}

}  // namespace share::http
