#pragma once
// The RPC client: calls "service.method" on one instance chosen through the registry
// and the balancer, over one multiplexed connection per instance.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvane/context.h"
#include "norvane/error.h"
#include "norvane/group.h"
#include "norvane/options.h"

namespace google::protobuf {
class MessageLite;
}

namespace norvane {

// An argument already encoded; sent as the body unchanged.
struct BroadcastArg {
  std::string data;
};

// A call argument: a protobuf message, or bytes already encoded.
class Arg {
 public:
  Arg(const google::protobuf::MessageLite& m) : msg_(&m) {}  // NOLINT: implicit by design
  Arg(const BroadcastArg& b) : encoded_(&b.data) {}          // NOLINT
  Arg() = default;                                            // no argument (heartbeats)
  const google::protobuf::MessageLite* Msg() const { return msg_; }
  const std::string* Encoded() const { return encoded_; }

 private:
  const google::protobuf::MessageLite* msg_ = nullptr;
  const std::string* encoded_ = nullptr;
};

class DoneQueue;

// One outstanding call. `reply` must stay valid until the call completes.
struct Call {
  std::string ServiceMethod;  // empty for a heartbeat
  google::protobuf::MessageLite* Reply = nullptr;
  Error error;
  std::shared_ptr<DoneQueue> Done;
  uint64_t seq = 0;
  std::function<void(Call&)> on_done;  // internal completion hook (heartbeats)
};

// Buffered completion queue: completed calls are put here without waiting.
class DoneQueue {
 public:
  explicit DoneQueue(size_t capacity) : capacity_(capacity) {}
  size_t Capacity() const { return capacity_; }
  void Push(std::shared_ptr<norvane::Call> c);
  std::shared_ptr<norvane::Call> Pop();
  // Null when `deadline` passes first; no deadline waits without end.
  std::shared_ptr<norvane::Call> PopUntil(const std::optional<Clock::time_point>& deadline);

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<norvane::Call>> q_;
};

struct BroadcastReply {
  int Succ = 0;
  int Fail = 0;
  int Total = 0;
  Error Err;
  std::vector<std::shared_ptr<google::protobuf::MessageLite>> Reply;
};

using CallFunc = std::function<Error(const CallContext&, const std::string& service_method, Arg arg,
                                     google::protobuf::MessageLite* reply)>;
using GoFunc = std::function<std::pair<std::shared_ptr<norvane::Call>, Error>(
    const CallContext&, const std::string& service_method, Arg arg, google::protobuf::MessageLite* reply,
    std::shared_ptr<DoneQueue> done)>;

class ClientFilter {
 public:
  virtual ~ClientFilter() = default;
  virtual CallFunc FilterCall(CallFunc next) { return next; }
  virtual GoFunc FilterGo(GoFunc next) { return next; }
};

class RpcConn;

struct FilterClient {
  std::shared_ptr<RpcConn> bc;
  GoFunc goHandle;
  CallFunc callHandle;
};

class Client {
 public:
  static std::unique_ptr<Client> NewClient(std::initializer_list<Option> opts = {});
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Synchronous: returns when the reply is decoded, the call failed, or the context's
  // deadline passed ("client request timeout"). Blocks the calling thread: do not call
  // from the framework's I/O threads.
  Error Call(const CallContext& ctx, const std::string& service_method, Arg arg,
             google::protobuf::MessageLite* reply);
  // Asynchronous: the call is sent and returned at once and arrives on `done` (a new
  // queue of capacity 10 when none is given) when it completes. The context only picks
  // the connection and carries metadata.
  std::pair<std::shared_ptr<norvane::Call>, Error> Go(const CallContext& ctx, const std::string& service_method, Arg arg,
                                             google::protobuf::MessageLite* reply,
                                             std::shared_ptr<DoneQueue> done = nullptr);
  // Calls every instance; replies are new values of `reply_type`'s type.
  BroadcastReply Broadcast(const CallContext& ctx, const std::string& service_method, Arg arg,
                           const google::protobuf::MessageLite& reply_type);
  void AddFilter(std::shared_ptr<ClientFilter> f);
  Error Close();
  const Options& GetOptions() const { return options_; }
  // Server addresses this client holds a connection (or a connection attempt) to.
  size_t ConnectionCount() {
    size_t n = 0;
    clients_.Range([&n](const std::string&, const std::shared_ptr<FilterClient>&) {
      ++n;
      return true;
    });
    return n;
  }

 private:
  struct Selected {
    std::shared_ptr<FilterClient> fc;
    std::string key;
  };
  std::pair<Selected, Error> selectClient(const CallContext& ctx, const std::string& service_method);
  // The instance's connection, opened if need be within the call's deadline (and dialTimeout).
  std::pair<std::shared_ptr<FilterClient>, Error> getClient(const ServiceInfo& info, const CallContext& ctx);
  // Instances whose last dial failed, and when: they are tried after the others for a moment.
  bool dialFailedLately(const std::string& key);
  void noteDial(const std::string& key, bool failed);

  Options options_;
  Group<std::shared_ptr<FilterClient>> clients_;
  std::mutex filters_mu_;
  std::vector<std::shared_ptr<ClientFilter>> filters_;
  std::atomic<bool> closed_{false};
  std::mutex dial_mu_;
  std::unordered_map<std::string, Clock::time_point> dial_failed_;
  std::atomic<size_t> dial_failures_{0};  // entries of dial_failed_: none is the common case
};

}  // namespace norvane
