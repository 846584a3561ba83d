// ShareData and Report over norvane against the bare round trips each one needs, issued directly
// at the same concurrency (64 callers), in one run:
//   ShareData (warm caches, mini-game point, region 0): the player's Redis GET;
//   Report (an advert watched): the player's lease taken (Redis SET NX PX), its Redis GET, its
//   MySQL UPDATE and Redis SET, the lease given back (Redis DEL), and the merchant lookup (one
//   norvane call to the merchant stand-in).
// "bare" issues those round trips from 64 blocking threads with the blocking clients; "floor" is
// a norvane method on the same server that does only them, with the clients the operations use
// (the pipelined Redis client, the pool's coroutine calls, the directory's awaitable lookup), so
// ours/floor is what the operations' own work costs on top of their I/O. Beside each: the CPU
// time the service's shards spent per operation (/proc/self/task/<tid>/stat of the shard
// threads; the callers run on threads and a client runtime of their own).
// The statistics go to a platform stand-in (fire and forget); Kafka is not configured here.
// ShareData through the HTTP front door (wrk, 64 connections, signed requests; the signature costs
// a merchant lookup at the merchant stand-in per request) against ShareData over norvane at 64
// callers.
// Then ShareData at 256 in flight (coroutine callers) with the statistics going to a Kafka broker
// 20 ms away (librdkafka's mock cluster in a child process of its own) against the same without
// Kafka: each answer waits for the broker's acknowledgement, so this shows whether waiting sends
// cap the throughput.
// Then the throughput of the same ShareData/Report mix with SHARE_SHARDS 1 and 2, each in a child
// process of its own (the runtime is sized once per process).
//
// `bench_ops --http` runs only the HTTP comparison.
//
// Needs SHARE_TEST_MYSQL_* and SHARE_TEST_REDIS_ADDR (scripts/bench sets them).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "base/utils.h"
#include "content/content.h"
#include "domain/domain.h"
#include "funcpoint/funcpoint.h"
#include "http/http.h"
#include "limit/limit.h"
#include "merchant/merchant.h"
#include "metrics/metrics.h"
#include "norvane/client.h"
#include "norvane/server.h"
#include "ops/ops.h"
#include "platform/platform.h"
#include "players/players.h"
#include "proto/pallax.pb.h"
#include "regions/regions.h"
#include "rpc/rpc.h"
#include "shards/runtime.h"
#include "stats/stats.h"
#include "storage/db/db.h"
#include "storage/kafka/kafka.h"
#include "storage/redis/async.h"
#include "storage/redis/redis.h"
#include "test_env.h"
#include "test_pool.h"
#include "wxid/wxid.h"

namespace {

using namespace std::chrono_literals;
using share::Deadline;
using Clock = std::chrono::steady_clock;

constexpr const char* kMch = "bench-ops";
constexpr int kCallers = 64;
constexpr const char* kSecret = "bench-secret";

void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_ops: %s\n", what.c_str());
    std::exit(2);
  }
}

struct Stand {
  norvane::Error GetMchInfo(const norvane::CallContext&, const pb::ArgMch& a, pb::MchInfo* r) {
    r->set_name(a.name());
    r->set_only_success(false);
    r->set_secret(kSecret);
    return {};
  }
  norvane::Error InsertSLS(const norvane::CallContext&, const pb::ArgSLS&, pb::ReplyCommon*) { return {}; }
  norvane::Error UpdatePromotionData(const norvane::CallContext&, const pb::ArgPromotionUpdateData&,
                                     pb::ReplyCommon*) {
    return {};
  }
};

