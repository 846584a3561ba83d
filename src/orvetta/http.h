#pragma once
// A plain HTTP GET with a time-out that another thread can cut short, so that a client held
// in a 90-second long poll stops at once.
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "orvetta/error.h"

namespace orvetta {

// Go's url.QueryEscape: letters, digits and "-_.~" stay, a blank becomes "+", the rest is
// percent-encoded.
std::string QueryEscape(std::string_view s);

// The first non-loopback IPv4 address of the host's interfaces, as dotted text; empty if none.
std::string LocalIPv4();

class HttpGetter {
 public:
  struct Response {
    long status = 0;
    std::string body;
  };

  explicit HttpGetter(std::chrono::milliseconds timeout);
  ~HttpGetter();
  HttpGetter(const HttpGetter&) = delete;
  HttpGetter& operator=(const HttpGetter&) = delete;

  // Not for concurrent use: one request at a time.
  Result<Response> Get(const std::string& url);
  // Thread-safe: makes the request in progress, and every later one, fail with "canceled".
  void Cancel();

 private:
  std::chrono::milliseconds timeout_;
  void* multi_ = nullptr;
  void* easy_ = nullptr;
  std::atomic<bool> canceled_{false};
};

}  // namespace orvetta
