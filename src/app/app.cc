#include "app/app.h"

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "admin/server.h"
#include "app/components.h"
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

// The objects the process keeps from start-up to exit: the components' state. Each component
// builds its members when it starts and releases them when it stops.
struct Process {
  int threads = 0;
  std::unique_ptr<orvetta::Client> config_client;
  std::shared_ptr<const config::EntityServer> cfg;  // the document the process started with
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
  // Run after each applied function-point change: the function awards follow the points.
  std::function<void()> reload_awards;
  std::unique_ptr<event::Watchers> watchers;
  std::unique_ptr<award::Awarder> awarder;
  std::unique_ptr<award::Service> award_service;
  std::unique_ptr<rpc::AwardMethods> award_rpc;
  std::unique_ptr<ops::Service> ops;
  std::unique_ptr<rpc::Server> rpc_server;
  std::unique_ptr<admin::Listener> admin_page;
  std::unique_ptr<http::Server> http_server;
  std::thread http_thread;
  // Made with the process: the status page, started before the RPC door, counts its connections.
  rpc::Host rpc_host;
  std::thread rpc_thread;
};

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
  out.InsertSLS = [s = p.sink.get()](std::string table, ops::Record r,
                                     Deadline deadline) -> boost::asio::awaitable<void> {
    co_await s->InsertSLS(table, r, deadline);
  };
  out.UpdatePromotionData = [c = p.platform.get()](const std::string& openID, const ops::Record& data) {
    c->UpdatePromotionData(openID, data);
  };
  out.AddUserRelation = [c = p.platform.get()](uint64_t user, uint64_t from, const std::string& event) {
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

// ---- The components: what each start-up step starts and how it stops ----

// Releases the members named, in the order given: a component whose stop is only letting go of
// what it built.
template <auto... Members>
errs::Error Release(Process& p, Deadline) {
  ((p.*Members).reset(), ...);
  return {};
}

StartResult CountThreads(Process& p) {
  p.threads = ParallelThreads();
  return {};
}

// Without the configuration there is no logger either: the error goes to standard output.
StartResult StartConfiguration(Process& p) {
  auto client = config::Load();
  if (!client) return FailedUnlogged(1, client.error().Text());
  p.config_client = std::move(*client);
  p.cfg = config::Global().Current();
  return {};
}
// The poller stops; the client itself stays until the process state goes, as the gauges and the
// status page read it.
errs::Error StopConfiguration(Process& p, Deadline) {
  p.config_client->Stop();
  return {};
}

// Without its registry no merchant can ever be read.
StartResult StartMerchants(Process& p) {
  auto merchants = merchant::Directory::New(*p.cfg);
  if (!merchants) return Failed(1, log::Level::Error, merchants.error().Text());
  p.merchants = std::move(*merchants);
  return {};
}

// A failed ping is only a warning: reads fall through to MySQL.
StartResult StartPlayerRedis(Process& p) {
  p.player_redis = redis::Client::New(RedisOptions(*p.cfg->Redis));
  if (errs::Error err = Ping(*p.player_redis)) log::Warn("init redis failed", "error", err);
  return {};
}

StartResult ReadRelation(Process& p) {
  p.relation = platform::OptionsFrom(*p.cfg);
  return {};
}

// The award rules cannot work without their Redis. It is pinged once here, over a connection of
// its own; the rules use the shards' pipelined client, made with the dispatcher.
StartResult PingAwardRedis(Process& p) {
  auto awardPing = redis::Client::New(RedisOptions(*p.cfg->AwardRedis));
  if (errs::Error err = Ping(*awardPing)) return Failed(1, log::Level::Info, "init redis failed", err);
  return {};
}

// Statistics still reach the platform service without a producer, so one that cannot be built is
// not fatal.
StartResult StartKafka(Process& p) {
  if (!p.cfg->KafKa) return {};
  // Its delivery reports are served on a shard and resume each waiting request on its own.
  auto producer = kafka::Producer::New({.brokers = p.cfg->KafKa->Brokers,
                                        .version = kafka::kVersion,
                                        .reports = &shards::Runtime::Default().At(0)});
  if (producer) {
    p.kafka = std::move(*producer);
    p.kafka_topic = p.cfg->KafKa->TopicStatistics;
  } else {
    log::Error("init kafka producer failed", "error", producer.error());
  }
  return {};
}

// Without a registry the statistics and relations have nowhere to go.
StartResult StartShareClient(Process& p) {
  auto shareClient = platform::NewShareClient(*p.cfg);
  if (!shareClient) return Failed(1, log::Level::Error, shareClient.error().Text());
  p.share_client = std::move(*shareClient);
  p.platform = std::make_unique<platform::Calls>(p.share_client, p.relation);
  p.sink = std::make_unique<stats::Sink>(*p.platform, p.kafka.get(), p.kafka_topic);
  return {};
}

// Without it merchant changes would silently stop reaching this process, so an unreachable Redis
// ends start-up.
StartResult StartEventStore(Process& p) {
  auto events = std::make_unique<publish::RedisStore>();
  if (errs::Error err = event::Connect(*events, *p.cfg->Redis)) return Failed(1, log::Level::Fatal, err.Text());
  p.events = std::move(events);
  return {};
}

StartResult LogIdentity(Process& p) {
  log::Info("task threads", "threads", p.threads);
  log::Info("", "Version", Version, "BuildTime", BuildTime);
  return {};
}

// Without MySQL the service cannot answer; it ends quietly (status 0) before any port opens, and
// a supervisor that restarts it on any end brings it back once the database is.
StartResult StartMysql(Process& p) {
  const auto& my = *p.cfg->Mysql;
  if (errs::Error err = db::Init(my.Addr, my.UserName, my.Password,
                                 {db::DB(my.Db), db::MaxIdle(my.MaxIdle), db::MaxCons(my.MaxOpen), db::ParseTime()})) {
    return Failed(0, log::Level::Error, "init mysql failed: " + err.Text());
  }
  p.units = std::make_unique<Units>(db::EngineShared(), p.player_redis);
  return {};
}
errs::Error StopMysql(Process& p, Deadline) {
  log::Debug("closing the SQL pools");
  p.units.reset();
  db::Close();
  return {};
}

// The function awards follow the function points: a point's change event reloads them.
StartResult MakeFuncAwards(Process& p) {
  p.func_awards = std::make_unique<award::FuncAwardStore>(db::EngineShared());
  p.reload_awards = [store = p.func_awards.get()] { (void)store->InitAwards(); };
  return {};
}
errs::Error ReleaseFuncAwards(Process& p, Deadline) {
  p.reload_awards = nullptr;
  p.func_awards.reset();
  return {};
}

StartResult StartWatchers(Process& p) {
  p.watchers = std::make_unique<event::Watchers>(
      *p.events, event::ChannelsFrom(config::GetKeys()),
      event::Targets{p.units->limits, p.units->funcs, p.units->catalogue, p.units->domains, p.reload_awards});
  p.watchers->WatchEvent();
  return {};
}

// The service goes on without the prop server: the client keeps dialling in the background, and
// until it connects each grant fails at once (and the player's claim stays).
StartResult ConnectPropServer(Process&) {
  (void)propconn::ConnPropSrv();
  return {};
}

StartResult StartAwards(Process& p) {
  (void)p.func_awards->InitAwards();
  p.award_redis = std::make_shared<redis::Async>(shards::Runtime::Default(), RedisOptions(*p.cfg->AwardRedis));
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
  p.award_rpc = std::make_unique<AwardRPC>(*p.award_service);
  return {};
}
// The award Redis client goes with the dispatcher, early in the stop and not at the very end: its
// connections' last handlers run on the shards, which go on running while the process exits.
constexpr auto StopAwards =
    Release<&Process::award_rpc, &Process::award_service, &Process::awarder, &Process::award_redis>;

StartResult MakeOps(Process& p) {
  p.ops = std::make_unique<ops::Service>(p.units->deps, OutboundOf(p));
  p.rpc_server = std::make_unique<rpc::Server>(*p.ops, p.award_rpc.get());
  return {};
}

StartResult StartMetrics(Process& p) {
  if (errs::Error err = metrics::Init("norvane", p.cfg->Name, p.cfg->RunMode, utils::GetInternalIP())) {
    return Failed(1, log::Level::Error, "init metrics failed: " + err.Text());
  }
  // State the alerts watch, read at each scrape: a lost prop server (award grants fail) and a
  // configuration center that stopped answering (the process runs on its last settings). The
  // client lives until the process exits, after both front doors have stopped.
  metrics::AddGaugeFunc("prop_connected", "1 while the prop-server connection is up, else 0",
                        [] { return propconn::Connected() ? 1.0 : 0.0; });
  metrics::AddGaugeFunc("config_last_success_timestamp_seconds",
                        "Unix time of the last configuration poll the configuration center answered (0: none yet)",
                        [c = p.config_client.get()] { return static_cast<double>(c->LastSuccessUnix()); });
  return {};
}

// Only when asked for (SHARE_ADMIN_LISTEN). A wrong address keeps the page off and says why; the
// service itself serves on.
StartResult StartAdminPage(Process& p) {
  const char* listen = std::getenv("SHARE_ADMIN_LISTEN");
  if (listen == nullptr || *listen == '\0') return {};
  const char* allow = std::getenv("SHARE_ADMIN_ALLOW_PUBLIC");
  admin::Sources src;
  src.rpc_conns_in = [&host = p.rpc_host] { return host.ConnectionCount(); };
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
    p.admin_page = std::move(*started);
  }
  return {};
}
// The page has a second of its own, whatever is left of the stop's budget.
errs::Error StopAdminPage(Process& p, Deadline) {
  if (p.admin_page) p.admin_page->Shutdown(Deadline::After(std::chrono::seconds(1)));
  p.admin_page.reset();
  return {};
}