struct Server {
  Server(const std::string& name, std::function<void(norvane::Server&)> reg) {
    auto [s, err] = norvane::Server::NewServer(name);
    Must(!err, "server");
    srv = std::move(s);
    reg(*srv);
    port = share::testing::FreePort();
    t = std::thread([this] { srv->Serve("tcp", "127.0.0.1:" + std::to_string(port)); });
    Must(share::testing::WaitForPort("127.0.0.1", port, 5s), "listen");
  }
  ~Server() {
    srv->Close();
    t.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::unique_ptr<norvane::Server> srv;
  uint16_t port = 0;
  std::thread t;
};

struct Stats {
  double rps = 0, p50_us = 0, p99_us = 0;
  double ops = 0;         // operations completed
  double cpu_us_op = -1;  // shard CPU per operation; < 0 when not measured
};

// The thread ids of the process runtime's shards: where the service's requests run.
std::vector<pid_t> ShardThreads() {
  auto& rt = shards::Runtime::Default();
  std::vector<pid_t> out;
  for (unsigned i = 0; i < rt.Size(); ++i) {
    std::promise<pid_t> tid;
    boost::asio::post(rt.At(i).Io(), [&] { tid.set_value(static_cast<pid_t>(::gettid())); });
    out.push_back(tid.get_future().get());
  }
  return out;
}

// User + system CPU seconds of the threads so far.
double CpuSeconds(const std::vector<pid_t>& tids) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t t : tids) {
    std::ifstream f("/proc/self/task/" + std::to_string(t) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    total += (utime + stime) / tick;
  }
  return total;
}

// Throughput and latency percentiles of the callers' latencies (microseconds) over `secs`.
Stats Summarise(const std::vector<std::vector<double>>& lat, double secs) {
  std::vector<double> all;
  for (const auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  Stats s;
  s.ops = static_cast<double>(all.size());
  s.rps = all.size() / secs;
  if (!all.empty()) {
    s.p50_us = all[all.size() / 2];
    s.p99_us = all[all.size() * 99 / 100];
  }
  return s;
}

// Runs `op(caller)` from kCallers threads for `dur`; throughput and latency percentiles.
template <class F>
Stats Drive(std::chrono::milliseconds dur, F op) {
  std::vector<std::vector<double>> lat(kCallers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto start = Clock::now();
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&, i] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        op(i);
        lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  std::this_thread::sleep_for(dur);
  stop = true;
  for (auto& t : ts) t.join();
  return Summarise(lat, std::chrono::duration<double>(Clock::now() - start).count());
}

// Drive, with the CPU the shard threads spent per operation meanwhile.
template <class F>
Stats DriveCounted(std::chrono::milliseconds dur, const std::vector<pid_t>& shardThreads, F op) {
  const double before = CpuSeconds(shardThreads);
  Stats s = Drive(dur, op);
  const double spent = CpuSeconds(shardThreads) - before;
  if (s.ops > 0) s.cpu_us_op = spent * 1e6 / s.ops;
  return s;
}

// librdkafka's mock cluster: one broker whose every response is held back `rtt`.
struct MockKafka {
  explicit MockKafka(std::chrono::milliseconds rtt) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
    rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    Must(rk != nullptr, err);
    cluster = rd_kafka_mock_cluster_new(rk, 1);
    Must(rd_kafka_mock_topic_create(cluster, "share_statistics", 3, 1) == RD_KAFKA_RESP_ERR_NO_ERROR, "topic");
    bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
    Must(rd_kafka_mock_broker_set_rtt(cluster, 1, static_cast<int>(rtt.count())) == RD_KAFKA_RESP_ERR_NO_ERROR, "rtt");
  }
  ~MockKafka() {
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(rk);
  }
  rd_kafka_t* rk = nullptr;
  rd_kafka_mock_cluster_t* cluster = nullptr;
  std::string bootstrap;
};

struct Rig;

// `inflight` coroutines on the callers' runtime, each calling `op(caller)` (an awaitable) in a
// loop for `dur`: throughput and latency percentiles.
template <class F>
Stats DriveInFlight(shards::Runtime& callers, int inflight, std::chrono::milliseconds dur, F op) {
  std::vector<std::vector<double>> lat(inflight);
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> done;
  auto start = Clock::now();
  for (int i = 0; i < inflight; ++i) {
    auto loop = [](F& op, int i, std::atomic<bool>& stop, std::vector<double>& out) -> boost::asio::awaitable<void> {
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        co_await op(i);
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    };
    done.push_back(boost::asio::co_spawn(callers.At(static_cast<unsigned>(i)).Io(), loop(op, i, stop, lat[i]),
                                         boost::asio::use_future));
  }
  std::this_thread::sleep_for(dur);
  stop = true;
  for (auto& d : done) d.get();
  return Summarise(lat, std::chrono::duration<double>(Clock::now() - start).count());
}

