#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <future>

#include "base/log.h"
#include "shards/runtime.h"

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

std::string Envelope(int32_t status, std::string_view msg, std::string_view data_json) {
  std::string out = "{\"status\":" + std::to_string(status) + ",\"msg\":";
  out += boost::json::serialize(boost::json::string(msg));
  if (!data_json.empty()) {
    out += ",\"data\":";
    out += data_json;
  }
  out += '}';
  return out;
}

void AnswerSystemError(Context& c) {
  c.JSON(500, Envelope(errs::ErrCode(errs::System), errs::System.Text()));
}

// ---------------------------------------------------------------- Router

void Router::Handle(std::string method, std::string path, Handler h) {
  exact_[std::move(path)][std::move(method)] = std::move(h);
}

void Router::Prefix(std::string method, std::string prefix, Handler h) {
  prefixes_.emplace_back(std::move(method), std::move(prefix), std::move(h));
}

std::string_view Router::Pattern(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return it->first;
  for (const auto& [method, prefix, h] : prefixes_) {
    if (path.starts_with(prefix)) return prefix;
  }
  return {};
}

asio::awaitable<void> Router::Dispatch(Context& c) const {
  const std::string_view path = c.Path();
  const Handler* route = nullptr;
  if (auto it = exact_.find(path); it != exact_.end()) {
    if (auto m = it->second.find(c.Method()); m != it->second.end()) route = &m->second;
  }
  for (auto it = prefixes_.begin(); route == nullptr && it != prefixes_.end(); ++it) {
    const auto& [method, prefix, h] = *it;
    if (c.Method() == method && path.starts_with(prefix)) route = &h;
  }
  if (route == nullptr) {
    c.Write(404, "text/plain; charset=utf-8", "404 page not found");
    co_return;
  }
  co_await (*route)(c);
  if (!c.Written()) {
    // Answered here rather than by the connection, so that the metrics around the handler count
    // what the client got.
    log::Error("http handler ended without an answer", "path", std::string(path), "req_id", c.ReqID());
    AnswerSystemError(c);
  }
}

// ---------------------------------------------------------------- Session

// A connection lives on one shard: its socket is bound to the shard's io_context and its loop is
// one coroutine there, which reads a request, runs the chain and writes the answer itself (a
// non-blocking send; only an answer the client does not take at once waits for the socket).
// Nothing of a request changes thread, so nothing of the session needs a lock but the deadline
// the server's sweep reads.
class Server::Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = std::chrono::steady_clock;

  // `sock` is already bound to its shard's io_context.
  Session(Server& server, tcp::socket sock) : server_(server), sock_(std::move(sock)) {
    boost::system::error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (!ec) {
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
      remote_ = addr.to_string() + ":" + std::to_string(ep.port());
    }
    // Only the direct sends use this; asynchronous operations wait for the socket either way.
    sock_.non_blocking(true, ec);
  }

  asio::awaitable<void> Run();
  tcp::socket::executor_type Executor() { return sock_.get_executor(); }

  // Closes the connection now when it waits for a request, or (force) whatever it does.
  // Runs on the session's shard, where the loop runs, so `busy_` needs no lock.
  void Close(bool force) {
    asio::post(Executor(), [self = shared_from_this(), force] {
      if (force || !self->busy_) {
        boost::system::error_code ec;
        self->sock_.shutdown(tcp::socket::shutdown_both, ec);
        self->sock_.close(ec);
      }
    });
  }

  // Called by the server's sweep: a wait past its limit is cancelled on the shard, where the
  // loop then sees `timed_out_`. A wait that ended meanwhile has cleared or moved its
  // deadline, which the shard checks again.
  void ExpireIfLate(Clock::time_point now) {
    const auto d = deadline_.load(std::memory_order_relaxed);
    if (d == 0 || now.time_since_epoch().count() < d) return;
    asio::post(Executor(), [self = shared_from_this()] {
      const auto d = self->deadline_.load(std::memory_order_relaxed);
      if (d == 0 || Clock::now().time_since_epoch().count() < d) return;
      self->timed_out_ = true;
      boost::system::error_code ec;
      self->sock_.cancel(ec);
    });
  }

 private:
  // A wait on the client under a limit; the sweep enforces it.
  void arm(std::chrono::milliseconds limit) {
    timed_out_ = false;
    deadline_.store((Clock::now() + limit).time_since_epoch().count(), std::memory_order_relaxed);
  }
  boost::system::error_code disarm(boost::system::error_code ec) {
    deadline_.store(0, std::memory_order_relaxed);
    return timed_out_ ? beast::error::timeout : ec;
  }
  asio::awaitable<boost::system::error_code> readSome(beast::flat_buffer& buf);
  asio::awaitable<boost::system::error_code> read(beast::flat_buffer& buf, bhttp::request_parser<bhttp::string_body>& parser);
  asio::awaitable<boost::system::error_code> write(const Response& res);
  asio::awaitable<bool> answer(bhttp::status status, bool keep_alive, unsigned version);
  asio::awaitable<void> serve(Context& ctx);

  Server& server_;
  tcp::socket sock_;
  std::string remote_;
  bool busy_ = false;
  bool timed_out_ = false;
  std::atomic<Clock::rep> deadline_{0};  // of the wait in progress; 0 when none
};

