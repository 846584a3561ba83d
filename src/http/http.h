#pragma once
// The HTTP front door of the share service: the four operations under "/share/v2", the
// metrics under "/metric", and in debug mode the API document and profiling routes.
//
//   auto srv = http::New(io, workers, cfg->RunMode, {&ops, secrets});
//   (*srv)->Listen("", cfg->HTTPPort);  (*srv)->Serve();   // until Shutdown
#include <memory>
#include <string_view>

#include "base/errs.h"
#include "http/middleware.h"
#include "http/server.h"

namespace share::ops {
class Service;
}

namespace share::http {

struct Deps {
  ops::Service* ops = nullptr;
  // The merchant's signing secret (from the merchant directory at run time).
  SecretLookup secrets;
};

// "debug" (also for ""), "release" or "test"; anything else is an error naming it.
errs::Error ValidMode(std::string_view mode);

// The server with its middleware and routes for the mode.
errs::Result<std::unique_ptr<Server>> New(boost::asio::io_context& io, boost::asio::thread_pool& workers,
                                          std::string_view mode, Deps deps, ServerOptions options = {});

// The four handlers, exposed for the server's construction and tests.
void RegisterShareRoutes(Router& r, ops::Service& ops);
// GET "/metric": the metrics registry plus the route's own scrape metrics.
void RegisterMetricRoute(Router& r);

}  // namespace share::http