// The floors: norvane methods on the share server that do only the outside I/O of an operation,
// with the clients the operations use, and nothing else.
struct Floor {
  Rig* rig;
  boost::asio::awaitable<norvane::Error> ShareData(const norvane::CallContext&, const pb::ArgShare& a, pb::ShareData*);
  boost::asio::awaitable<norvane::Error> Report(const norvane::CallContext&, const pb::ArgReport& a, pb::ReplyReport*);
};

struct Rig {
  std::shared_ptr<share::db::Pool> pool;
  std::shared_ptr<share::redis::Client> cache;
  std::unique_ptr<Server> shareSrv;
  std::unique_ptr<Server> floorSrv;
  std::unique_ptr<share::merchant::Directory> dir;
  std::shared_ptr<norvane::Client> shareClient;
  std::unique_ptr<share::platform::Calls> calls;
  std::unique_ptr<share::stats::Sink> sink;
  std::unique_ptr<share::limit::Store> limitStore;
  std::unique_ptr<share::funcpoint::Store> funcs;
  std::unique_ptr<share::players::Repository> repo;
  std::unique_ptr<share::content::Catalogue> catalogue;
  std::unique_ptr<share::domain::Rotation> rotation;
  std::unique_ptr<share::wxid::Lookup> wxids;
  std::unique_ptr<share::regions::Lookup> names;
  std::unique_ptr<share::engine::Deps> deps;
  std::unique_ptr<share::ops::Service> ops;
  std::unique_ptr<share::rpc::Server> rpcServer;
  Floor floor{this};
  // The callers' client runs on a runtime of its own, so that the shards' CPU is the service's.
  std::unique_ptr<shards::Runtime> clientRuntime = std::make_unique<shards::Runtime>(1, 1);
  std::unique_ptr<norvane::Client> client;

  void Exec(std::string_view sql, const share::db::Params& p = {}) {
    auto r = pool->Exec(Deadline::After(5s), sql, p);
    Must(r.has_value(), std::string(sql));
  }

  std::unique_ptr<MockKafka> kafkaBroker;
  std::unique_ptr<share::kafka::Producer> producer;

