/*
 * Builds the settings that servers and clients start from. NewOptions layers three sources, each
 * overriding the one before: the in-class defaults, the connection bounds from the environment,
 * then the caller's option functions in the order given. It registers the built-ins first, because
 * the default names it copies come from the registries they fill. Registration and the reading of
 * the environment each happen once per process, so changing a variable after that has no effect.
 */
#include "norvane/options.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "norvane/codec/proto.h"
#include "norvane/log.h"
#include "norvane/protocol/tcp.h"
#include "norvane/transport/transport.h"
#include "shards/runtime.h"

namespace norvane {

// Concurrent first callers wait in call_once until registration has finished, so none sees
// half-filled registries. A host that has already registered "tcp" or "proto" itself makes this
// abort, since a duplicate name is an error.
void RegisterBuiltins() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The built-ins are the defaults; if they cannot be registered the process cannot
    // speak the protocol at all.
    Error e = RegisterProtocol("tcp", std::make_shared<TcpProtocol>());
    if (!e) e = RegisterCodec("proto", std::make_shared<ProtoCodec>());
    if (!e) e = RegisterTransporter("socket", NewSocketTransporter, NewSocketServerTransporter);
    if (e) {
      Errorf("norvane: failed to register built-ins: {}", e.Text());
      std::abort();
    }
  });
}

// On success `*out` points into `list`, so it is valid only while the caller keeps the list
// unchanged. With three instances and a clock reading of 1000001 microseconds the index is 1000001
// % 3 = 2.
Error DefaultBalancer::Next(const CallContext&, const ServiceList& list, const std::string&,
                            const ServiceInfo** out) {
  if (list.empty()) return ErrServiceListEmpty();
  if (list.size() == 1) {
    *out = &list[0];
    return {};
  }
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  *out = &list[static_cast<uint64_t>(us) % list.size()];
  return {};
}

namespace {

// A positive decimal from the environment, else `def` (a bad value is not worth failing
// start-up for: the defaults are safe).
uint64_t EnvPositive(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  // Trailing text, as in "12x", leaves `end` on the x and gives the default. An overflowing number
  // comes back from strtoull as its maximum, so the 2^40 limit rejects it too.
  if (*end != '\0' || n == 0 || n > (uint64_t{1} << 40)) return def;
  return n;
}

struct ConnBounds {
  int max_inflight;
  size_t max_pending;
  std::chrono::milliseconds write_timeout;
};

const ConnBounds& EnvConnBounds() {
  static const ConnBounds b = [] {
    // A plain Options and not NewOptions, which calls this function and would re-enter the
    // initialisation of the static.
    Options d;
    return ConnBounds{
        static_cast<int>(std::min<uint64_t>(EnvPositive("NORVANE_MAX_INFLIGHT", d.maxInflight), 1u << 30)),
        static_cast<size_t>(EnvPositive("NORVANE_MAX_PENDING_BYTES", d.maxPendingBytes)),
        std::chrono::milliseconds(EnvPositive("NORVANE_WRITE_TIMEOUT_MS", d.writeTimeout.count()))};
  }();
  return b;
}

}  // namespace

Options NewOptions(std::initializer_list<Option> opts) {
  RegisterBuiltins();
  Options o;
  const ConnBounds& b = EnvConnBounds();
  o.maxInflight = b.max_inflight;
  o.maxPendingBytes = b.max_pending;
  o.writeTimeout = b.write_timeout;
  o.protocolName = DefaultProtocolName();
  o.codecName = DefaultCodecName();
  o.transporterName = DefaultTransporterName();
  o.registry = std::make_shared<DefaultRegistry>();
  o.balancer = std::make_shared<DefaultBalancer>();
  for (const auto& f : opts) f(o);
  return o;
}

// The closure copies the pointer each time it is applied, so one Option can serve several Options,
// which then share the registry.
Option WithRegistry(std::shared_ptr<Registry> r) {
  return [r = std::move(r)](Options& o) { o.registry = r; };
}
Option WithBalancer(std::shared_ptr<Balancer> b) {
  return [b = std::move(b)](Options& o) { o.balancer = b; };
}
Option WithProtocol(std::string name) {
  return [name = std::move(name)](Options& o) { o.protocolName = name; };
}
Option WithCodec(std::string name) {
  return [name = std::move(name)](Options& o) { o.codecName = name; };
}
Option WithTransporter(std::string name) {
  return [name = std::move(name)](Options& o) { o.transporterName = name; };
}
Option WithHeartbeatInterval(int64_t seconds) {
  return [seconds](Options& o) { o.heartbeatInterval = seconds; };
}
Option WithDialTimeout(std::chrono::milliseconds t) {
  return [t](Options& o) { o.dialTimeout = t; };
}
Option WithMaxConcurrentRequests(int n) {
  return [n](Options& o) { o.maxConcurrentRequests = n; };
}
Option WithMessagePool(bool enable) {
  return [enable](Options& o) { o.enableMessagePool = enable; };
}
Option WithMaxMessageLength(uint32_t bytes) {
  return [bytes](Options& o) { o.maxMessageLength = bytes; };
}

Option WithMaxInflight(int n) {
  return [n](Options& o) { o.maxInflight = n; };
}
Option WithMaxPendingBytes(size_t bytes) {
  return [bytes](Options& o) { o.maxPendingBytes = bytes; };
}
Option WithWriteTimeout(std::chrono::milliseconds t) {
  return [t](Options& o) { o.writeTimeout = t; };
}

Option WithInlineHandlers(bool enable) {
  return [enable](Options& o) { o.inlineHandlers = enable; };
}

// Only the address is kept, so the runtime must outlive every Options built with it.
Option WithRuntime(shards::Runtime& rt) {
  return [rt = &rt](Options& o) { o.runtime = rt; };
}

shards::Runtime& Options::Runtime() const { return runtime ? *runtime : shards::Runtime::Default(); }

}  // namespace norvane
