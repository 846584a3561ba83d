#include "app/app.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "admin/server.h"
#include "app/runtime.h"
#include "award/award.h"
#include "award/funcaward.h"
#include "award/service.h"
#include "base/log.h"
#include "base/utils.h"
#include "config/config.h"
#include "content/content.h"
#include "domain/domain.h"
#include "event/watchers.h"
#include "funcpoint/funcpoint.h"
#include "http/http.h"
#include "limit/limit.h"
#include "merchant/merchant.h"
#include "metrics/metrics.h"
#include "norvane/client.h"
#include "norvane/error.h"
#include "norvane/runtime.h"
#include "ops/ops.h"
#include "orvetta/client.h"
#include "platform/platform.h"
#include "players/players.h"
#include "publish/redis_store.h"
#include "propconn/propconn.h"
#include "regions/regions.h"
#include "rpc/rpc.h"
#include "share/control.h"
#include "shards/runtime.h"
#include "stats/stats.h"
#include "storage/db/db.h"
#include "storage/kafka/kafka.h"
#include "storage/redis/async.h"
#include "storage/redis/redis.h"
#include "wxid/wxid.h"

#ifndef SHARE_VERSION
#define SHARE_VERSION "0.0.1"
#endif
#ifndef SHARE_BUILD_TIME
#define SHARE_BUILD_TIME ""
#endif

namespace share::app {

const char* const Version = SHARE_VERSION;
const char* const BuildTime = SHARE_BUILD_TIME;

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP};
constexpr auto kStopBudget = std::chrono::seconds(5);

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  return set;
}

// A positive count from the environment, else `def` (an unset, empty or malformed value).
size_t EnvSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  int64_t n = utils::Atoi64(v, 0);
  if (n <= 0) {
    log::Warn(std::string("ignoring ") + name + ": not a positive count", "value", std::string(v));
    return def;
  }
  return static_cast<size_t>(n);
}

// The bounds of the caches whose keys come from requests (merchant ids; app, channel and region).
funcpoint::StoreOptions FuncOptions() {
  funcpoint::StoreOptions o;
  o.max_merchants = EnvSize("SHARE_MAX_MERCHANTS", o.max_merchants);
  return o;
}
domain::RotationOptions DomainOptions() {
  domain::RotationOptions o;
  o.keys_per_merchant = EnvSize("SHARE_DOMAIN_KEYS_PER_MCH", o.keys_per_merchant);
  return o;
}

// The merchant caches and lookups the share operations work with, over the default database.
// Built once MySQL is open; every request shares them.
struct Units {
  explicit Units(std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Client> player_cache)
      : limits(pool), funcs(pool, FuncOptions()), players(pool, std::move(player_cache)), catalogue(pool),
        domains(pool, DomainOptions()),
        wxids(pool), names(pool), deps{limits, funcs, players, catalogue, domains, wxids, names} {}
  limit::Store limits;
  funcpoint::Store funcs;
  players::Repository players;
  content::Catalogue catalogue;
  domain::Rotation domains;
  wxid::Lookup wxids;
  regions::Lookup names;
  engine::Deps deps;
};

// The objects the process keeps from start-up to exit.
struct Process {
  std::unique_ptr<orvetta::Client> config_client;
  std::unique_ptr<merchant::Directory> merchants;
  std::shared_ptr<redis::Client> player_redis;
  std::shared_ptr<redis::Async> award_redis;  // the award rules' claims, from the request shards
  std::unique_ptr<kafka::Producer> kafka;  // null: statistics go to the platform service only
  std::string kafka_topic;
  platform::Options relation;
  std::shared_ptr<norvane::Client> share_client;
  std::unique_ptr<platform::Calls> platform;
  std::unique_ptr<stats::Sink> sink;
  std::unique_ptr<publish::RedisStore> events;
  std::unique_ptr<Units> units;
  std::unique_ptr<award::FuncAwardStore> func_awards;
  std::unique_ptr<award::Awarder> awarder;
  std::unique_ptr<award::Service> award_service;
  std::unique_ptr<ops::Service> ops;
  std::unique_ptr<rpc::Server> rpc_server;
  // Declared after what it refreshes, so that it stops first.
  std::unique_ptr<event::Watchers> watchers;
  // Run after each applied function-point change: the function awards follow the points.
  std::function<void()> reload_awards;
};