  // With `kafkaRtt` set, the statistics also go to a mock Kafka broker that far away.
  explicit Rig(std::pair<uint16_t, uint16_t> standPorts, std::optional<std::chrono::milliseconds> kafkaRtt = {}) {
    share::log::SetLevel(share::log::Level::Error);
    pool = share::testing::OpenTestPool(kCallers, kCallers);
    auto ra = share::testing::RedisAddr();
    share::redis::Options ro;
    ro.addr = ra.host + ":" + std::to_string(ra.port);
    ro.pool_size = kCallers;
    ro.pool_timeout_s = 3;
    cache = share::redis::Client::New(ro);

    Exec("DELETE FROM `limit` WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM func WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM domain WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM players WHERE mch_id = ?", {kMch});
    Exec("DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = ?", {kMch});
    Exec("DELETE FROM share_relation WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM share_content WHERE mch_id = ?", {kMch});
    Exec("INSERT INTO `limit` (mch_id, conf) VALUES (?, ?)",
         {kMch, R"({"client_daily_ad": 10, "daily_ad": 0, "ad_channel_appid": {"9902": ["9901"]}})"});
    Exec("INSERT INTO func (mch_id, tag, conf) VALUES (?, 'm-grp', ?)",
         {kMch, R"({"tag":"m-grp","allow_action_type":2,"platform":3})"});
    Exec("INSERT INTO func (mch_id, tag, conf) VALUES (?, 'adv', ?)",
         {kMch, R"({"tag":"adv","allow_action_type":4,"platform":3})"});
    Exec("INSERT INTO share_content (id, mch_id, title, text, icon, pic, url, status, type) VALUES "
         "(99301, ?, 't', 'x', '', 'https://cdn.test/p.png', 'https://{domain}/p', 1, 1)",
         {kMch});
    Exec("INSERT INTO share_relation (id, mch_id, tag, app_id, channel_id, region, rel_type, status) VALUES "
         "(99302, ?, 'm-grp', '', '', 0, 0, 1)",
         {kMch});
    Exec("INSERT INTO share_access (relation_id, content_id, weight) VALUES (99302, 99301, 1)");
    Exec("INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES "
         "(?, 'land.bench.test', 0, '', '', 0, 1, 1)",
         {kMch});

    auto reg = std::make_shared<norvane::DefaultRegistry>();
    reg->AddService("mchsrv", "127.0.0.1:" + std::to_string(standPorts.first));
    reg->AddService("pallax", "127.0.0.1:" + std::to_string(standPorts.second));
    dir = std::make_unique<share::merchant::Directory>(reg, "mchsrv");
    shareClient = std::shared_ptr<norvane::Client>(norvane::Client::NewClient({norvane::WithRegistry(reg)}));
    calls = std::make_unique<share::platform::Calls>(shareClient, share::platform::Options{});
    if (kafkaRtt) {
      kafkaBroker = std::make_unique<MockKafka>(*kafkaRtt);
      auto p = share::kafka::Producer::New({.brokers = {kafkaBroker->bootstrap},
                                            .version = share::kafka::kVersion,
                                            .reports = &shards::Runtime::Default().At(0)});
      Must(p.has_value(), "kafka producer");
      producer = std::move(*p);
    }
    sink = std::make_unique<share::stats::Sink>(*calls, producer.get(), producer ? "share_statistics" : "");

    limitStore = std::make_unique<share::limit::Store>(pool);
    funcs = std::make_unique<share::funcpoint::Store>(pool);
    repo = std::make_unique<share::players::Repository>(pool, cache);
    catalogue = std::make_unique<share::content::Catalogue>(pool);
    rotation = std::make_unique<share::domain::Rotation>(pool);
    wxids = std::make_unique<share::wxid::Lookup>(pool);
    names = std::make_unique<share::regions::Lookup>(pool);
    deps = std::make_unique<share::engine::Deps>(
        share::engine::Deps{*limitStore, *funcs, *repo, *catalogue, *rotation, *wxids, *names});
    share::ops::Outbound out;
    out.GetMch = [this](Deadline d, std::string id) { return dir->GetMchAsync(d, std::move(id)); };
    out.InsertSLS = [this](std::string t, share::ops::Record r, Deadline d) -> boost::asio::awaitable<void> {
      co_await sink->InsertSLS(t, r, d);
    };
    out.UpdatePromotionData = [this](const std::string& id, const share::ops::Record& r) {
      calls->UpdatePromotionData(id, r);
    };
    ops = std::make_unique<share::ops::Service>(*deps, out);
    rpcServer = std::make_unique<share::rpc::Server>(*ops);
    shareSrv = std::make_unique<Server>("share", [this](norvane::Server& s) {
      s.Register(rpcServer->Methods());
    });
    // On a server of its own (one set of methods per server), on the same shards.
    floorSrv = std::make_unique<Server>("floor", [this](norvane::Server& s) {
      s.Register(norvane::Methods<Floor>(&floor, "Floor").Add("ShareData", &Floor::ShareData).Add("Report", &Floor::Report));
    });
    auto creg = std::make_shared<norvane::DefaultRegistry>();
    creg->AddService("share", shareSrv->Addr());
    creg->AddService("floor", floorSrv->Addr());
    client = norvane::Client::NewClient({norvane::WithRegistry(creg), norvane::WithRuntime(*clientRuntime)});
  }

  static std::string Player(int caller) { return std::to_string(990000 + caller); }

