#pragma once
// The RPC front door: the share service's nine methods on norvane. Each method is a coroutine
// on the connection's shard: the framework decoded its message, the method builds the
// request's deadline, runs the operation and hands back the reply; the operations themselves
// live in ops/ and award/. The share operations and ShareAwards are awaited on the shard;
// FuncAwardsInfo answers there from memory; the three methods that edit the award table block
// on MySQL and run on the shard runtime's blocking pool, awaited.
//
//   rpc::Server svc(ops);                  // the service object; award methods from `awards`
//   rpc::Host host;
//   std::thread t([&] { auto err = host.RunRPC(svc); ... });   // blocks while serving
//   host.Close();                          // running requests finish, instance deregistered
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "norvane/registry/registry.h"
#include "norvane/server.h"
#include "ops/ops.h"
#include "proto/api.pb.h"
#include "proto/awards.pb.h"

namespace share::config {
struct EntityServer;
}

namespace share::rpc {

// The five award methods. They belong to the award dispatcher, which the process sets once it
// has one; until then the methods answer with ErrAwardsNotServed. The argument and the reply
// live until the call is done.
class AwardMethods {
 public:
  virtual ~AwardMethods() = default;
  // Awaited on the request's shard: it must not block.
  virtual boost::asio::awaitable<errs::Error> ShareAwards(Deadline, const awpb::ArgAward&, awpb::ResponseAwards*) = 0;
  // Table edits that block on MySQL: run on the blocking pool.
  virtual errs::Error FuncAwards(Deadline, const pb::FuncAward&, awpb::ResponseAwards*) = 0;
  virtual errs::Error UpdateFuncAwards(Deadline, const pb::FuncAward&, awpb::ResponseAwards*) = 0;
  virtual errs::Error DeleteFuncAwards(Deadline, const pb::ReqFuncAward&, awpb::ResponseAwards*) = 0;
  // A read of the in-memory table, run on the request's shard: it must not block.
  virtual errs::Error FuncAwardsInfo(Deadline, const pb::ReqFuncAward&, pb::RespFuncAwardInfo*) = 0;
};

// "award methods are not served by this instance"
extern const errs::Error ErrAwardsNotServed;

// The longest a request of this door may take, from its frame to its answer, when the caller
// asks for no shorter time: SHARE_RPC_BUDGET_MS, default 3000.
std::chrono::milliseconds RequestBudget();

// The service object: one value serves every call concurrently.
class Server {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  // `blocking`: where the award table's edits, which block, run; null is the blocking pool of
  // the shard runtime. `budget`: the door's time budget per request. Everything else is awaited
  // on the request's shard.
  explicit Server(ops::Service& ops, AwardMethods* awards = nullptr, boost::asio::thread_pool* blocking = nullptr,
                  std::chrono::milliseconds budget = RequestBudget());

  Task<norvane::Error> GetLimit(const norvane::CallContext& ctx, const pb::ArgLimit& arg, pb::LimitInfo* reply);
  Task<norvane::Error> ShareData(const norvane::CallContext& ctx, const pb::ArgShare& arg, pb::ShareData* reply);
  Task<norvane::Error> Report(const norvane::CallContext& ctx, const pb::ArgReport& arg, pb::ReplyReport* reply);
  Task<norvane::Error> Fission(const norvane::CallContext& ctx, const pb::ArgFission& arg,
                               pb::ResponseCommonStatus* reply);
  Task<norvane::Error> ShareAwards(const norvane::CallContext& ctx, const awpb::ArgAward& arg,
                                   awpb::ResponseAwards* reply);
  Task<norvane::Error> FuncAwards(const norvane::CallContext& ctx, const pb::FuncAward& arg,
                                  awpb::ResponseAwards* reply);
  Task<norvane::Error> UpdateFuncAwards(const norvane::CallContext& ctx, const pb::FuncAward& arg,
                                        awpb::ResponseAwards* reply);
  Task<norvane::Error> DeleteFuncAwards(const norvane::CallContext& ctx, const pb::ReqFuncAward& arg,
                                        awpb::ResponseAwards* reply);
  Task<norvane::Error> FuncAwardsInfo(const norvane::CallContext& ctx, const pb::ReqFuncAward& arg,
                                      pb::RespFuncAwardInfo* reply);

  // The registration table of the nine methods.
  norvane::Methods<Server> Methods();

  // A request's deadline: now plus the door's budget, or the caller's deadline (from the
  // frame) when that comes first.
  Deadline RequestDeadline(const norvane::CallContext& ctx) const;

 private:
  // Runs a blocking award method on the blocking pool and resumes the request with its result.
  template <class F>
  Task<norvane::Error> offload(F fn);
  ops::RequestContext ContextOf(const norvane::CallContext& ctx, const std::string& reqID) const;

  ops::Service& ops_;
  AwardMethods* awards_;
  boost::asio::thread_pool& blocking_;
  std::chrono::milliseconds budget_;
};

// Times every request (heartbeats included) into the RPC metrics: method without the service
// name, status "ok" or "failed" (a method that threw is "failed"). Holds a live-task mark while
// the request runs.
//
// Only the methods this server registered under its service name get a label (and a ring on
// the status page) of their own; heartbeats keep the empty method. Anything else a client
// names (no signature is needed to send a frame) is counted under kUnknownMethod: labels taken
// from the wire would let random names grow the registry without bound.
class PrometheusFilter final : public norvane::ServerFilter {
 public:
  PrometheusFilter(std::string service, const std::vector<norvane::MethodEntry>& methods);
  norvane::RequestHandlerFunc FilterRequestHandler(norvane::RequestHandlerFunc next) override;
  // The label a request is counted under.
  std::string_view MethodLabel(const norvane::Message& req) const;

 private:
  std::string service_;
  std::unordered_set<std::string> methods_;
};

// The method label of requests for methods this server does not have.
inline constexpr std::string_view kUnknownMethod = "unknown";

// Keeps the running RPC server so that the stop procedure can close it.
class Host {
 public:
  // Hosts `svc` as the configured `name` on ":rpc_port", registered in the configured Nacos.
  // Blocks while serving; after Close it returns "connection is closed".
  norvane::Error RunRPC(Server& svc);
  // As RunRPC, over a given registry and address (tests).
  norvane::Error Run(Server& svc, const std::string& name, std::shared_ptr<norvane::Registry> registry,
                     const std::string& address);
  // Closes the server: running requests are awaited, the listener closed, the instance
  // deregistered. Before RunRPC made its server, RunRPC will not serve at all.
  norvane::Error Close();
  // Client connections of the RPC server now (0 before it serves or after Close).
  size_t ConnectionCount();

 private:
  std::mutex mu_;
  std::mutex close_mu_;  // held through Close, so the server outlives it
  norvane::Server* server_ = nullptr;
  bool closed_ = false;
};

}  // namespace share::rpc