// The HTTP server on the shards, its accept loop waited for by a thread of its own. A mode it
// does not know or a port it cannot listen on ends start-up; an accept loop that ends on its own
// ends the process, as for the RPC server.
StartResult StartHTTP(Process& p) {
  if (p.cfg->HTTPPort == 0) return {};
  http::Deps deps;
  deps.ops = p.ops.get();
  // The signing secret comes from the merchant directory's record, whatever made it unavailable.
  deps.merchants = [d = p.merchants.get()](Deadline deadline, std::string mchID) {
    return d->GetMchAsync(deadline, std::move(mchID));
  };
  http::ServerOptions options;
  options.request_budget = std::chrono::milliseconds(EnvSize("SHARE_HTTP_BUDGET_MS", 3000));
  auto srv = http::New(shards::Runtime::Default(), p.cfg->RunMode, std::move(deps), options);
  if (!srv) return Failed(1, log::Level::Error, "server run http failed: " + srv.error().Text());
  if (auto port = (*srv)->Listen("", static_cast<uint16_t>(p.cfg->HTTPPort)); !port) {
    return Failed(1, log::Level::Error, "server run http failed: " + port.error().Text());
  }
  p.http_server = std::move(*srv);
  p.http_thread = std::thread([s = p.http_server.get()] {
    errs::Error err = s->Serve();
    if (err && !(err == http::ErrServerClosed)) {
      EndProcess(Failed(1, log::Level::Error, "server run http failed: " + err.Text()));
    }
  });
  return {};
}
// It stops taking requests and finishes the running ones within the deadline.
errs::Error StopHTTP(Process& p, Deadline deadline) {
  if (!p.http_server) return {};
  errs::Error err = p.http_server->Shutdown(deadline);
  if (p.http_thread.joinable()) p.http_thread.join();
  p.http_server.reset();
  return err;
}

