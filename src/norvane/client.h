#pragma once
// The RPC client: calls "service.method" on one instance chosen through the registry
// and the balancer, over a multiplexed connection to that instance.
//
// Connections belong to shards (shards::Runtime): a coroutine on a shard calls through that
// shard's own connection to the instance, so the call is framed, sent, answered and resumed
// on one thread, with no hand-off and no lock:
//
//   pb::MchInfo reply;
//   norvane::Error err = co_await client.CallAsync(ctx, "mchsrv.GetMchInfo", arg, &reply);
//
// Threads that are not shards (tools, the blocking operations) use Call, Go and Broadcast,
// which run the same call on the client's home shard and wait for it: they block, so they
// must not be called on a shard (the test build aborts if they are).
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

#include <boost/asio/awaitable.hpp>

#include "norvane/context.h"
#include "norvane/error.h"
#include "norvane/options.h"

namespace google::protobuf {
class MessageLite;
}

namespace norvane {

namespace asio = boost::asio;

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
  bool completed = false;
  // Internal: when a call that waits for its answer gives up (none: never), and what runs once
  // when it completes, on the connection's shard.
  Clock::time_point deadline = Clock::time_point::max();
  std::move_only_function<void(const Error&)> on_done;
};

// Buffered completion queue: completed calls are put here without waiting. Pop and PopUntil
// block the calling thread.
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

// Hooks around the blocking entries Call and Go (CallAsync is not filtered). The first filter
// added is the outermost; a filter affects the calls made after it was added.
class ClientFilter {
 public:
  virtual ~ClientFilter() = default;
  virtual CallFunc FilterCall(CallFunc next) { return next; }
  virtual GoFunc FilterGo(GoFunc next) { return next; }
};

class RpcConn;

class Client {
 public:
  static std::unique_ptr<Client> NewClient(std::initializer_list<Option> opts = {});
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The call as a coroutine: completes when the reply is decoded into `reply`, the call
  // failed, or the context's deadline passed ("client request timeout"); a new connection's
  // dial is bounded by that deadline too (and by dialTimeout). Called on a shard of the
  // client's runtime it uses that shard's connection and never leaves the shard; called from
  // any other coroutine it runs on the client's home shard and resumes the caller on its own
  // executor. `arg` and `reply` must outlive the call.
  asio::awaitable<Error> CallAsync(CallContext ctx, std::string service_method, Arg arg,
                                   google::protobuf::MessageLite* reply);
  // Synchronous: CallAsync on the home shard, waited for by the calling thread. Blocks: not
  // on a shard.
  Error Call(const CallContext& ctx, const std::string& service_method, Arg arg,
             google::protobuf::MessageLite* reply);
  // Asynchronous: the call is sent and returned at once and arrives on `done` (a new
  // queue of capacity 10 when none is given) when it completes. The context only picks
  // the connection and carries metadata. Waits for the send: not on a shard.
  std::pair<std::shared_ptr<norvane::Call>, Error> Go(const CallContext& ctx, const std::string& service_method, Arg arg,
                                             google::protobuf::MessageLite* reply,
                                             std::shared_ptr<DoneQueue> done = nullptr);
  // Calls every instance; replies are new values of `reply_type`'s type. Blocks: not on a
  // shard.
  BroadcastReply Broadcast(const CallContext& ctx, const std::string& service_method, Arg arg,
                           const google::protobuf::MessageLite& reply_type);
  void AddFilter(std::shared_ptr<ClientFilter> f);
  Error Close();
  const Options& GetOptions() const;
  // Connections (and connection attempts) this client holds: at most one per instance on each
  // shard that called it.
  size_t ConnectionCount() const;

  struct Core;  // what the client's coroutines and connections share

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace norvane
