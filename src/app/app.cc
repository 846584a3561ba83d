#include "app/app.h"

#include <signal.h>

#include <cstdio>
#include <string>

#include "app/runtime.h"
#include "base/log.h"
#include "config/config.h"
#include "content/content.h"
#include "domain/domain.h"
#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "merchant/merchant.h"
#include "orvetta/client.h"
#include "players/players.h"
#include "regions/regions.h"
#include "share/control.h"
#include "storage/db/db.h"
#include "storage/kafka/kafka.h"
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

// The merchant caches and lookups the share operations work with, over the default database.
// Built once MySQL is open; every request shares them.
struct Units {
  explicit Units(std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Client> player_cache)
      : limits(pool), funcs(pool), players(pool, std::move(player_cache)), catalogue(pool), domains(pool),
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
  std::shared_ptr<redis::Client> award_redis;
  std::unique_ptr<kafka::Producer> kafka;  // null: statistics go to the platform service only
  std::string kafka_topic;
  std::unique_ptr<Units> units;
};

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

errs::Error Stop(Deadline /*deadline*/) {
  // The RPC and HTTP servers close here, RPC first, once they are hosted by this process.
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

  // 8. The share operations' own clients. The award rules cannot work without their Redis.
  p.award_redis = redis::Client::New(RedisOptions(*cfg->AwardRedis));
  if (errs::Error err = Ping(*p.award_redis)) {
    log::Info("init redis failed", "error", err);
    log::Flush();
    return 1;
  }
  //    3. The statistics producer, when a cluster is configured. Statistics still reach the
  //       platform service without it, so a producer that cannot be built is not fatal.
  if (cfg->KafKa) {
    auto producer = kafka::Producer::New({.brokers = cfg->KafKa->Brokers, .version = kafka::kVersion});
    if (producer) {
      p.kafka = std::move(*producer);
      p.kafka_topic = cfg->KafKa->TopicStatistics;
    } else {
      log::Error("init kafka producer failed", "error", producer.error());
    }
  }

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

  // 4. Change watchers, 5. prop server, 6. function awards, 7. metrics, 8. RPC server and
  //    9. HTTP server start here as those units join the process.

  // 10.
  log::Infof("server[%s] serving on port:%d", cfg->RunMode, cfg->HTTPPort);

  // 11.
  waitStop();

  // 12.
  p.units.reset();
  db::Close();
  p.config_client->Stop();
  return 0;
}

}  // namespace share::app