// The RPC server in a thread of its own. Its end after Close is "connection is closed"; any other
// end means the service is no longer reachable, so the process goes.
StartResult StartRPC(Process& p) {
  if (p.cfg->RPCPort == 0) return {};
  p.rpc_thread = std::thread([&host = p.rpc_host, srv = p.rpc_server.get()] {
    norvane::Error err = host.RunRPC(*srv);
    if (err && !(err == norvane::ErrConnIsClosed())) {
      EndProcess(Failed(1, log::Level::Error, "server run rpc failed: " + err.Text()));
    }
  });
  return {};
}
// Its running requests finish (without a time limit) and the instance leaves the registry.
errs::Error StopRPC(Process& p, Deadline) {
  if (!p.rpc_thread.joinable()) return {};
  if (norvane::Error err = p.rpc_host.Close(); err && !(err == norvane::ErrConnIsClosed())) {
    log::Error("close rpc server failed", "error", err.Text());
  }
  p.rpc_thread.join();
  return {};
}

// The first of the front doors in the start-up order: Stop closes the doors from the last started
// back to it.
constexpr std::string_view kFirstDoor = "HTTP door";

// The running components as Stop reaches them: set while Run waits for a stop signal.
struct Running {
  std::mutex mu;  // held through a stop, so that Run keeps the components until the stop is done
  Components* components = nullptr;
};