  // The request every ShareData caller sends, for its own player.
  static pb::ArgShare ShareArg(int caller) {
    pb::ArgShare a;
    a.set_openid(Player(caller));
    a.set_mch_id(kMch);
    a.set_app_type("minigame");
    a.set_func("grp");
    a.set_platform(1);
    return a;
  }
  // A blocking call that must succeed; the bench stops, naming it and why, when it does not.
  void MustCall(const std::string& method, const google::protobuf::Message& a, google::protobuf::Message* r) {
    auto err = client->Call(norvane::CallContext::WithTimeout(10s), method, a, r);
    if (err) Must(false, method + ": " + err.Text());
  }

  void ShareData(int caller) {
    pb::ShareData r;
    MustCall("share.ShareData", ShareArg(caller), &r);
  }
  void Report(int caller) {
    pb::ArgReport a;
    a.set_openid(Player(caller));
    a.set_mch_id(kMch);
    a.set_app_type("app");
    a.set_func("adv");
    a.set_type("ad");
    a.set_result(1);
    a.set_app_id("9901");
    a.set_channel_id("9902");
    a.set_platform(1);
    pb::ReplyReport r;
    MustCall("share.Report", a, &r);
  }
  // ShareData from a coroutine of the callers' runtime.
  boost::asio::awaitable<void> ShareDataAsync(int caller) {
    pb::ArgShare a = ShareArg(caller);
    pb::ShareData r;
    auto call = client->CallAsync(norvane::CallContext::WithTimeout(10s), "share.ShareData", a, &r);
    norvane::Error err = co_await std::move(call);
    if (err) Must(false, "ShareData: " + err.Text());
  }
  // The floors get only the player: they do no more than its round trips.
  void FloorShareData(int caller) {
    pb::ArgShare a;
    a.set_openid(Player(caller));
    pb::ShareData r;
    MustCall("floor.ShareData", a, &r);
  }
  void FloorReport(int caller) {
    pb::ArgReport a;
    a.set_openid(Player(caller));
    pb::ReplyReport r;
    MustCall("floor.Report", a, &r);
  }
  // The round trips of the operations, issued directly.
  void BareShareData(int caller) {
    auto v = cache->Get(Deadline::After(1s), share::players::CacheKey(kMch, Player(caller)));
    Must(v.has_value(), "GET");
  }
  void BareReport(int caller) {
    std::string key = share::players::CacheKey(kMch, Player(caller));
    std::string lease = share::players::LeaseKey(kMch, Player(caller));
    auto taken = cache->Do(Deadline::After(1s), {"SET", lease, "bench", "NX", "PX", "2000"});
    Must(taken.has_value() && taken->type == share::redis::Reply::Type::Status, "SET NX");
    auto v = cache->Get(Deadline::After(1s), key);
    Must(v.has_value(), "GET");
    auto u = pool->Exec(Deadline::After(1s), "UPDATE players SET `data`=?, `update`=? WHERE `mch_id`=? AND `openid`=?",
                        {*v, share::Time::Now().String(), kMch, Player(caller)});
    Must(u.has_value(), "UPDATE");
    Must(!cache->Set(Deadline::After(1s), key, *v, 1800s), "SET");
    Must(cache->Del(Deadline::After(1s), lease).has_value(), "DEL");
    Must(dir->GetMch(Deadline::After(1s), kMch).has_value(), "GetMch");
  }
};

boost::asio::awaitable<norvane::Error> Floor::ShareData(const norvane::CallContext&, const pb::ArgShare& a,
                                                       pb::ShareData*) {
  std::string key = share::players::CacheKey(kMch, a.openid());
  auto v = co_await rig->repo->cache()->Get(Deadline::After(1s), key);
  if (!v) co_return norvane::Error(v.error().Text());
  co_return norvane::Error{};
}

