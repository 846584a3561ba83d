#pragma once
// The HTTP/1.1 front door: a small router with a middleware chain over Boost.Beast.
//
// Sockets are served by the shared I/O threads; each connection's loop (reading, the chain,
// the handler, the answer) runs on a strand of the request workers, because the operations
// behind the routes block on MySQL and Redis. One request is read, handled and answered at a
// time per connection (keep-alive, no pipelining of handlers), so a connection never holds
// more than one worker, and none while it waits for the client.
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

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/deadline.h"
#include "base/errs.h"

namespace share::http {

namespace bhttp = boost::beast::http;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// What one request carries through the chain. Handlers write the response through it; a
// middleware that answers stops the chain by not calling `next`.
class Context {
 public:
  Context(Request& req, Response& res, std::string remote) : req_(req), res_(res), remote_(std::move(remote)) {}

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
  bool written_ = false;
};

using Handler = std::function<void(Context&)>;
using Middleware = std::function<void(Context&, const Handler& next)>;

// Exact-path routes by method. Paths without a route answer 404, with 405 when the path
// exists for another method.
class Router {
 public:
  void Handle(std::string method, std::string path, Handler h);
  void GET(std::string path, Handler h) { Handle("GET", std::move(path), std::move(h)); }
  void POST(std::string path, Handler h) { Handle("POST", std::move(path), std::move(h)); }
  // Every path that begins with `prefix` (used for the debug routes).
  void Prefix(std::string method, std::string prefix, Handler h);
  void Dispatch(Context& c) const;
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
};

class Server {
 public:
  // Sockets run on `io`, the chain on `workers`.
  Server(boost::asio::io_context& io, boost::asio::thread_pool& workers, ServerOptions options = {});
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
  errs::Error Serve();
  // Stops accepting, lets running requests finish until `deadline`, closes idle
  // connections at once. Returns a time-out error when requests were still running at the
  // deadline (their connections are then closed). Needs the I/O threads running; once it
  // has returned without error they may stop before the server is destroyed.
  errs::Error Shutdown(Deadline deadline);

  int ActiveConnections() const { return conns_.load(); }

 private:
  class Session;
  friend class Session;
  void onSessionEnd(Session* s);
  void endSweep();
  bool stoppedLocked() const;  // under mu_

  boost::asio::io_context& io_;
  boost::asio::thread_pool& workers_;
  ServerOptions options_;
  Router router_;
  std::vector<Middleware> middlewares_;
  Handler chain_;  // composed once at Serve

  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  // The connections' time limits, on the acceptor's strand; shared with the handlers that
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
