/*
 * Checks the run mode, builds the server on the given runtime and fits it with middleware and
 * routes. Debug mode adds its own routes, release mode the address filter, and test mode neither.
 * The share routes keep a reference to the operations service, so that object must outlive the
 * server.
 */
#include "http/http.h"

#include <string>

#include "http/debug.h"

namespace share::http {

errs::Error ValidMode(std::string_view mode) {
  if (mode.empty() || mode == "debug" || mode == "release" || mode == "test") return {};
  return errs::Error::New("unknown http mode: " + std::string(mode) + " (available: debug, release, test)");
}

errs::Result<std::unique_ptr<Server>> New(shards::Runtime& runtime, std::string_view mode, Deps deps,
                                          ServerOptions options) {
  if (errs::Error err = ValidMode(mode)) return errs::Unexpected(err);
  // An empty mode passes the check above as it is, and only here becomes "debug", so it gets the
  // debug routes too.
  if (mode.empty()) mode = "debug";
  auto srv = std::make_unique<Server>(runtime, options);
  if (mode == "debug") RegisterDebugRoutes(srv->Routes(), runtime.Blocking());
  if (mode == "release") srv->Use(AddressFilter());
  srv->Use(Recovery());
  srv->Use(Cors());
  srv->Use(Signature(std::move(deps.merchants)));
  // Metrics keeps a reference to the server's router. The server sits on the heap and only its
  // pointer is returned, so the reference holds.
  srv->Use(Metrics(srv->Routes()));
  RegisterMetricRoute(srv->Routes());
  // Without an operations service the server still comes up, just with no share routes.
  if (deps.ops) RegisterShareRoutes(srv->Routes(), *deps.ops);
  return srv;
}

}  // namespace share::http