boost::asio::awaitable<norvane::Error> Floor::Report(const norvane::CallContext&, const pb::ArgReport& a,
                                                    pb::ReplyReport*) {
  auto& cache = *rig->repo->cache();
  const std::string key = share::players::CacheKey(kMch, a.openid());
  const std::string lease = share::players::LeaseKey(kMch, a.openid());
  const std::vector<std::string> take{"SET", lease, "bench", "NX", "PX", "2000"};
  auto taken = co_await cache.Do(Deadline::After(1s), take);
  if (!taken) co_return norvane::Error(taken.error().Text());
  auto v = co_await cache.Get(Deadline::After(1s), key);
  if (!v) co_return norvane::Error(v.error().Text());
  share::db::Params args{*v, share::Time::Now().String(), kMch, a.openid()};
  auto u = co_await rig->pool->ExecAsync(Deadline::After(1s),
                                         "UPDATE players SET `data`=?, `update`=? WHERE `mch_id`=? AND `openid`=?",
                                         std::move(args));
  if (!u) co_return norvane::Error(u.error().Text());
  if (auto err = co_await cache.Set(Deadline::After(1s), key, *v, 1800s)) co_return norvane::Error(err.Text());
  auto d = co_await cache.Del(Deadline::After(1s), lease);
  if (!d) co_return norvane::Error(d.error().Text());
  auto m = co_await rig->dir->GetMchAsync(Deadline::After(1s), kMch);
  if (!m) co_return norvane::Error(m.error().Text());
  co_return norvane::Error{};
}

// The HTTP front door over the same operations: wrk with 64 keep-alive connections sends signed
// ShareData requests that cycle over 1024 players, against ShareData over norvane at 64 callers.
struct HttpDoor {
  explicit HttpDoor(Rig& rig) {
    share::metrics::Init("norvane", "bench", "release", "127.0.0.1");  // the middleware counts requests
    share::http::Deps deps;
    deps.ops = rig.ops.get();
    deps.merchants = [&rig](Deadline d, std::string mch) { return rig.dir->GetMchAsync(d, std::move(mch)); };
    auto srv = share::http::New(shards::Runtime::Default(), "release", std::move(deps));
    Must(srv.has_value(), "http server");
    server = std::move(*srv);
    auto p = server->Listen("127.0.0.1", 0);
    Must(p.has_value(), "http listen");
    port = *p;
    serving = std::async(std::launch::async, [this] { return server->Serve(); });
  }
  ~HttpDoor() {
    server->Shutdown(Deadline::After(5s));
    serving.get();
  }
  // The wrk script: one pre-signed request per player, taken in turn.
  std::string Script() const {
    std::string path = std::filesystem::temp_directory_path() / ("bench_ops_" + std::to_string(::getpid()) + ".lua");
    std::ofstream lua(path);
    lua << "local reqs = {}\nlocal n = 0\ninit = function(args)\n";
    for (int i = 0; i < 1024; ++i) {
      std::string openid = std::to_string(980000 + i), req = "b" + std::to_string(i);
      std::string sign = share::http::GetMD5ToLow(std::string(kMch) + openid + req + kSecret);
      lua << "  reqs[#reqs + 1] = wrk.format('POST', '/share/v2/share', {['Content-Type'] = 'application/json', "
          << "['X-MCH-ID'] = '" << kMch << "', ['X-OPENID'] = '" << openid << "', ['X-REQ-ID'] = '" << req
          << "', ['X-SIGN'] = '" << sign << "'}, '{\"app_type\":\"minigame\",\"func\":\"grp\",\"platform\":1}')\n";
    }
    lua << "end\nrequest = function()\n  n = n + 1\n  return reqs[(n % #reqs) + 1]\nend\n";
    return path;
  }
  // wrk's throughput and latency, or zeros when it could not run.
  Stats Wrk(const std::string& script, int seconds) const {
    std::string cmd = "wrk -t2 -c" + std::to_string(kCallers) + " -d" + std::to_string(seconds) + "s --latency -s " +
                      script + " http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    Stats s;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) s.rps = std::stod(m[1]);
    auto us = [&](const char* pct) {
      std::smatch q;
      if (!std::regex_search(out, q, std::regex(std::string(pct) + R"(%\s+([0-9.]+)(us|ms|s))"))) return 0.0;
      double v = std::stod(q[1]);
      return q[2] == "ms" ? v * 1e3 : q[2] == "s" ? v * 1e6 : v;
    };
    s.p50_us = us("50");
    s.p99_us = us("99");
    if (s.rps == 0) std::fprintf(stderr, "bench_ops: wrk said:\n%s\n", out.c_str());
    if (out.find("Non-2xx") != std::string::npos) std::fprintf(stderr, "bench_ops: wrk saw failures:\n%s\n", out.c_str());
    return s;
  }
  std::unique_ptr<share::http::Server> server;
  uint16_t port = 0;
  std::future<share::errs::Error> serving;
};