namespace {

// The status line and the header fields as the bytes on the wire; the body follows them in
// the same send, from where it is.
std::string SerializeHead(const Response& res) {
  std::string out;
  out.reserve(256);
  out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.result_int());
  out += ' ';
  std::string_view reason = res.reason();
  out += reason.empty() ? std::string_view(bhttp::obsolete_reason(res.result())) : reason;
  out += "\r\n";
  for (const auto& f : res) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

asio::awaitable<boost::system::error_code> Server::Session::readSome(beast::flat_buffer& buf) {
  auto [ec, n] = co_await sock_.async_read_some(buf.prepare(beast::read_size(buf, 65536)), kTuple);
  buf.commit(n);
  co_return ec;
}

// Reads one request into `parser`, parsing what `buf` already holds first.
asio::awaitable<boost::system::error_code> Server::Session::read(beast::flat_buffer& buf,
                                                                 bhttp::request_parser<bhttp::string_body>& parser) {
  for (;;) {
    auto ec = ParseBuffered(buf, parser);
    if (ec != bhttp::error::need_more) co_return ec;
    auto rec = co_await readSome(buf);
    if (rec == asio::error::eof) co_return ParseAtEof(parser);
    if (rec) co_return rec;
  }
}

asio::awaitable<boost::system::error_code> Server::Session::write(const Response& res) {
  const std::string head = SerializeHead(res);
  const std::array<asio::const_buffer, 2> whole{asio::buffer(head), asio::buffer(res.body())};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(whole);
  boost::system::error_code ec;
  while (beast::buffer_bytes(rest) > 0 && !ec) rest.consume(sock_.write_some(rest, ec));
  if (!ec) co_return ec;
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  // The client is slow to take it: wait for the socket, under the write limit.
  arm(server_.options_.write_timeout);
  ec = {};
  while (beast::buffer_bytes(rest) > 0 && !ec) {
    auto [aec, n] = co_await sock_.async_write_some(rest, kTuple);
    rest.consume(n);
    ec = aec;
  }
  co_return disarm(ec);
}

asio::awaitable<bool> Server::Session::answer(bhttp::status status, bool keep_alive, unsigned version) {
  Response res{status, version};
  res.keep_alive(keep_alive);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(bhttp::obsolete_reason(status));
  res.prepare_payload();
  auto ec = co_await write(res);
  co_return !ec;
}

// The chain for one request, guarded: whatever escapes it, or a chain that ends without an
// answer, is answered with the system error.
asio::awaitable<void> Server::Session::serve(Context& ctx) {
  bool failed = false;
  try {
    co_await server_.chain_(ctx);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    log::Error("http handler failed outside the recovery guard", "path", std::string(ctx.Path()));
    AnswerSystemError(ctx);
  } else if (!ctx.Written()) {
    log::Error("http request ended without an answer", "path", std::string(ctx.Path()), "req_id", ctx.ReqID());
    AnswerSystemError(ctx);
  }
}

asio::awaitable<void> Server::Session::Run() {
  // The server's set of sessions lets go of this one at its end (onSessionEnd); the loop keeps
  // it until its last step.
  const auto self = shared_from_this();
  const ServerOptions& opt = server_.options_;
  beast::flat_buffer buf;
  for (;;) {
    if (server_.closing_) break;
    // Between requests the connection is idle: wait for the first byte of the next one
    // under the idle limit, then give the client the read limit to send the rest.
    if (buf.size() == 0) {
      arm(opt.idle_timeout);
      auto ec = disarm(co_await readSome(buf));
      if (ec) break;
    }
    busy_ = true;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(opt.body_limit);
    parser.header_limit(opt.header_limit);
    arm(opt.read_timeout);
    auto ec = disarm(co_await read(buf, parser));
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
    Context ctx(req, res, remote_, Deadline::After(opt.request_budget));
    co_await serve(ctx);
    if (server_.closing_) res.keep_alive(false);
    res.prepare_payload();
    // A 204 (the CORS preflight) carries no length: HTTP forbids it there, Beast sets it to 0.
    if (res.result() == bhttp::status::no_content) res.erase(bhttp::field::content_length);
    const bool keep = res.keep_alive();
    auto wec = co_await write(res);
    busy_ = false;
    if (wec || !keep) break;
  }
  boost::system::error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  sock_.close(ignored);
  server_.onSessionEnd(this);
}

boost::system::error_code ParseBuffered(beast::flat_buffer& buf, bhttp::request_parser<bhttp::string_body>& parser) {
  boost::system::error_code ec;
  while (buf.size() > 0 && !parser.is_done()) {
    // Takes the header, then the body; stops at the end of the request.
    const size_t used = parser.put(buf.data(), ec);
    buf.consume(used);
    if (ec) return ec;
    if (used == 0) break;
  }
  if (parser.is_done()) return {};
  return bhttp::error::need_more;
}

boost::system::error_code ParseAtEof(bhttp::request_parser<bhttp::string_body>& parser) {
  if (!parser.got_some()) return bhttp::error::end_of_stream;
  boost::system::error_code ec;
  parser.put_eof(ec);
  if (!ec && !parser.is_done()) ec = bhttp::error::partial_message;
  return ec;
}

// ---------------------------------------------------------------- Server

Server::Server(shards::Runtime& runtime, ServerOptions options) : runtime_(runtime), options_(options) {}

Server::~Server() {
  if (acceptor_) Shutdown(Deadline::After(std::chrono::seconds(0)));
  shards::MayBlock("http::Server::~Server");
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stoppedLocked(); });
}

