#pragma once
// Settings shared by servers and clients, built from defaults and option functions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "norvane/context.h"
#include "norvane/error.h"
#include "norvane/registry/registry.h"

namespace shards {
class Runtime;
}

namespace norvane {

class Balancer {
 public:
  virtual ~Balancer() = default;
  // Picks one of `list` (never empty when it succeeds) for a call.
  virtual Error Next(const CallContext& ctx, const ServiceList& list, const std::string& service_method,
                     const ServiceInfo** out) = 0;
};

// Stateless: one instance is used as is, otherwise the current Unix time in
// microseconds modulo the list length.
class DefaultBalancer final : public Balancer {
 public:
  Error Next(const CallContext& ctx, const ServiceList& list, const std::string& service_method,
             const ServiceInfo** out) override;
};

struct Options {
  std::string protocolName;
  std::string codecName;
  std::string transporterName;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<Balancer> balancer;
  int64_t heartbeatInterval = 60;  // seconds; 0 or less disables client heartbeats
  // Longest a client waits for a new connection to open, within the call's own deadline. An
  // instance whose host is down but still listed answers no SYN; the call then goes to another
  // listed instance instead of waiting out the kernel's retries.
  std::chrono::milliseconds dialTimeout{1000};
  int maxConcurrentRequests = 1024;
  bool enableMessagePool = false;
  // Frames announcing more than this many bytes are refused before any allocation.
  uint32_t maxMessageLength = 64u << 20;
  // Bounds of one server connection, so that a client cannot pile up requests or fill
  // the process's memory: no more frames are read while this many of its requests are
  // running or more than this many bytes of its responses are unwritten (reading resumes
  // as they drain), and a response write that makes no progress for this long closes the
  // connection. NewOptions takes them from NORVANE_MAX_INFLIGHT, NORVANE_MAX_PENDING_BYTES
  // and NORVANE_WRITE_TIMEOUT_MS.
  int maxInflight = 1024;
  size_t maxPendingBytes = size_t{64} << 20;
  std::chrono::milliseconds writeTimeout{30000};
  // Where connections live: each accepted (server) or dialled (client) connection belongs to
  // one shard of this runtime for its life, and the requests and calls on it run there. Null:
  // shards::Runtime::Default().
  shards::Runtime* runtime = nullptr;
  // Synchronous methods (Error (T::*)(ctx, arg, reply)) may block, so a server runs them on the
  // runtime's blocking pool and awaits them there. A server whose synchronous methods never
  // block (answers from memory: the stand-ins) runs them on the connection's shard instead:
  // the hand-off to the pool and back costs more than such a method. Coroutine methods always
  // run on the shard.
  bool inlineHandlers = false;

  const std::string& GetProtocolName() const { return protocolName; }
  const std::string& GetCodecName() const { return codecName; }
  const std::string& GetTransporterName() const { return transporterName; }
  const std::shared_ptr<Registry>& GetRegistry() const { return registry; }
  const std::shared_ptr<Balancer>& GetBalancer() const { return balancer; }
  int64_t GetHeartbeatInterval() const { return heartbeatInterval; }
  int GetMaxConcurrentRequests() const { return maxConcurrentRequests; }
  // The runtime itself (the default one when none was given).
  shards::Runtime& Runtime() const;
};

using Option = std::function<void(Options&)>;

Options NewOptions(std::initializer_list<Option> opts = {});

Option WithRegistry(std::shared_ptr<Registry> r);
Option WithBalancer(std::shared_ptr<Balancer> b);
Option WithProtocol(std::string name);
Option WithCodec(std::string name);
Option WithTransporter(std::string name);
Option WithHeartbeatInterval(int64_t seconds);
Option WithDialTimeout(std::chrono::milliseconds t);
Option WithMaxConcurrentRequests(int n);
Option WithMessagePool(bool enable);
Option WithMaxMessageLength(uint32_t bytes);
Option WithMaxInflight(int n);
Option WithMaxPendingBytes(size_t bytes);
Option WithWriteTimeout(std::chrono::milliseconds t);
Option WithInlineHandlers(bool enable);
Option WithRuntime(shards::Runtime& rt);

}  // namespace norvane