// The front doors as the stop procedure sees them: set once they are started.
struct FrontDoors {
  std::mutex mu;
  rpc::Host* rpc = nullptr;
  // Stops the HTTP server gracefully within the deadline; set by the HTTP front door.
  std::function<errs::Error(Deadline)> stop_http;
};

FrontDoors& Doors() {
  static FrontDoors doors;
  return doors;
}

// Report's award: the dispatcher's coroutine, awaited on the request's shard.
boost::asio::awaitable<ops::AwardResponse> AwardOf(const award::Awarder* a, ops::AwardRequest r, Deadline deadline) {
  award::RequestAward req{r.OpenID,    r.Times,       r.UUID,     r.AppID, r.ChannelID, r.MchID,  r.Func,
                          r.ShareType, r.ShareStatus, r.ShareMsg, r.TS,    r.Custom,    r.GameID};
  auto detail = a->DetailRequest(std::move(req), deadline);
  award::ResponseCommon resp = co_await std::move(detail);
  co_return ops::AwardResponse{resp.Code, std::move(resp.Msg), resp.Prop.value_or(award::Amounts{})};
}

// The calls the share operations make to the world outside.
ops::Outbound OutboundOf(Process& p) {
  ops::Outbound out;
  if (p.merchants) {
    out.GetMch = [d = p.merchants.get()](Deadline deadline, std::string mchID) {
      return d->GetMchAsync(deadline, std::move(mchID));
    };
  }
  out.insertSLS = [s = p.sink.get()](std::string table, ops::Record r,
                                     Deadline deadline) -> boost::asio::awaitable<void> {
    co_await s->InsertSLS(table, r, deadline);
  };
  out.updatePromotionData = [c = p.platform.get()](const std::string& openID, const ops::Record& data) {
    c->UpdatePromotionData(openID, data);
  };
  out.addUserRelation = [c = p.platform.get()](uint64_t user, uint64_t from, const std::string& event) {
    c->AddUserRelation(user, from, event);
  };
  if (p.awarder) {
    // A plain lambda handing back the coroutine: what the coroutine needs is in its parameters.
    out.DetailRequest = [a = p.awarder.get()](ops::AwardRequest r, Deadline deadline) {
      return AwardOf(a, std::move(r), deadline);
    };
  }
  return out;
}

// The five award methods of the RPC door, served by the award unit.
class AwardRPC final : public rpc::AwardMethods {
 public:
  explicit AwardRPC(const award::Service& svc) : svc_(svc) {}
  boost::asio::awaitable<errs::Error> ShareAwards(Deadline d, const awpb::ArgAward& a,
                                                  awpb::ResponseAwards* r) override {
    return svc_.ShareAwards(d, a, *r);
  }
  errs::Error FuncAwards(Deadline, const pb::FuncAward& a, awpb::ResponseAwards* r) override {
    return svc_.FuncAwards(a, *r);
  }
  errs::Error UpdateFuncAwards(Deadline, const pb::FuncAward& a, awpb::ResponseAwards* r) override {
    return svc_.UpdateFuncAwards(a, *r);
  }
  errs::Error DeleteFuncAwards(Deadline, const pb::ReqFuncAward& a, awpb::ResponseAwards* r) override {
    return svc_.DeleteFuncAwards(a, *r);
  }
  errs::Error FuncAwardsInfo(Deadline, const pb::ReqFuncAward& a, pb::RespFuncAwardInfo* r) override {
    return svc_.FuncAwardsInfo(a, *r);
  }

 private:
  const award::Service& svc_;
};

// One grant through the process's prop connection, awaited on the caller's shard.
boost::asio::awaitable<award::Grant> GrantOnPropServer(uint32_t user, std::string optype, award::Amounts awards,
                                                       std::vector<std::string> ext, uint8_t options) {
  auto sending = propconn::OpDataXXAsync(user, std::move(optype), std::move(awards), std::move(ext), options);
  const propconn::Outcome outcome = co_await std::move(sending);
  switch (outcome) {
    case propconn::Outcome::Granted: co_return award::Grant::Granted;
    case propconn::Outcome::Refused: co_return award::Grant::Refused;
    case propconn::Outcome::NotSent: co_return award::Grant::NotSent;
    case propconn::Outcome::Unknown: co_return award::Grant::Unknown;
  }
  co_return award::Grant::Unknown;
}

redis::Options RedisOptions(const config::EntityRedis& c) {
  redis::Options o;
  o.addr = c.Addr;
  o.password = c.Pwd;
  o.db = c.DB;
  o.pool_size = c.PoolSize;
  o.pool_timeout_s = c.PoolTimeout;
  return o;
}

