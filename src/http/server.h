#pragma once
// The HTTP/1.1 front door: a small router with a middleware chain over Boost.Beast.
//
// Each accepted connection is placed on one shard of the runtime for its life, and its loop
// (reading a request, the chain, the handler, the answer) is one coroutine on that shard: a
// request runs on one thread from its first byte to its answer. Handlers and middleware are
// coroutines too; whatever they wait for is a co_await, and what still blocks (an operation
// that calls its stores synchronously) is awaited through shards::Offload on the blocking pool,
// so a shard never waits for a client, a store or another service. One request is read,
// handled and answered at a time per connection (keep-alive, no pipelining of handlers).
//
//   http::Server srv(shards::Runtime::Default());
//   srv.Routes().GET("/x", [](http::Context& c) -> asio::awaitable<void> { c.JSON(200, "{}"); co_return; });
//   srv.Listen("", 8080);  srv.Serve();   // until Shutdown, from a thread of its own
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "shards/runtime.h"

namespace pb {
class MchInfo;
}

namespace share::http {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// What one request carries through the chain. Handlers write the response through it; a
// middleware that answers stops the chain by not calling `next`.
class Context {
 public:
  Context(Request& req, Response& res, std::string remote, share::Deadline deadline = {})
      : req_(req), res_(res), remote_(std::move(remote)), deadline_(deadline) {}

  Request& Req() { return req_; }
  Response& Res() { return res_; }
  // The peer as "ip:port".
  const std::string& RemoteAddr() const { return remote_; }
  std::string_view Method() const { return req_.method_string(); }
  // The target without its query string.
  std::string_view Path() const;
  std::string_view RawQuery() const;
  // The first value of a query parameter ("" when absent); percent-decoded.
  std::string Query(std::string_view key) const;
  // A request header ("" when absent); names compare without regard to case.
  std::string_view Header(std::string_view name) const;
  // The body as text, for logging; the bytes stay in the request for decoding.
  const std::string& GetRequestBody() const { return req_.body(); }

  // What the request carries to the operations. Its deadline: the server's request budget from
  // the moment the request was read, so every wait it makes ends by then.
  share::Deadline Deadline() const { return deadline_; }
  // The client's request id ("X-REQ-ID"; "" when absent).
  std::string_view ReqID() const { return Header("X-REQ-ID"); }
  // The merchant record of "X-MCH-ID" as the signature check fetched it, so that a handler need
  // not ask the merchant service a second time; null on paths the check does not cover.
  const std::shared_ptr<const pb::MchInfo>& Merchant() const { return merchant_; }
  void SetMerchant(std::shared_ptr<const pb::MchInfo> m) { merchant_ = std::move(m); }

  // Sets status, content type and body; marks the response written.
  void Write(int status, std::string_view content_type, std::string body);
  void JSON(int status, std::string body) { Write(status, "application/json; charset=utf-8", std::move(body)); }
  // An answer with no body.
  void Status(int status);
  bool Written() const { return written_; }
  int StatusCode() const { return static_cast<int>(res_.result_int()); }

 private:
  Request& req_;
  Response& res_;
  std::string remote_;
  share::Deadline deadline_;
  std::shared_ptr<const pb::MchInfo> merchant_;
  bool written_ = false;
};

// Handlers and middleware are coroutines on the connection's shard. A handler answers through
// the context; one that ends without answering, or throws, is answered with the system error
// (AnswerSystemError). A middleware that answers stops the chain by not awaiting `next`.
using Handler = std::function<asio::awaitable<void>(Context&)>;
using Middleware = std::function<asio::awaitable<void>(Context&, const Handler& next)>;

// The envelope {"status":..,"msg":..[,"data":..]}; `data_json` is written as it stands and
// left out when empty.
std::string Envelope(int32_t status, std::string_view msg, std::string_view data_json = {});
// HTTP 500 with the envelope of the system error: what a request is answered with when its
// handler failed or ended without an answer, so that every request gets exactly one answer a
// client can tell from a success.
void AnswerSystemError(Context& c);

// Exact-path routes by method. Paths without a route answer 404, with 405 when the path
// exists for another method.
class Router {
 public:
  void Handle(std::string method, std::string path, Handler h);
  void GET(std::string path, Handler h) { Handle("GET", std::move(path), std::move(h)); }
  void POST(std::string path, Handler h) { Handle("POST", std::move(path), std::move(h)); }
  // Every path that begins with `prefix` (used for the debug routes).
  void Prefix(std::string method, std::string prefix, Handler h);
  // Runs the route's handler; a handler that ends without answering is answered with the
  // system error here, before the middleware around it sees the outcome.
  asio::awaitable<void> Dispatch(Context& c) const;
  // The route `path` belongs to, for any method: the path itself when it has a route of its
  // own, the prefix of a prefix route it falls under, else empty. Routes are all added before
  // the server serves, so this may be asked from any request.
  std::string_view Pattern(std::string_view path) const;