Running& TheRunning() {
  static Running running;
  return running;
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
  Running& running = TheRunning();
  std::lock_guard lock(running.mu);
  if (running.components == nullptr) return {};
  return running.components->StopBackTo(kFirstDoor, deadline);
}

int Run() {
  Process p;
  // A step's start and stop, over the process's state.
  auto step = [&p](std::string_view name, StartResult (*start)(Process&),
                   errs::Error (*stop)(Process&, Deadline) = nullptr) {
    Component c{std::string(name), [&p, start] { return start(p); }, nullptr};
    if (stop != nullptr) c.stop = [&p, stop](Deadline deadline) { return stop(p, deadline); };
    return c;
  };
  // Started in this order. They stop in the reverse order: after a stop signal, or from the step
  // before one that fails, which leaves its line and the exit status (README, "Operating it").
  Components components(
      {
          // ---- Process initialisation ----
          // 1. The random source seeds itself from the clock on first use (one engine per thread).
          // 2. Threads that run tasks in parallel.
          step("threads", CountThreads),
          // 3. Service configuration and the logger.
          step("configuration", StartConfiguration, StopConfiguration),
          // 5. The merchant-service client.
          step("merchant directory", StartMerchants, Release<&Process::merchants>),
          // 7. The player cache's Redis client.
          step("player-cache Redis", StartPlayerRedis, Release<&Process::player_redis>),
          // 8. The share operations' own clients.
          // 8.1 The relation service: its name, the AddFriend method and the app id sent with it.
          step("relation service", ReadRelation),
          // 8.2 The award rules' Redis, pinged.
          step("award Redis", PingAwardRedis),
          // 8.3 The statistics producer, when a cluster is configured.
          step("Kafka producer", StartKafka, Release<&Process::kafka>),
          // 8.4, 8.5 The share-service client for the platform and relation services, with its
          //     own registry, and the statistics sink over it.
          step("share client", StartShareClient, Release<&Process::sink, &Process::platform, &Process::share_client>),
          // 9. The change-event store.
          step("change-event store", StartEventStore, Release<&Process::events>),
          // ---- Entry point ----
          // 1-2. What runs here.
          step("build identity", LogIdentity),
          // 3. MySQL, and the merchant units over its default database.
          step("MySQL", StartMysql, StopMysql),
          // The function awards' store, before the watchers that reload it.
          step("function awards", MakeFuncAwards, ReleaseFuncAwards),
          // 4. Change watchers: from here on back-office changes reach the caches.
          step("change watchers", StartWatchers, Release<&Process::watchers>),
          // 5. The prop server.
          step("prop server", ConnectPropServer),
          // 6. Function awards, and the dispatcher that grants them and runs the built-in rules.
          step("award dispatcher", StartAwards, StopAwards),
          // The share operations that both front doors call, and the RPC service over them.
          step("share operations", MakeOps, Release<&Process::rpc_server, &Process::ops>),
          // 7. Metrics, before any request can be counted.
          step("metrics", StartMetrics),
          // The operators' status page, up before the doors open and until they have closed.
          step("admin page", StartAdminPage, StopAdminPage),
          // The front doors, HTTP before RPC, so that the reverse order closes RPC first: its
          // running requests finish and it leaves the registry before HTTP stops taking requests.
          // 9. The HTTP server.
          step(kFirstDoor, StartHTTP, StopHTTP),
          // 8. The RPC server.
          step("RPC door", StartRPC, StopRPC),
      },
      kStopBudget);
  if (std::optional<int> status = components.Start()) return *status;
  {
    std::lock_guard lock(TheRunning().mu);
    TheRunning().components = &components;
  }

  // 10.
  log::Infof("server[%s] serving on port:%d", p.cfg->RunMode, p.cfg->HTTPPort);

  // 11. Stop closes the front doors.
  waitStop();

  // 12. The rest, in reverse start-up order: the status page first, then what the requests used,
  //     the SQL pools among them, the configuration client last.
  {
    std::lock_guard lock(TheRunning().mu);
    TheRunning().components = nullptr;
  }
  (void)components.Stop(Deadline::After(kStopBudget));
  return 0;
}

}  // namespace share::app