// Nothing of the server is left: no connection, and neither the accept loop nor the sweep
// still has a step to take on the shards.
bool Server::stoppedLocked() const {
  return sessions_.empty() && (!serving_ || (accept_done_ && sweep_done_));
}

errs::Result<uint16_t> Server::Listen(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto addr = host.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(host, ec);
  if (ec) return errs::Unexpected(errs::Error::New("listen " + host + ": " + ec.message()));
  // The acceptor, its loop and the connections' sweep live on one shard; each connection goes
  // to the shard its turn gives it.
  auto acc = std::make_unique<tcp::acceptor>(runtime_.Next().Io());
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
  // Each link hands over the awaitable of the next one without a coroutine frame of its own.
  // The links live in chain_ for the server's life, so the coroutines they start may refer to
  // them (their captures, `next`) while they run.
  Handler h = [this](Context& c) { return router_.Dispatch(c); };
  for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
    h = [m = *it, next = std::move(h)](Context& c) { return m(c, next); };
  }
  chain_ = std::move(h);
  sweep_ = std::make_shared<asio::steady_timer>(acceptor_->get_executor());
  {
    std::lock_guard lock(mu_);
    serving_ = true;
  }
  asio::co_spawn(acceptor_->get_executor(), [this]() -> asio::awaitable<void> {
    std::chrono::milliseconds delay{0};
    asio::steady_timer timer(acceptor_->get_executor());
    errs::Error err;
    while (!closing_) {
      shards::Shard& shard = runtime_.Next();
      auto [ec, sock] = co_await acceptor_->async_accept(shard.Io(), kTuple);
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
  // The connections' time limits: a few sweeps per shortest limit, so a limit holds to within
  // a quarter of itself; between sweeps a wait costs nothing but storing its deadline. A timer
  // per connection on its own shard would cost more on every request: each wait would arm it
  // (a timer-queue insertion) and each wait that ends in time would cancel it, which runs its
  // handler once more; the sweep costs one pass over the connections per tick, and only a late
  // connection is posted to its shard.
  auto shortest = std::min({options_.idle_timeout, options_.read_timeout, options_.write_timeout});
  auto tick = std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  asio::co_spawn(acceptor_->get_executor(), [this, tick, sweep = sweep_]() -> asio::awaitable<void> {
    for (;;) {
      sweep->expires_after(tick);
      co_await sweep->async_wait(kTuple);
      std::lock_guard lock(mu_);
      if (closing_ && sessions_.empty()) break;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& s : sessions_) s->ExpireIfLate(now);
    }
    std::lock_guard lock(mu_);
    sweep_done_ = true;
    cv_.notify_all();
  }, asio::detached);
  shards::MayBlock("http::Server::Serve");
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
  if (closing_ && sessions_.empty()) endSweep();
  cv_.notify_all();
}

// The sweep ends once the server closes and its last connection is gone; waking it spares
// the destructor a wait for its next round.
void Server::endSweep() {
  if (sweep_) asio::post(acceptor_->get_executor(), [t = sweep_] { t->cancel(); });
}

errs::Error Server::Shutdown(Deadline deadline) {
  // It waits for the connections, which run on the shards.
  shards::MayBlock("http::Server::Shutdown");
  if (!closing_.exchange(true) && acceptor_) {
    // The acceptor belongs to its shard; closing it there ends the accept loop. Waiting for
    // the close leaves no handler behind that could outlive this server.
    std::promise<void> closed;
    asio::post(acceptor_->get_executor(), [this, &closed] {
      boost::system::error_code ec;
      acceptor_->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  std::unique_lock lock(mu_);
  if (sessions_.empty()) endSweep();
  for (const auto& s : sessions_) s->Close(false);
  // Done means nothing of this server is left on the shards either, so that their owner may
  // stop them next and still destroy the server; the destructor would otherwise wait for
  // steps that never come.
  auto drained = [&] { return stoppedLocked(); };
  if (!deadline.IsSet()) {
    cv_.wait(lock, drained);
    return {};
  }
  if (cv_.wait_until(lock, deadline.When(), drained)) return {};
  for (const auto& s : sessions_) s->Close(true);
  return errs::Error::New("context deadline exceeded");
}

}  // namespace share::http