void Print(const char* name, const Stats& ours, const Stats& floor, const Stats& bare) {
  std::printf("%-9s norvane %7.0f req/s p50 %6.0f us p99 %6.0f us cpu %5.0f us/op | floor %7.0f req/s p50 %6.0f us "
              "p99 %6.0f us cpu %5.0f us/op | bare %7.0f req/s p50 %6.0f us p99 %6.0f us | ours/bare %.2f ours/floor %.2f\n",
              name, ours.rps, ours.p50_us, ours.p99_us, ours.cpu_us_op, floor.rps, floor.p50_us, floor.p99_us,
              floor.cpu_us_op, bare.rps, bare.p50_us, bare.p99_us, ours.rps / bare.rps, ours.rps / floor.rps);
}

}  // namespace

// The merchant and platform stand-ins run in a process of their own, as they would in
// production: in this one their work would run on the service's shards.
std::pair<uint16_t, uint16_t> StartStandIns(pid_t* pid) {
  uint16_t mchPort = share::testing::FreePort(), pallaxPort = share::testing::FreePort();
  *pid = ::fork();
  if (*pid == 0) {
    static Stand stand;
    norvane::Error err;
    // They answer from memory, on their I/O threads, as cheaply as a stand-in can: on this one
    // machine their work competes with the service's for the same cores.
    auto [m, e1] = norvane::Server::NewServer("mchsrv", {norvane::WithInlineHandlers(true)});
    m->Register(norvane::Methods<Stand>(&stand, "Mch").Add("GetMchInfo", &Stand::GetMchInfo));
    auto [p, e2] = norvane::Server::NewServer("pallax", {norvane::WithInlineHandlers(true)});
    p->Register(norvane::Methods<Stand>(&stand, "Pallax")
                    .Add("InsertSLS", &Stand::InsertSLS)
                    .Add("UpdatePromotionData", &Stand::UpdatePromotionData));
    std::thread t([&] { m->Serve("tcp", "127.0.0.1:" + std::to_string(mchPort)); });
    p->Serve("tcp", "127.0.0.1:" + std::to_string(pallaxPort));
    std::_Exit(0);
  }
  Must(share::testing::WaitForPort("127.0.0.1", mchPort, 5s) && share::testing::WaitForPort("127.0.0.1", pallaxPort, 5s),
       "stand-ins");
  return {mchPort, pallaxPort};
}

