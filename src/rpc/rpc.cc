#include "rpc/rpc.h"

#include <chrono>
#include <cstdlib>

#include "base/log.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "norvane/registry/nacos.h"
#include "shards/runtime.h"

namespace share::rpc {

const errs::Error ErrAwardsNotServed = errs::Error::New("award methods are not served by this instance");

namespace {

// The client sees the operation's text with status 2; the code of the root cause travels in
// the text's table value, as the operations already reduced what they return.
norvane::Error ToRPC(const errs::Error& err) {
  if (!err) return {};
  return norvane::Error(err.Text());
}

}  // namespace

std::chrono::milliseconds RequestBudget() {
  static const std::chrono::milliseconds budget = [] {
    constexpr std::chrono::milliseconds kDefault{3000};
    const char* v = std::getenv("SHARE_RPC_BUDGET_MS");
    if (!v || !*v) return kDefault;
    char* end = nullptr;
    unsigned long long ms = std::strtoull(v, &end, 10);
    // A value that is not a positive number of milliseconds (up to a day) keeps the default: a
    // typo must not leave requests without a bound.
    if (*end != '\0' || ms == 0 || ms > 86'400'000ull) {
      log::Warn("SHARE_RPC_BUDGET_MS ignored", "value", std::string(v), "budget_ms", kDefault.count());
      return kDefault;
    }
    return std::chrono::milliseconds(ms);
  }();
  return budget;
}

Server::Server(ops::Service& ops, AwardMethods* awards, boost::asio::thread_pool* blocking,
               std::chrono::milliseconds budget)
    : ops_(ops),
      awards_(awards),
      blocking_(blocking ? *blocking : shards::Runtime::Default().Blocking()),
      budget_(budget) {}

Deadline Server::RequestDeadline(const norvane::CallContext& ctx) const {
  Deadline d = Deadline::After(budget_);
  return ctx.deadline ? d.Min(Deadline::At(*ctx.deadline)) : d;
}

template <class F>
Server::Task<norvane::Error> Server::offload(F fn) {
  co_return co_await shards::Offload(blocking_, std::move(fn));
}

ops::RequestContext Server::ContextOf(const norvane::CallContext& ctx, const std::string& reqID) const {
  ops::RequestContext rc;
  rc.deadline = RequestDeadline(ctx);
  rc.req_id = reqID;
  return rc;
}

// The share operations are coroutines: awaited here, on the connection's shard.
Server::Task<norvane::Error> Server::GetLimit(const norvane::CallContext& ctx, const pb::ArgLimit& arg,
                                              pb::LimitInfo* reply) {
  const ops::RequestContext rc = ContextOf(ctx, arg.req_id());
  errs::Error err = co_await ops_.GetLimit(rc, arg, reply);
  co_return ToRPC(err);
}

Server::Task<norvane::Error> Server::ShareData(const norvane::CallContext& ctx, const pb::ArgShare& arg,
                                               pb::ShareData* reply) {
  const ops::RequestContext rc = ContextOf(ctx, arg.req_id());
  ops::RespShareData resp;
  errs::Error err = co_await ops_.ShareData(rc, arg, &resp);
  if (err) co_return ToRPC(err);
  ops::ToProto(resp, reply);
  co_return norvane::Error();
}

Server::Task<norvane::Error> Server::Report(const norvane::CallContext& ctx, const pb::ArgReport& arg,
                                            pb::ReplyReport* reply) {
  const ops::RequestContext rc = ContextOf(ctx, arg.req_id());
  errs::Error err = co_await ops_.Report(rc, arg, reply);
  co_return ToRPC(err);
}

Server::Task<norvane::Error> Server::Fission(const norvane::CallContext& ctx, const pb::ArgFission& arg,
                                             pb::ResponseCommonStatus* reply) {
  const ops::RequestContext rc = ContextOf(ctx, arg.req_id());
  errs::Error err = co_await ops_.Fission(rc, arg, reply);
  co_return ToRPC(err);
}

// ShareAwards is a coroutine too: it waits for the award Redis and the prop server on this shard.
Server::Task<norvane::Error> Server::ShareAwards(const norvane::CallContext& ctx, const awpb::ArgAward& arg,
                                                 awpb::ResponseAwards* reply) {
  if (!awards_) co_return ToRPC(ErrAwardsNotServed);
  const Deadline d = RequestDeadline(ctx);
  auto awarding = awards_->ShareAwards(d, arg, reply);
  errs::Error err = co_await std::move(awarding);
  co_return ToRPC(err);
}

// The table edits block on MySQL: run on the blocking pool and awaited. Each lambda, and the
// awaitable, is made in a local before it is awaited, and the lambda holds references only: g++ 12
// mishandles temporaries with destructors inside a co_await expression.
Server::Task<norvane::Error> Server::FuncAwards(const norvane::CallContext& ctx, const pb::FuncAward& arg,
                                                awpb::ResponseAwards* reply) {
  if (!awards_) co_return ToRPC(ErrAwardsNotServed);
  const Deadline d = RequestDeadline(ctx);
  auto edit = [&] { return ToRPC(awards_->FuncAwards(d, arg, reply)); };
  auto edited = offload(edit);
  co_return co_await std::move(edited);
}

Server::Task<norvane::Error> Server::UpdateFuncAwards(const norvane::CallContext& ctx, const pb::FuncAward& arg,
                                                      awpb::ResponseAwards* reply) {
  if (!awards_) co_return ToRPC(ErrAwardsNotServed);
  const Deadline d = RequestDeadline(ctx);
  auto edit = [&] { return ToRPC(awards_->UpdateFuncAwards(d, arg, reply)); };
  auto edited = offload(edit);
  co_return co_await std::move(edited);
}

Server::Task<norvane::Error> Server::DeleteFuncAwards(const norvane::CallContext& ctx, const pb::ReqFuncAward& arg,
                                                      awpb::ResponseAwards* reply) {
  if (!awards_) co_return ToRPC(ErrAwardsNotServed);
  const Deadline d = RequestDeadline(ctx);
  auto edit = [&] { return ToRPC(awards_->DeleteFuncAwards(d, arg, reply)); };
  auto edited = offload(edit);
  co_return co_await std::move(edited);
}

// A read of the in-memory table: answered here, on the shard, with no thread change.
Server::Task<norvane::Error> Server::FuncAwardsInfo(const norvane::CallContext& ctx, const pb::ReqFuncAward& arg,
                                                    pb::RespFuncAwardInfo* reply) {
  if (!awards_) co_return ToRPC(ErrAwardsNotServed);
  co_return ToRPC(awards_->FuncAwardsInfo(RequestDeadline(ctx), arg, reply));
}

norvane::Methods<Server> Server::Methods() {
  norvane::Methods<Server> m(this, "Server");
  m.Add("GetLimit", &Server::GetLimit)
      .Add("ShareData", &Server::ShareData)
      .Add("Report", &Server::Report)
      .Add("Fission", &Server::Fission)
      .Add("ShareAwards", &Server::ShareAwards)
      .Add("FuncAwards", &Server::FuncAwards)
      .Add("UpdateFuncAwards", &Server::UpdateFuncAwards)
      .Add("DeleteFuncAwards", &Server::DeleteFuncAwards)
      .Add("FuncAwardsInfo", &Server::FuncAwardsInfo);
  return m;
}

PrometheusFilter::PrometheusFilter(std::string service, const std::vector<norvane::MethodEntry>& methods)
    : service_(std::move(service)) {
  for (const auto& m : methods) methods_.insert(m.name);
}

std::string_view PrometheusFilter::MethodLabel(const norvane::Message& req) const {
  if (req.GetType() == norvane::kTypeHeartbeat) return {};
  if (req.GetService() == service_ && methods_.contains(req.GetMethod())) return req.GetMethod();
  return kUnknownMethod;
}

norvane::RequestHandlerFunc PrometheusFilter::FilterRequestHandler(norvane::RequestHandlerFunc next) {
  return [this, next = std::move(next)](const norvane::CallContext& ctx, norvane::Message& req, norvane::Message& resp,
                                        norvane::Transporter& conn) -> boost::asio::awaitable<norvane::HandleResult> {
    metrics::TaskGuard task;
    auto start = std::chrono::steady_clock::now();
    norvane::HandleResult r = co_await next(ctx, req, resp, conn);
    auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string_view method = MethodLabel(req);
    const char* status = r.err ? "failed" : "ok";
    metrics::IncRPCTotal(method, status);
    metrics::ObserveRPCDuration(method, status, std::chrono::duration<double>(elapsed).count());
    co_return r;
  };
}

norvane::Error Host::RunRPC(Server& svc) {
  auto cfg = config::Global().Current();
  const config::EntityNacos nacos = cfg->Nacos.value_or(config::EntityNacos{});
  auto [registry, err] =
      norvane::NewRegistryWithDefaultConfig(nacos.NamespaceID, nacos.IP, static_cast<uint64_t>(nacos.Port));
  if (err) return err;
  // All interfaces, announced under the machine's first non-loopback address, unless the
  // operator pins one: SHARE_RPC_HOST=127.0.0.1 keeps a one-machine stack (load and fault runs,
  // several instances side by side) on loopback, listening and announced alike.
  const char* host = std::getenv("SHARE_RPC_HOST");
  return Run(svc, cfg->Name, registry, std::string(host ? host : "") + ":" + std::to_string(cfg->RPCPort));
}

norvane::Error Host::Run(Server& svc, const std::string& name, std::shared_ptr<norvane::Registry> registry,
                         const std::string& address) {
  auto [server, err] = norvane::Server::NewServer(name, {norvane::WithRegistry(std::move(registry))});
  if (err) return err;
  auto methods = svc.Methods();
  server->AddFilter(std::make_shared<PrometheusFilter>(name, methods.Entries()));
  if (norvane::Error e = server->Register(methods, {})) return e;
  {
    std::lock_guard lock(mu_);
    // Closed before the server existed: the process is stopping, nothing to serve.
    if (closed_) return norvane::ErrConnIsClosed();
    server_ = server.get();
  }
  norvane::Error served = server->Serve("tcp", address);
  {
    std::lock_guard lock(mu_);
    // Close may be running on the server right now; it owns the pointer until it returns.
    server_ = nullptr;
  }
  // Serve ends before Close has finished awaiting requests and deregistering; Close holds the
  // server object through that (see Close), so it is destroyed only afterwards.
  std::lock_guard lock(close_mu_);
  return served;
}

norvane::Error Host::Close() {
  std::lock_guard closing(close_mu_);
  norvane::Server* s = nullptr;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    s = server_;
  }
  if (!s) return {};
  return s->Close();
}

size_t Host::ConnectionCount() {
  // server_ is cleared under mu_ before the server can be destroyed, so it is valid while held.
  std::lock_guard lock(mu_);
  return server_ ? server_->ConnectionCount() : 0;
}

}  // namespace share::rpc
