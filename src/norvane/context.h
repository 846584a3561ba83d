#pragma once
// Per-call context: deadline, request metadata, ignore-reply flag and pinned address.
// Contexts are small values; the metadata map is shared by reference between copies,
// so SetMeta on a context that already has a map changes what every holder sends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace norvane {

using MetaMap = std::unordered_map<std::string, std::string>;
using MetaPtr = std::shared_ptr<MetaMap>;
using Clock = std::chrono::steady_clock;

// Names of the framework-reserved context keys. A distinct type so that they cannot
// be confused with ordinary metadata texts.
struct ContextKey {
  const char* name;
};
inline constexpr ContextKey kMetaDataKey{"norvane_meta_data"};
inline constexpr ContextKey kIgnoreReplyKey{"norvane_ignore_reply"};
inline constexpr ContextKey kServiceAddrKey{"norvane_service_addr"};
// Request metadata: how long the caller still waits, in milliseconds (decimal). A server gives
// the call a deadline that far from when the frame was read; callers that do not send it get
// none from the framework. A time left rather than a time point: the two ends' clocks differ.
inline constexpr ContextKey kTimeoutKey{"norvane_timeout_ms"};

struct CallContext {
  std::optional<Clock::time_point> deadline;  // none: never ends
  MetaPtr meta;                               // "norvane_meta_data"
  bool ignore_reply = false;                  // "norvane_ignore_reply"
  std::optional<std::string> service_addr;    // "norvane_service_addr"

  static CallContext Background() { return {}; }
  static CallContext WithTimeout(std::chrono::nanoseconds d) {
    CallContext c;
    c.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    return c;
  }
  bool Expired() const { return deadline && Clock::now() >= *deadline; }
};

// The deadline a request's metadata asks for (kTimeoutKey, counted from `now`), or none when it
// carries no such entry or a value that is not a decimal number of milliseconds.
inline std::optional<Clock::time_point> DeadlineFromMeta(const MetaMap& meta, Clock::time_point now) {
  auto it = meta.find(kTimeoutKey.name);
  if (it == meta.end() || it->second.empty() || it->second.size() > 12) return std::nullopt;
  int64_t ms = 0;
  for (char ch : it->second) {
    if (ch < '0' || ch > '9') return std::nullopt;
    ms = ms * 10 + (ch - '0');
  }
  return now + std::chrono::milliseconds(ms);
}

// Sets `key` in the context's metadata map. A context that already carries a map is
// returned as is (same map); otherwise a copy carrying a new map holding only `key`.
inline CallContext SetMeta(const CallContext& ctx, const std::string& key, const std::string& value) {
  if (ctx.meta) {
    (*ctx.meta)[key] = value;
    return ctx;
  }
  CallContext out = ctx;
  out.meta = std::make_shared<MetaMap>();
  (*out.meta)[key] = value;
  return out;
}

}  // namespace norvane