int main(int argc, char** argv) {
  share::utils::BoundAllocatorCaches();  // as share-server does
  bool child = argc > 1 && std::string(argv[1]) == "--throughput";
  // --inflight RTT_MS: ShareData at 256 in flight, statistics to a Kafka broker RTT_MS away
  // (0: no Kafka); prints "rps p50 p99".
  const bool inflightChild = argc > 2 && std::string(argv[1]) == "--inflight";
  pid_t standPid = 0;
  auto ports = StartStandIns(&standPid);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{standPid};
  if (inflightChild) {
    const int rttMs = std::atoi(argv[2]);
    constexpr int kInFlight = 256;
    Rig rig(ports, rttMs > 0 ? std::optional(std::chrono::milliseconds(rttMs)) : std::nullopt);
    for (int i = 0; i < kInFlight; ++i) {
      rig.Report(i);
      rig.ShareData(i);
    }
    auto op = [&rig](int i) { return rig.ShareDataAsync(i); };
    DriveInFlight(*rig.clientRuntime, kInFlight, 1000ms, op);  // warm
    Stats st = DriveInFlight(*rig.clientRuntime, kInFlight, 4000ms, op);
    std::printf("%.0f %.0f %.0f\n", st.rps, st.p50_us, st.p99_us);
    return 0;
  }
  Rig rig(ports);
  // Warm every cache and give every caller's player its row and Redis copy.
  for (int i = 0; i < kCallers; ++i) {
    rig.Report(i);
    rig.ShareData(i);
  }
  if (child) {
    Stats mix = Drive(2000ms, [&](int i) {
      if (i % 2) rig.ShareData(i);
      else rig.Report(i);
    });
    const char* n = std::getenv("SHARE_SHARDS");
    std::printf("SHARE_SHARDS=%-2s ShareData+Report %8.0f req/s p50 %7.0f us p99 %7.0f us\n", n ? n : "-", mix.rps,
                mix.p50_us, mix.p99_us);
    return 0;
  }
  const bool httpOnly = argc > 1 && std::string(argv[1]) == "--http";
  const std::vector<pid_t> shardThreads = ShardThreads();
  std::printf("64 concurrent callers, 3 s per run, runs alternate (ours, floor, bare, ...); %zu shards\n",
              shardThreads.size());
  for (int round = 0; round < 2 && !httpOnly; ++round) {
    Stats s = DriveCounted(3000ms, shardThreads, [&](int i) { rig.ShareData(i); });
    Stats sf = DriveCounted(3000ms, shardThreads, [&](int i) { rig.FloorShareData(i); });
    Stats sb = Drive(3000ms, [&](int i) { rig.BareShareData(i); });
    Print("ShareData", s, sf, sb);
    Stats r = DriveCounted(3000ms, shardThreads, [&](int i) { rig.Report(i); });
    Stats rf = DriveCounted(3000ms, shardThreads, [&](int i) { rig.FloorReport(i); });
    Stats rb = Drive(3000ms, [&](int i) { rig.BareReport(i); });
    Print("Report", r, rf, rb);
  }
  {
    HttpDoor door(rig);
    std::string script = door.Script();
    door.Wrk(script, 1);  // warm: every player's row and Redis copy
    for (int round = 0; round < 2; ++round) {
      Stats h = door.Wrk(script, 3);
      Stats r = Drive(3000ms, [&](int i) { rig.ShareData(i); });
      std::printf("ShareData  http (wrk) %8.0f req/s p50 %7.0f us p99 %7.0f us | norvane %8.0f req/s p50 %7.0f us p99 %7.0f us | ratio %.2f\n",
                  h.rps, h.p50_us, h.p99_us, r.rps, r.p50_us, r.p99_us, r.rps > 0 ? h.rps / r.rps : 0.0);
    }
    std::filesystem::remove(script);
  }
  std::fflush(stdout);
  if (httpOnly) return 0;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  {
    // Each in a process of its own, alternating: without Kafka, with it, twice.
    auto run = [&](int rttMs) {
      Stats st;
      std::string cmd = "'" + self + "' --inflight " + std::to_string(rttMs);
      if (FILE* f = ::popen(cmd.c_str(), "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &st.rps, &st.p50_us, &st.p99_us) != 3) st = {};
        ::pclose(f);
      }
      return st;
    };
    // Every answer waits for its record's acknowledgement, so 256 requests in flight 20 ms
    // apart can be answered at most 256 / 20 ms = 12,800 times a second, however little the
    // service waits otherwise: "of bound" is the throughput against the lower of that and the
    // run without Kafka.
    constexpr double kBound = 256 / 0.020;
    for (int round = 0; round < 2; ++round) {
      Stats without = run(0), with = run(20);
      const double bound = std::min(kBound, without.rps);
      std::printf("ShareData 256 in flight: Kafka 20 ms away %7.0f req/s p50 %6.0f us p99 %6.0f us | no Kafka %7.0f "
                  "req/s p50 %6.0f us p99 %6.0f us | ratio %.2f, of bound %.2f\n",
                  with.rps, with.p50_us, with.p99_us, without.rps, without.p50_us, without.p99_us,
                  without.rps > 0 ? with.rps / without.rps : 0.0, bound > 0 ? with.rps / bound : 0.0);
      std::fflush(stdout);
    }
  }
  for (const char* n : {"1", "2"}) {
    std::string cmd = std::string("SHARE_SHARDS=") + n + " '" + self + "' --throughput";
    std::fflush(stdout);
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
