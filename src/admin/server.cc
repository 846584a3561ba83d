#include "admin/server.h"

#include <chrono>

#include "base/log.h"
#include "http/server.h"
#include "metrics/recent.h"

namespace share::admin {

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Private(http::Context& c) {
  auto& res = c.Res();
  res.set("Cache-Control", "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("X-Frame-Options", "DENY");
  // The page's script and style are inline; nothing else is loaded from anywhere.
  res.set("Content-Security-Policy",
          "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:");
}

}  // namespace

Listener::~Listener() { Shutdown(Deadline::After(std::chrono::seconds(1))); }

void Listener::Shutdown(Deadline deadline) {
  if (server_) (void)server_->Shutdown(deadline);
  if (thread_.joinable()) thread_.join();
}

errs::Result<std::unique_ptr<Listener>> Start(shards::Runtime& runtime, std::string_view listen, bool allow_public,
                                              Sources sources) {
  auto addr = ParseListen(listen, allow_public);
  if (!addr) return errs::Unexpected(addr.error());

  std::unique_ptr<Listener> l(new Listener());
  l->sources_ = std::move(sources);
  http::ServerOptions opts;
  opts.body_limit = 4 << 10;  // the page takes no bodies
  l->server_ = std::make_unique<http::Server>(runtime, opts);
  const Sources* src = &l->sources_;
  auto& routes = l->server_->Routes();
  routes.GET("/", [](http::Context& c) -> boost::asio::awaitable<void> {
    Private(c);
    c.Write(200, "text/html; charset=utf-8", std::string(PageHTML()));
    co_return;
  });
  routes.GET("/status.json", [src](http::Context& c) -> boost::asio::awaitable<void> {
    Private(c);
    int seconds = 300;
    if (std::string s = c.Query("seconds"); !s.empty()) {
      try {
        seconds = std::stoi(s);
      } catch (...) {
        c.JSON(400, R"({"error":"seconds must be a number"})");
        co_return;
      }
    }
    seconds = std::clamp(seconds, 1, metrics::Recent::kSeconds);
    c.JSON(200, StatusJSON(*src, NowUnix(), seconds));
  });

  auto port = l->server_->Listen(addr->host, addr->port);
  if (!port) return errs::Unexpected(errs::Wrap(port.error(), "admin listen " + std::string(listen)));
  l->port_ = *port;
  l->thread_ = std::thread([s = l->server_.get()] {
    errs::Error err = s->Serve();
    if (err && !(err == http::ErrServerClosed)) log::Error("admin page stopped", "error", err.Text());
  });
  log::Info("admin page serving", "addr", addr->host + ":" + std::to_string(*port));
  return l;
}

}  // namespace share::admin