 private:
  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> exact_;  // path -> method
  std::vector<std::tuple<std::string, std::string, Handler>> prefixes_;
};

struct ServerOptions {
  // Limits a public server needs. A request body over body_limit is answered 413, headers
  // over header_limit 431; both close the connection.
  uint64_t body_limit = 1 << 20;
  uint32_t header_limit = 16 << 10;
  // A client has this long to send a whole request once its first byte arrived.
  std::chrono::milliseconds read_timeout{30'000};
  // An idle keep-alive connection is closed after this long without a new request.
  std::chrono::milliseconds idle_timeout{60'000};
  // A response that cannot be written in this long closes the connection.
  std::chrono::milliseconds write_timeout{30'000};
  // The time a request has from when it was read to its answer: its context's deadline.
  std::chrono::milliseconds request_budget{3'000};
};

class Server {
 public:
  // Connections are spread over the shards of `runtime`, which must outlive the server.
  explicit Server(shards::Runtime& runtime = shards::Runtime::Default(), ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Router& Routes() { return router_; }
  // Middlewares run in the order they are added, before the route's handler, for every
  // request (paths without a route included).
  void Use(Middleware m) { middlewares_.push_back(std::move(m)); }

  // Binds and listens; returns the bound port (useful with port 0).
  errs::Result<uint16_t> Listen(const std::string& host, uint16_t port);
  // Serves until Shutdown; returns ErrServerClosed then, another error when accepting fails.
  // Blocks its caller: call it from a thread of its own, never from a shard.
  errs::Error Serve();
  // Stops accepting, lets running requests finish until `deadline`, closes idle
  // connections at once. Returns a time-out error when requests were still running at the
  // deadline (their connections are then closed). Needs the shards running, and is called
  // from outside them; once it has returned without error the shards may stop before the
  // server is destroyed.
  errs::Error Shutdown(Deadline deadline);

  int ActiveConnections() const { return conns_.load(); }

 private:
  class Session;
  friend class Session;
  void onSessionEnd(Session* s);
  void endSweep();
  bool stoppedLocked() const;  // under mu_

  shards::Runtime& runtime_;
  ServerOptions options_;
  Router router_;
  std::vector<Middleware> middlewares_;
  Handler chain_;  // composed once at Serve

  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  // The connections' time limits, on the acceptor's shard; shared with the handlers that
  // wake it, which may run after the server is gone.
  std::shared_ptr<boost::asio::steady_timer> sweep_;
  std::atomic<bool> closing_{false};
  std::atomic<int> conns_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<Session>> sessions_;
  bool serving_ = false;
  bool accept_done_ = false;
  bool sweep_done_ = false;
  errs::Error accept_err_;
};

// The normal outcome of Serve after Shutdown.
extern const errs::Error ErrServerClosed;

// How a connection turns bytes into a request: parses what `buf` holds into `parser`,
// consuming what it used. Success once the request is complete (bytes of the next one stay
// in `buf`), `need_more` when more must be read, another error when the request is refused.
boost::system::error_code ParseBuffered(boost::beast::flat_buffer& buf, bhttp::request_parser<bhttp::string_body>& parser);
// The client closed its side: the request ends here if it can (a body that runs to the end
// of the stream), else the error to answer with.
boost::system::error_code ParseAtEof(bhttp::request_parser<bhttp::string_body>& parser);

}  // namespace share::http
