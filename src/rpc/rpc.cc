#include "rpc/rpc.h"

#include <chrono>
#include <cstdlib>

#include "config/config.h"
#include "metrics/metrics.h"
#include "norvane/registry/nacos.h"

namespace share::rpc {

const errs::Error ErrAwardsNotServed = errs::Error::New("award methods are not served by this instance");

namespace {

Deadline DeadlineOf(const norvane::CallContext& ctx) {
  return ctx.deadline ? Deadline::At(*ctx.deadline) : Deadline::None();
}

// The client sees the operation's text with status 2; the code of the root cause travels in
// the text's table value, as the operations already reduced what they return.
norvane::Error ToRPC(const errs::Error& err) {
  if (!err) return {};
  return norvane::Error(err.Text());
}

}  // namespace

norvane::Error Server::GetLimit(const norvane::CallContext& ctx, const pb::ArgLimit& arg, pb::LimitInfo* reply) {
  return ToRPC(ops_.GetLimit(DeadlineOf(ctx), arg, reply));
}

norvane::Error Server::ShareData(const norvane::CallContext& ctx, const pb::ArgShare& arg, pb::ShareData* reply) {
  ops::RespShareData resp;
  if (errs::Error err = ops_.ShareData(DeadlineOf(ctx), arg, &resp)) return ToRPC(err);
  ops::ToProto(resp, reply);
  return {};
}

norvane::Error Server::Report(const norvane::CallContext& ctx, const pb::ArgReport& arg, pb::ReplyReport* reply) {
  return ToRPC(ops_.Report(DeadlineOf(ctx), arg, reply));
}

norvane::Error Server::Fission(const norvane::CallContext& ctx, const pb::ArgFission& arg,
                               pb::ResponseCommonStatus* reply) {
  return ToRPC(ops_.Fission(DeadlineOf(ctx), arg, reply));
}

norvane::Error Server::ShareAwards(const norvane::CallContext& ctx, const awpb::ArgAward& arg,
                                   awpb::ResponseAwards* reply) {
  if (!awards_) return ToRPC(ErrAwardsNotServed);
  return ToRPC(awards_->ShareAwards(DeadlineOf(ctx), arg, reply));
}

norvane::Error Server::FuncAwards(const norvane::CallContext& ctx, const pb::FuncAward& arg,
                                  awpb::ResponseAwards* reply) {
  if (!awards_) return ToRPC(ErrAwardsNotServed);
  return ToRPC(awards_->FuncAwards(DeadlineOf(ctx), arg, reply));
}

norvane::Error Server::UpdateFuncAwards(const norvane::CallContext& ctx, const pb::FuncAward& arg,
                                        awpb::ResponseAwards* reply) {
  if (!awards_) return ToRPC(ErrAwardsNotServed);
  return ToRPC(awards_->UpdateFuncAwards(DeadlineOf(ctx), arg, reply));
}

norvane::Error Server::DeleteFuncAwards(const norvane::CallContext& ctx, const pb::ReqFuncAward& arg,
                                        awpb::ResponseAwards* reply) {
  if (!awards_) return ToRPC(ErrAwardsNotServed);
  return ToRPC(awards_->DeleteFuncAwards(DeadlineOf(ctx), arg, reply));
}

norvane::Error Server::FuncAwardsInfo(const norvane::CallContext& ctx, const pb::ReqFuncAward& arg,
                                      pb::RespFuncAwardInfo* reply) {
  if (!awards_) return ToRPC(ErrAwardsNotServed);
  return ToRPC(awards_->FuncAwardsInfo(DeadlineOf(ctx), arg, reply));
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
                                        norvane::Transporter& conn) -> norvane::HandleResult {
    metrics::TaskGuard task;
    auto start = std::chrono::steady_clock::now();
    norvane::HandleResult r = next(ctx, req, resp, conn);
    auto elapsed = std::chrono::steady_clock::now() - start;
    const std::string_view method = MethodLabel(req);
    const char* status = r.err ? "failed" : "ok";
    metrics::IncRPCTotal(method, status);
    metrics::ObserveRPCDuration(method, status, std::chrono::duration<double>(elapsed).count());
    return r;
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
