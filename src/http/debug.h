#pragma once
// Routes of debug mode only: the API document and runtime profiling.
#include <string_view>

#include "http/server.h"

namespace share::http {

// GET "/swagger/index.html" and "/swagger/doc.json"; GET "/debug/pprof/" with heap, allocs,
// cmdline, profile, symbol and trace.
void RegisterDebugRoutes(Router& r);

// The OpenAPI 3 document of the HTTP API, and a page that shows it.
std::string_view OpenAPIDocument();
std::string_view SwaggerPage();

}  // namespace share::http
