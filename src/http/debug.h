#pragma once
// Routes of debug mode only: the API document and runtime profiling.
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "http/server.h"

namespace share::http {

// GET "/swagger/index.html" and "/swagger/doc.json"; GET "/debug/pprof/" with heap, allocs,
// cmdline, profile, symbol and trace. What reads files or drives the profilers runs on
// `blocking`.
void RegisterDebugRoutes(Router& r, boost::asio::thread_pool& blocking);

// The OpenAPI 3 document of the HTTP API, and a page that shows it.
std::string_view OpenAPIDocument();
std::string_view SwaggerPage();

}  // namespace share::http