errs::Error Ping(redis::Client& client) {
  auto reply = client.Do(Deadline::After(std::chrono::seconds(3)), {"PING"});
  return reply ? errs::Error{} : reply.error();
}

// Blocks until the first stop signal, then shuts down within the budget.
void waitStop() {
  sigset_t set = StopSignalSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  log::Infof("receive signal:%d , server stopping ...", sig);
  if (errs::Error err = Stop(Deadline::After(kStopBudget))) {
    log::Error("server stop failed: " + err.Text());
    return;
  }
  log::Info("server exited");
  log::Flush();
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

errs::Error Stop(Deadline deadline) {
  rpc::Host* rpcHost = nullptr;
  std::function<errs::Error(Deadline)> stopHTTP;
  {
    std::lock_guard lock(Doors().mu);
    rpcHost = Doors().rpc;
    stopHTTP = Doors().stop_http;
  }
  // RPC first: its running requests finish (without a time limit) and the instance leaves
  // the registry before the HTTP server stops taking requests.
  if (rpcHost) {
    if (norvane::Error err = rpcHost->Close(); err && !(err == norvane::ErrConnIsClosed())) {
      log::Error("close rpc server failed", "error", err.Text());
    }
  }
  if (stopHTTP) return stopHTTP(deadline);
  return {};
}

int Run() {
  Process p;

  // ---- Process initialisation ----
  // 1. The random source seeds itself from the clock on first use (one engine per thread).
  // 2. Threads that run tasks in parallel.
  const int threads = ParallelThreads();

  // 3. Service configuration and the logger.
  auto client = config::Load();
  if (!client) {
    std::printf("%s\n", client.error().Text().c_str());
    std::fflush(stdout);
    return 1;
  }
  p.config_client = std::move(*client);
  auto cfg = config::Global().Current();

  // 5. The merchant-service client. Without its registry no merchant can ever be read.
  auto merchants = merchant::Directory::New(*cfg);
  if (!merchants) {
    log::Error(merchants.error().Text());
    log::Flush();
    return 1;
  }
  p.merchants = std::move(*merchants);

  // 7. The player cache's Redis client: a failed ping is only a warning, reads fall through to
  //    MySQL.
  p.player_redis = redis::Client::New(RedisOptions(*cfg->Redis));
  if (errs::Error err = Ping(*p.player_redis)) log::Warn("init redis failed", "error", err);

  // 8. The share operations' own clients.
  // 8.1 The relation service: its name, the AddFriend method and the app id sent with it.
  p.relation = platform::OptionsFrom(*cfg);
  // 8.2 The award rules cannot work without their Redis. It is pinged once here, over a
  //     connection of its own; the rules use the shards' pipelined client.
  {
    auto awardPing = redis::Client::New(RedisOptions(*cfg->AwardRedis));
    if (errs::Error err = Ping(*awardPing)) {
      log::Info("init redis failed", "error", err);
      log::Flush();
      return 1;
    }
  }
  p.award_redis = std::make_shared<redis::Async>(shards::Runtime::Default(), RedisOptions(*cfg->AwardRedis));
  // 8.3 The statistics producer, when a cluster is configured. Statistics still reach the
  //     platform service without it, so a producer that cannot be built is not fatal.
  if (cfg->KafKa) {
    // Its delivery reports are served on a shard and resume each waiting request on its own.
    auto producer = kafka::Producer::New({.brokers = cfg->KafKa->Brokers,
                                          .version = kafka::kVersion,
                                          .reports = &shards::Runtime::Default().At(0)});
    if (producer) {
      p.kafka = std::move(*producer);
      p.kafka_topic = cfg->KafKa->TopicStatistics;
    } else {
      log::Error("init kafka producer failed", "error", producer.error());
    }
  }
  // 8.4, 8.5 The share-service client for the platform and relation services, with its own
  //     registry; without a registry the statistics and relations have nowhere to go.
  auto shareClient = platform::NewShareClient(*cfg);
  if (!shareClient) {
    log::Error(shareClient.error().Text());
    log::Flush();
    return 1;
  }
  p.share_client = std::move(*shareClient);
  p.platform = std::make_unique<platform::Calls>(p.share_client, p.relation);
  p.sink = std::make_unique<stats::Sink>(*p.platform, p.kafka.get(), p.kafka_topic);

  // 9. The change-event store. Without it merchant changes would silently stop reaching this
  //    process, so an unreachable Redis ends start-up.
  p.events = std::make_unique<publish::RedisStore>();
  if (errs::Error err = event::Connect(*p.events, *cfg->Redis)) log::Fatal(err.Text());

  // ---- Entry point ----
  // 1-2. What runs here.
  log::Info("task threads", "threads", threads);
  log::Info("", "Version", Version, "BuildTime", BuildTime);

  // 3. MySQL. Without it the service cannot answer; it ends quietly (status 0) before any port
  //    opens, so a supervisor restarts it once the database is back.
  const auto& my = *cfg->Mysql;
  if (errs::Error err = db::Init(my.Addr, my.UserName, my.Password,
                                 {db::DB(my.Db), db::MaxIdle(my.MaxIdle), db::MaxCons(my.MaxOpen), db::ParseTime()})) {
    log::Error("init mysql failed: " + err.Text());
    log::Flush();
    return 0;
  }

  p.units = std::make_unique<Units>(db::EngineShared(), p.player_redis);

  // The function awards follow the function points: a point's change event reloads them.
  p.func_awards = std::make_unique<award::FuncAwardStore>(db::EngineShared());
  p.reload_awards = [store = p.func_awards.get()] { (void)store->InitAwards(); };

  // 4. Change watchers: from here on back-office changes reach the caches.
  p.watchers = std::make_unique<event::Watchers>(
      *p.events, event::ChannelsFrom(config::GetKeys()),
      event::Targets{p.units->limits, p.units->funcs, p.units->catalogue, p.units->domains, p.reload_awards});
  p.watchers->WatchEvent();

  // 5. The prop server. The service goes on without it: the client keeps dialling in the
  //    background, and until it connects each grant fails at once (and the player's claim stays).
  (void)propconn::ConnPropSrv();

  // 6. Function awards, and the dispatcher that grants them and runs the built-in rules.
  (void)p.func_awards->InitAwards();
  award::Deps awardDeps;
  awardDeps.redis = p.award_redis;
  awardDeps.funcs = p.func_awards.get();
  awardDeps.OpDataXX = GrantOnPropServer;
  // The shake record has 3 seconds to reach the platform service; the send logs its own failure.
  awardDeps.insertSLS = [c = p.platform.get()](const std::string& table, const std::map<std::string, std::string>& d) {
    c->InsertSLS(table, d, std::chrono::seconds(3));
    return errs::Error{};
  };
  p.awarder = std::make_unique<award::Awarder>(std::move(awardDeps));
  p.award_service = std::make_unique<award::Service>(*p.awarder, *p.func_awards);
  AwardRPC awardRPC(*p.award_service);

  p.ops = std::make_unique<ops::Service>(p.units->deps, OutboundOf(p));
  p.rpc_server = std::make_unique<rpc::Server>(*p.ops, &awardRPC);

  // 7. Metrics, before any request can be counted.
  if (errs::Error err = metrics::Init("norvane", cfg->Name, cfg->RunMode, utils::GetInternalIP())) {
    log::Error("init metrics failed: " + err.Text());
    log::Flush();
    return 1;
  }
  // State the alerts watch, read at each scrape: a lost prop server (award grants fail) and a
  // configuration center that stopped answering (the process runs on its last settings). The
  // client lives until the process exits, after both front doors have stopped.
  metrics::AddGaugeFunc("prop_connected", "1 while the prop-server connection is up, else 0",
                        [] { return propconn::Connected() ? 1.0 : 0.0; });
  metrics::AddGaugeFunc("config_last_success_timestamp_seconds",
                        "Unix time of the last configuration poll the configuration center answered (0: none yet)",
                        [c = p.config_client.get()] { return static_cast<double>(c->LastSuccessUnix()); });

  // 8. The RPC server in a thread of its own. Its end after Close is "connection is closed";
  //    any other end means the service is no longer reachable, so the process goes.
  rpc::Host rpcHost;
  std::thread rpcThread;
  if (cfg->RPCPort != 0) {
    {
      std::lock_guard lock(Doors().mu);
      Doors().rpc = &rpcHost;
    }
    rpcThread = std::thread([&rpcHost, srv = p.rpc_server.get()] {
      norvane::Error err = rpcHost.RunRPC(*srv);
      if (err && !(err == norvane::ErrConnIsClosed())) {
        log::Error("server run rpc failed: " + err.Text());
        log::Flush();
        std::_Exit(1);
      }
    });
  }

  // 9. The HTTP server on the shards, its accept loop waited for by a thread of its own. A mode
  //    it does not know, a port it cannot listen on or an accept loop that ends on its own ends
  //    the process, as for the RPC server.
  std::unique_ptr<http::Server> httpServer;
  std::thread httpThread;
  if (cfg->HTTPPort != 0) {
    auto httpFailed = [](const errs::Error& err) {
      log::Error("server run http failed: " + err.Text());
      log::Flush();
      std::_Exit(1);
    };
    http::Deps deps;
    deps.ops = p.ops.get();
    // The signing secret comes from the merchant directory's record, whatever made it
    // unavailable.
    deps.merchants = [d = p.merchants.get()](Deadline deadline, std::string mchID) {
      return d->GetMchAsync(deadline, std::move(mchID));
    };
    http::ServerOptions options;
    options.request_budget = std::chrono::milliseconds(EnvSize("SHARE_HTTP_BUDGET_MS", 3000));
    auto srv = http::New(shards::Runtime::Default(), cfg->RunMode, std::move(deps), options);
    if (!srv) httpFailed(srv.error());
    if (auto port = (*srv)->Listen("", static_cast<uint16_t>(cfg->HTTPPort)); !port) httpFailed(port.error());
    httpServer = std::move(*srv);
    {
      std::lock_guard lock(Doors().mu);
      Doors().stop_http = [s = httpServer.get()](Deadline d) { return s->Shutdown(d); };
    }
    httpThread = std::thread([s = httpServer.get(), httpFailed] {
      errs::Error err = s->Serve();
      if (err && !(err == http::ErrServerClosed)) httpFailed(err);
    });
  }

  // The operators' status page, only when asked for (SHARE_ADMIN_LISTEN). A wrong address
  // keeps the page off and says why; the service itself serves on.
  std::unique_ptr<admin::Listener> adminPage;
  if (const char* listen = std::getenv("SHARE_ADMIN_LISTEN"); listen != nullptr && *listen != '\0') {
    const char* allow = std::getenv("SHARE_ADMIN_ALLOW_PUBLIC");
    admin::Sources src;
    src.rpc_conns_in = [&rpcHost] { return rpcHost.ConnectionCount(); };
    src.rpc_conns_out = [c = p.share_client] { return c ? c->ConnectionCount() : size_t{0}; };
    src.prop_connected = [] { return propconn::Connected(); };
    src.config_last_success = [c = p.config_client.get()] { return c->LastSuccessUnix(); };
    // The service's own namespace, the one server.yaml is read from.
    const std::string ns = p.config_client->conf().NameSpaceNames.empty()
                               ? std::string()
                               : p.config_client->conf().NameSpaceNames.front();
    src.release_key = [c = p.config_client.get(), ns] { return c->ReleaseKey(ns); };
    src.config_document = [c = p.config_client.get(), ns] { return c->Get(ns, "content").value_or(std::string()); };
    src.recent = &metrics::Default().RecentTraffic();
    src.version = Version;
    src.build_time = BuildTime;
    auto started = admin::Start(shards::Runtime::Default(), listen,
                                allow != nullptr && std::string_view(allow) == "1", std::move(src));
    if (!started) {
      log::Error("admin page not started", "error", started.error().Text());
    } else {
      adminPage = std::move(*started);
    }
  }

  // 10.
  log::Infof("server[%s] serving on port:%d", cfg->RunMode, cfg->HTTPPort);

  // 11.
  waitStop();

  // 12.
  if (adminPage) adminPage->Shutdown(Deadline::After(std::chrono::seconds(1)));
  if (rpcThread.joinable()) rpcThread.join();
  if (httpThread.joinable()) httpThread.join();
  {
    std::lock_guard lock(Doors().mu);
    Doors().rpc = nullptr;
    Doors().stop_http = nullptr;
  }
  httpServer.reset();
  p.rpc_server.reset();
  p.ops.reset();
  p.watchers.reset();
  p.award_service.reset();
  p.awarder.reset();
  // Closed here, not at the very end: its connections' last handlers run on the shards, which
  // go on running while the process exits.
  p.award_redis.reset();
  p.func_awards.reset();
  log::Debug("closing the SQL pools");
  p.units.reset();
  db::Close();
  p.config_client->Stop();
  return 0;
}

}  // namespace share::app
