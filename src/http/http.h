#pragma once
// The HTTP front door of the share service: the four operations under "/share/v2", the
// metrics under "/metric", and in debug mode the API document and profiling routes.
//
//   auto srv = http::New(shards::Runtime::Default(), cfg->RunMode, {&ops, merchants});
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
  // The merchant's record, for its signing secret (the merchant directory at run time).
  MerchantLookup merchants;
};

// "debug" (also for ""), "release" or "test"; anything else is an error naming it.
errs::Error ValidMode(std::string_view mode);

// The server with its middleware and routes for the mode, on the shards of `runtime`; what
// still blocks (the operations, the merchant lookup, the profiling routes) runs on its blocking
// pool.
errs::Result<std::unique_ptr<Server>> New(shards::Runtime& runtime, std::string_view mode, Deps deps,
                                          ServerOptions options = {});

// The four handlers, exposed for the server's construction and tests. The operations block on
// their stores, so they run on `blocking`.
void RegisterShareRoutes(Router& r, ops::Service& ops);
// GET "/metric": the metrics registry plus the route's own scrape metrics.
void RegisterMetricRoute(Router& r);

}  // namespace share::http
