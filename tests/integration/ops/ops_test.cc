// The four share operations end to end over norvane: the service hosted by rpc::Host and found
// through nacos-lite, the real MariaDB and Redis of the harness, mchsrv as the merchant service,
// recording platform and relation stand-ins on real sockets, and librdkafka's mock cluster read
// back by a consumer. Merchants "it-ops*" and app "7801" belong to these tests.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../norvane/helpers.h"
#include "award/award.h"
#include "award/funcaward.h"
#include "award/service.h"
#include "base/log.h"
#include "base/time.h"
#include "eventually.h"
#include "mysql_server.h"
#include "merchant/merchant.h"
#include "metrics/metrics.h"
#include "norvane/client.h"
#include "norvane/registry/nacos.h"
#include "ops/ops.h"
#include "platform/platform.h"
#include "player_gates.h"
#include "players/players.h"
#include "prop/client.h"
#include "propsrv/server.h"
#include "proto/pallax.pb.h"
#include "redis_server.h"
#include "rpc/rpc.h"
#include "stats/stats.h"
#include "storage/db/db.h"
#include "storage/kafka/kafka.h"
#include "storage/redis/async.h"
#include "storage/redis/redis.h"
#include "shards/runtime.h"
#include "test_env.h"
#include "test_pool.h"
#include "units.h"

namespace share::ops {
namespace {

using namespace std::chrono_literals;
using norvane::testing::Process;
using share::testing::Eventually;

constexpr const char* kMch = "it-ops";          // only_success: awards on accepted reports
constexpr const char* kPlainMch = "it-ops-p";  // no awards
constexpr const char* kApp = "7801";
constexpr const char* kChannel = "7802";
constexpr const char* kWx = "wx-ops-7801";
constexpr const char* kService = "share-it";
constexpr const char* kTopic = "share-stats-it";

#define ASSERT_OK(call)                   \
  do {                                    \
    norvane::Error _err = (call);         \
    ASSERT_FALSE(_err) << _err.Text();    \
  } while (0)

std::string Tool(const std::string& name) { return share::testing::BinDir() + "/tools/" + name + "/" + name; }

// The platform and relation services as recording norvane servers.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> sls;  // table, record
  std::vector<pb::ArgPromotionUpdateData> promotions;
  std::vector<pb::ArgAddUserRelation> relations;
  std::vector<std::pair<std::string, pb::UserFriend>> friends;  // appid metadata, argument
  // While held, statistics calls hang at the platform service until Release.
  std::condition_variable released;
  bool held = false;
  int hanging = 0;  // statistics calls hanging now
  void Hold() {
    std::lock_guard l(mu);
    held = true;
  }
  void Release() {
    std::lock_guard l(mu);
    held = false;
    released.notify_all();
  }
  int Hanging() {
    std::lock_guard l(mu);
    return hanging;
  }

  norvane::Error InsertSLS(const norvane::CallContext&, const pb::ArgSLS& a, pb::ReplyCommon*) {
    std::unique_lock l(mu);
    if (held) {
      ++hanging;
      released.wait(l, [&] { return !held; });
      --hanging;
    }
    sls.emplace_back(a.table(), std::map<std::string, std::string>(a.data().begin(), a.data().end()));
    return {};
  }
  norvane::Error UpdatePromotionData(const norvane::CallContext&, const pb::ArgPromotionUpdateData& a,
                                     pb::ReplyCommon*) {
    std::lock_guard l(mu);
    promotions.push_back(a);
    return {};
  }
  norvane::Error AddUserRelation(const norvane::CallContext&, const pb::ArgAddUserRelation& a, pb::ReplyCommon*) {
    std::lock_guard l(mu);
    relations.push_back(a);
    return {};
  }
  norvane::Error AddFriend(const norvane::CallContext& ctx, const pb::UserFriend& a, pb::ReplyCommon*) {
    std::lock_guard l(mu);
    std::string appid = ctx.meta && ctx.meta->count("appid") ? ctx.meta->at("appid") : "";
    friends.emplace_back(appid, a);
    return {};
  }
  std::optional<std::map<std::string, std::string>> Stat(const std::string& action, const std::string& key,
                                                         const std::string& value) {
    std::lock_guard l(mu);
    for (auto& [table, r] : sls) {
      if (table == "share" && r.count("action") && r.at("action") == action && r.count(key) && r.at(key) == value) {
        return r;
      }
    }
    return std::nullopt;
  }
};

// A norvane server for a stand-in, registered in nacos-lite under `name`.
struct StandIn {
  StandIn(const std::string& name, std::shared_ptr<norvane::Registry> registry, Recorder& rec) {
    auto [s, err] = norvane::Server::NewServer(name, {norvane::WithRegistry(registry)});
    EXPECT_FALSE(err);
    server = std::move(s);
    norvane::Methods<Recorder> m(&rec, "Recorder");
    if (name == "pallax") {
      m.Add("InsertSLS", &Recorder::InsertSLS)
          .Add("UpdatePromotionData", &Recorder::UpdatePromotionData)
          .Add("AddUserRelation", &Recorder::AddUserRelation);
    } else {
      m.Add("AddFriend", &Recorder::AddFriend);
    }
    EXPECT_FALSE(server->Register(m));
    port = share::testing::FreePort();
    thread = std::thread([this] { server->Serve("tcp", "127.0.0.1:" + std::to_string(port)); });
    EXPECT_TRUE(share::testing::WaitForPort("127.0.0.1", port, 20s));
  }
  ~StandIn() {
    server->Close();
    thread.join();
  }
  std::unique_ptr<norvane::Server> server;
  uint16_t port = 0;
  std::thread thread;
};

// librdkafka's mock cluster and a consumer that collects every statistics record.
struct Kafka {
  Kafka() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    if (!rk) throw std::runtime_error(err);
    cluster = rd_kafka_mock_cluster_new(rk, 1);
    bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
    rd_kafka_mock_topic_create(cluster, kTopic, 1, 1);

    std::string e;
    std::unique_ptr<RdKafka::Conf> c(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
    c->set("bootstrap.servers", bootstrap, e);
    c->set("group.id", "ops-it", e);
    c->set("auto.offset.reset", "earliest", e);
    consumer.reset(RdKafka::KafkaConsumer::create(c.get(), e));
    if (!consumer) throw std::runtime_error(e);
    std::vector<RdKafka::TopicPartition*> parts{RdKafka::TopicPartition::create(kTopic, 0, RdKafka::Topic::OFFSET_BEGINNING)};
    consumer->assign(parts);
    RdKafka::TopicPartition::destroy(parts);
    reader = std::thread([this] {
      while (!stop) {
        std::unique_ptr<RdKafka::Message> m(consumer->consume(100));
        if (m && m->err() == RdKafka::ERR_NO_ERROR) {
          std::lock_guard l(mu);
          records.emplace_back(static_cast<const char*>(m->payload()), m->len());
        }
      }
    });
  }
  ~Kafka() {
    stop = true;
    reader.join();
    consumer->close();
    consumer.reset();
    rd_kafka_mock_cluster_destroy(cluster);
    rd_kafka_destroy(rk);
  }
  // The record with key == value, read back from the topic.
  std::optional<boost::json::object> Find(const std::string& action, const std::string& key, const std::string& value) {
    std::lock_guard l(mu);
    for (const auto& text : records) {
      auto v = boost::json::parse(text).as_object();
      if (v.contains("action") && v.at("action").as_string() == action && v.contains(key) &&
          v.at(key).as_string() == value) {
        return v;
      }
    }
    return std::nullopt;
  }
  rd_kafka_t* rk = nullptr;
  rd_kafka_mock_cluster_t* cluster = nullptr;
  std::string bootstrap;
  std::unique_ptr<RdKafka::KafkaConsumer> consumer;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> records;
  std::thread reader;
};

// The award dispatcher's place: grants 3000 beans on every call (and 2 of prop 4 at "m-adv"), so
// the test sees the reply and the statistics carry what the dispatcher said.
boost::asio::awaitable<AwardResponse> GrantBeans(AwardRequest r, Deadline) {
  AwardResponse out;
  out.Code = 0;
  out.Msg = "granted " + r.Func;
  out.Prop = {{15, 3000}};
  if (r.Func == "m-adv") out.Prop[4] = 2;
  co_return out;
}

// The share service as the process hosts it, over a merchant service named `mchService`.
struct Rig {
  Rig(uint16_t nacosPort, const std::string& mchService, std::shared_ptr<db::Pool> pool,
      std::shared_ptr<redis::Client> cache, kafka::Producer* producer, const std::string& serviceName)
      : units(pool, std::move(cache)) {
    registry = NewRegistry(nacosPort);
    merchants = std::make_unique<merchant::Directory>(NewRegistry(nacosPort), mchService);
    shareClient = std::shared_ptr<norvane::Client>(norvane::Client::NewClient({norvane::WithRegistry(NewRegistry(nacosPort))}));
    platform::Options po;
    po.relation_app_id = "it-relation-app";
    calls = std::make_unique<platform::Calls>(shareClient, po);
    sink = std::make_unique<stats::Sink>(*calls, producer, kTopic);
    Outbound out;
    out.GetMch = [this](Deadline d, std::string id) { return merchants->GetMchAsync(d, std::move(id)); };
    out.insertSLS = [this](std::string t, Record r, Deadline d) -> boost::asio::awaitable<void> {
      {
        std::lock_guard l(handedMu);
        handed.push_back(r);
      }
      co_await sink->InsertSLS(t, r, d);
    };
    out.updatePromotionData = [this](const std::string& id, const Record& r) { calls->UpdatePromotionData(id, r); };
    out.addUserRelation = [this](uint64_t u, uint64_t f, const std::string& e) { calls->AddUserRelation(u, f, e); };
    out.DetailRequest = GrantBeans;
    ops = std::make_unique<Service>(units.deps, out);
    server = std::make_unique<rpc::Server>(*ops);
    port = share::testing::FreePort();
    thread = std::thread([this, serviceName] {
      served = host.Run(*server, serviceName, registry, "127.0.0.1:" + std::to_string(port));
    });
    EXPECT_TRUE(share::testing::WaitForPort("127.0.0.1", port, 20s));
    client = norvane::Client::NewClient({norvane::WithRegistry(NewRegistry(nacosPort))});
  }
  ~Rig() {
    client->Close();
    host.Close();
    thread.join();
  }
  // Makes the merchant known to the directory. Each answer of the merchant service must fit its
  // 100 ms budget, the first one with a Nacos lookup and a dial, which a loaded machine may need a
  // few tries for; from then on the last record known covers a slow answer, so the cases that
  // expect the merchant's policy get it.
  bool Know(const std::string& mch) {
    return Eventually([&] { return merchants->GetMch(Deadline::None(), mch).has_value(); }, 20s, 100ms);
  }
  // Whether the operations handed the statistics sink a record with key == value.
  bool Handed(const std::string& action, const std::string& key, const std::string& value) {
    std::lock_guard l(handedMu);
    for (const auto& r : handed) {
      if (r.count("action") && r.at("action") == action && r.count(key) && r.at(key) == value) return true;
    }
    return false;
  }
  static std::shared_ptr<norvane::NacosRegistry> NewRegistry(uint16_t nacosPort) {
    auto [r, err] = norvane::NewRegistryWithDefaultConfig("", "127.0.0.1", nacosPort, 100);
    EXPECT_FALSE(err) << err.Text();
    return r;
  }

  share::testing::Units units;
  std::shared_ptr<norvane::Registry> registry;
  std::unique_ptr<merchant::Directory> merchants;
  std::shared_ptr<norvane::Client> shareClient;
  std::unique_ptr<platform::Calls> calls;
  std::unique_ptr<stats::Sink> sink;
  std::unique_ptr<Service> ops;
  std::unique_ptr<rpc::Server> server;
  rpc::Host host;
  uint16_t port = 0;
  std::thread thread;
  norvane::Error served;
  std::unique_ptr<norvane::Client> client;
  std::mutex handedMu;
  std::vector<Record> handed;  // every record given to the sink, in order
};

class OpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    metrics::Init("norvane", kService, "test", "127.0.0.1");
    pool_ = share::testing::OpenTestPool();
    auto addr = share::testing::RedisAddr();
    redis::Options ro;
    ro.addr = addr.host + ":" + std::to_string(addr.port);
    ro.pool_size = 16;
    ro.pool_timeout_s = 3;
    cache_ = redis::Client::New(ro);
    SeedMerchant();

    nacosPort_ = share::testing::FreePort();
    nacos_ = std::make_unique<Process>(Tool("nacos-lite"), std::vector<std::string>{
        "--listen", "127.0.0.1:" + std::to_string(nacosPort_)});
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", nacosPort_, 20s));
    std::string merchants = ::testing::TempDir() + "ops_it_merchants.yaml";
    std::ofstream(merchants) << "it-ops: {id: 71, name: ops, secret: it-secret, only_success: true}\n"
                             << "it-ops-p: {id: 72, name: plain, secret: it-secret2, only_success: false}\n";
    mchPort_ = share::testing::FreePort();
    mchsrv_ = std::make_unique<Process>(Tool("mchsrv"), std::vector<std::string>{
        "--data", merchants, "--listen", "127.0.0.1:" + std::to_string(mchPort_), "--nacos",
        "127.0.0.1:" + std::to_string(nacosPort_), "--name", "mchsrv-it"});
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", mchPort_, 20s));

    standinRegistry_ = Rig::NewRegistry(nacosPort_);
    pallax_ = std::make_unique<StandIn>("pallax", standinRegistry_, rec_);
    relation_ = std::make_unique<StandIn>("imsdk_relation", standinRegistry_, rec_);
    kafka_ = std::make_unique<Kafka>();
    auto producer = kafka::Producer::New({.brokers = {kafka_->bootstrap}, .version = kafka::kVersion});
    ASSERT_TRUE(producer) << producer.error().Text();
    producer_ = std::move(*producer);
    rig_ = std::make_unique<Rig>(nacosPort_, "mchsrv-it", pool_, cache_, producer_.get(), kService);
    ASSERT_TRUE(rig_->Know(kMch) && rig_->Know(kPlainMch));
  }
  static void TearDownTestSuite() {
    rig_.reset();
    producer_.reset();
    kafka_.reset();
    relation_.reset();
    pallax_.reset();
    standinRegistry_.reset();
    mchsrv_.reset();
    nacos_.reset();
    Clean();
  }

  static db::ExecResult Exec(std::string_view sql, const db::Params& params = {}) {
    auto r = pool_->Exec(Deadline::After(5s), sql, params);
    if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().Text());
    return *r;
  }

  static void Clean() {
    // Player ids repeat across runs of this program (they derive from the process id), so the
    // players' Redis copies and leases go with their rows.
    auto keys = cache_->Do(Deadline::After(5s), {"KEYS", "sv2:it-ops*"});
    if (!keys) throw std::runtime_error("KEYS: " + keys.error().Text());
    for (const auto& k : keys->elements) (void)cache_->Del(Deadline::After(5s), k.str);
    for (const char* mch : {kMch, kPlainMch}) {
      Exec("DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = ?", {mch});
      Exec("DELETE FROM share_relation WHERE mch_id = ?", {mch});
      Exec("DELETE FROM share_content WHERE mch_id = ?", {mch});
      Exec("DELETE FROM domain WHERE mch_id = ?", {mch});
      Exec("DELETE FROM wechat_appid WHERE mch_id = ?", {mch});
      Exec("DELETE FROM players WHERE mch_id = ?", {mch});
      Exec("DELETE FROM func WHERE mch_id = ?", {mch});
      Exec("DELETE FROM `limit` WHERE mch_id = ?", {mch});
    }
    Exec("DELETE a FROM wechat_access a JOIN wechat_relation r ON a.relation_id = r.id WHERE r.app_id = ?", {kApp});
    Exec("DELETE FROM wechat_relation WHERE app_id = ?", {kApp});
  }

  static void AddContent(const std::string& mch, const std::string& tag, int type, const std::string& pic,
                         const std::string& icon, int isSys = 0) {
    auto c = Exec(
        "INSERT INTO share_content (mch_id, title, text, icon, pic, url, status, type, is_system_share) "
        "VALUES (?,?,?,?,?,?,1,?,?)",
        {mch, "t-" + tag, "x-" + tag, icon, pic, "https://{domain}/p?u={user_id}", type, isSys});
    auto r = Exec("INSERT INTO share_relation (mch_id, tag, app_id, channel_id, region, rel_type, status) "
                  "VALUES (?,?,'','',0,0,1)",
                  {mch, tag});
    Exec("INSERT INTO share_access (relation_id, content_id, weight) VALUES (?,?,1)",
         {static_cast<int64_t>(r.last_insert_id), static_cast<int64_t>(c.last_insert_id)});
  }

  static void SeedMerchant() {
    Clean();
    const std::string lim = R"({"client_daily_ad": 10, "client_daily_ad_app": 12, "daily_ad": 3, "daily_ad_app": 2,
      "vip_daily_ad": 20, "level_fission": {"1": {"min": 0, "max": 5}, "2": {"min": 6, "max": 100}},
      "ad_channel_appid": {"7802": ["7801"]}, "reject_msg": ["换个群试试"],
      "mini_game_share_show_normal": 3, "app_share_show_normal": 4,
      "fission_user_share_count": 50, "mini_game_share_show_limit": 1, "app_share_show_limit": 2})";
    for (const char* mch : {kMch, kPlainMch}) {
      Exec("INSERT INTO `limit` (mch_id, conf) VALUES (?, ?)", {mch, lim});
      auto func = [&](const std::string& tag, const std::string& conf) {
        Exec("INSERT INTO func (mch_id, tag, conf) VALUES (?,?,?)", {mch, tag, conf});
      };
      // grp: group shares only, 3 a day (5 for paying players), awards capped by the limit.
      func("grp", R"({"tag":"grp","allow_action_type":2,"daily_limit":3,"daily_limit_vip":5,"platform":3,"is_award":true})");
      func("m-grp", R"({"tag":"m-grp","allow_action_type":2,"daily_limit":0,"platform":3,"is_award":true})");
      func("card", R"({"tag":"card","allow_action_type":11,"platform":3})");
      func("sys", R"({"tag":"sys","allow_action_type":3,"platform":3})");
      func("m-nopic", R"({"tag":"m-nopic","allow_action_type":2,"platform":3})");
      func("nopic", R"({"tag":"nopic","allow_action_type":2,"platform":3})");
      func("adv", R"({"tag":"adv","allow_action_type":4,"platform":3,"is_award":true,"is_award_ad":true})");
      func("m-adv", R"({"tag":"m-adv","allow_action_type":4,"platform":3,"is_award":true,"is_award_ad":true})");
      func("rej", R"({"tag":"rej","allow_action_type":2,"platform":3,"start_prob":50,"reject_limit":{"min":5,"max":6},"reject_msg":["再分享一次"]})");
      AddContent(mch, "grp", 1, "https://cdn.test/grp.png", "");
      AddContent(mch, "m-grp", 1, "https://cdn.test/grp.png", "");
      AddContent(mch, "card", 3, "https://cdn.test/card.png", "");
      AddContent(mch, "sys", 1, "https://cdn.test/sys.png", "", 1);
      AddContent(mch, "m-nopic", 2, "", "https://cdn.test/icon.png");
      AddContent(mch, "nopic", 2, "", "https://cdn.test/icon.png");
      AddContent(mch, "rej", 1, "https://cdn.test/rej.png", "");
      Exec("INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES (?,?,0,'','',0,1,1)",
           {mch, "land.ops.test"});
      Exec("INSERT INTO wechat_appid (mch_id, wechat_app_id, status) VALUES (?,?,1)", {mch, kWx});
    }
    auto rel = Exec("INSERT INTO wechat_relation (app_id, channel_id, status) VALUES (?,?,1)", {kApp, kChannel});
    Exec("INSERT INTO wechat_access (relation_id, wechat_appid, status) VALUES (?,?,1)",
         {static_cast<int64_t>(rel.last_insert_id), kWx});
  }

  // A fresh player id per case, so that cases never share counters.
  static std::string NewPlayer() {
    static std::atomic<int> n{0};
    return std::to_string(710000000 + (::getpid() % 1000) * 1000 + n++);
  }

  // The player's stored record, as the next request will read it.
  static players::PlayerData Stored(const std::string& mch, const std::string& openid) {
    players::Player p(rig_->units.repo, mch, openid);
    EXPECT_FALSE(p.GetPlayerData(Deadline::After(2s)));
    return p.Data;
  }
  static void Store(const std::string& mch, const std::string& openid, const players::PlayerData& d) {
    players::Player p(rig_->units.repo, mch, openid);
    p.Data = d;
    ASSERT_FALSE(p.Save(Deadline::After(2s)));
  }

  template <class Arg, class Reply>
  static norvane::Error Call(const std::string& method, const Arg& arg, Reply* reply) {
    return rig_->client->Call(norvane::CallContext::WithTimeout(10s), std::string(kService) + "." + method, arg, reply);
  }

  static pb::ArgShare Share(const std::string& openid, const std::string& func, const std::string& appType = "app") {
    pb::ArgShare a;
    a.set_openid(openid);
    a.set_mch_id(kMch);
    a.set_app_type(appType);
    a.set_func(func);
    a.set_app_id(kApp);
    a.set_channel_id(kChannel);
    a.set_platform(1);
    a.set_req_id("it-" + openid);
    return a;
  }
  static pb::ArgReport ReportArg(const std::string& openid, const std::string& func, const std::string& type,
                                 int32_t result, const std::string& mch = kMch, const std::string& appType = "app") {
    pb::ArgReport a;
    a.set_openid(openid);
    a.set_mch_id(mch);
    a.set_app_type(appType);
    a.set_func(func);
    a.set_type(type);
    a.set_result(result);
    a.set_method(2);
    a.set_app_id(kApp);
    a.set_channel_id(kChannel);
    a.set_platform(1);
    a.set_uuid("u-" + openid);
    a.set_req_id("it-" + openid);
    return a;
  }

  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::shared_ptr<redis::Client> cache_;
  static inline uint16_t nacosPort_ = 0, mchPort_ = 0;
  static inline std::unique_ptr<Process> nacos_, mchsrv_;
  static inline std::shared_ptr<norvane::Registry> standinRegistry_;
  static inline Recorder rec_;
  static inline std::unique_ptr<StandIn> pallax_, relation_;
  static inline std::unique_ptr<Kafka> kafka_;
  static inline std::unique_ptr<kafka::Producer> producer_;
  static inline std::unique_ptr<Rig> rig_;
};

// ---- ShareData ----

TEST_F(OpsTest, ShareDataMaterialAndMethodRules) {
  struct Case {
    std::string func, appType;
    std::string forceType;
    int forceMethod;
    std::string material;
    int method;
    std::string image;
    bool landing = true;
  };
  const Case cases[] = {
      {"grp", "app", "", 0, "image", 2, "https://cdn.test/grp.png"},
      // A card goes to a group unless the friend share was decided.
      {"card", "app", "share", 1, "card", 2, "", false},
      {"card", "app", "share", 8, "card", 8, "", false},
      // A system share is a timeline share.
      {"sys", "app", "share", 2, "image", 1, "https://cdn.test/sys.png"},
      // No picture: a card with the icon for mini-games, a link for apps.
      {"nopic", "minigame", "", 0, "card", 2, "https://cdn.test/icon.png"},
      {"nopic", "app", "", 0, "url", 2, "https://cdn.test/icon.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.func + "/" + c.appType + "/" + std::to_string(c.forceMethod));
    std::string id = NewPlayer();
    auto arg = Share(id, c.func, c.appType);
    arg.set_force_type(c.forceType);
    arg.set_force_method(c.forceMethod);
    arg.set_transmitargs("pass-" + id);
    pb::ShareData reply;
    ASSERT_OK(Call("ShareData", arg, &reply));
    EXPECT_EQ(reply.type(), "share");
    EXPECT_EQ(reply.material(), c.material);
    EXPECT_EQ(reply.method(), c.method);
    EXPECT_EQ(reply.image(), c.image);
    if (c.landing) {
      EXPECT_EQ(reply.domain(), "land.ops.test");
      EXPECT_EQ(reply.url().find("https://land.ops.test/"), 0u) << reply.url();
    }
    EXPECT_EQ(reply.transmitargs(), "pass-" + id);
    EXPECT_EQ(reply.needreport(), 1);
    EXPECT_EQ(reply.syncreport(), 1);
    EXPECT_EQ(reply.uuid().size(), 32u);
    EXPECT_EQ(reply.func(), c.func);
  }
}

TEST_F(OpsTest, ShareDataLeavesItsRecordAtPallaxAndKafka) {
  std::string id = NewPlayer();
  std::string today = Time::Now().String().substr(0, 10);
  std::string shortToday = today.substr(2, 2) + today.substr(5, 2) + today.substr(8, 2);
  struct Case {
    int platform;
    std::string regdate, appid, platformid, isnew;
  };
  // Platform bit 1 clear: the app id one higher and platform 12.
  const Case cases[] = {{1, today + " 08:00:00", "7801", "11", "1"},
                        {2, shortToday, "7802", "12", "1"},
                        {3, "2001-01-01", "7801", "11", "0"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    auto arg = Share(id, "grp");
    arg.set_platform(c.platform);
    arg.set_regdate(c.regdate);
    arg.set_custom("case-" + std::to_string(n++));
    arg.set_gameid(33);
    pb::ShareData reply;
    ASSERT_OK(Call("ShareData", arg, &reply));
    std::optional<std::map<std::string, std::string>> rec;
    ASSERT_TRUE(Eventually([&] { return (rec = rec_.Stat("getdata", "custom", arg.custom())).has_value(); }));
    EXPECT_EQ(rec->at("userid"), id);
    EXPECT_EQ(rec->at("appid"), c.appid);
    EXPECT_EQ(rec->at("platformid"), c.platformid);
    EXPECT_EQ(rec->at("productid"), kApp);
    EXPECT_EQ(rec->at("isnew"), c.isnew);
    EXPECT_EQ(rec->at("type"), "share");
    EXPECT_EQ(rec->at("method"), "2");
    EXPECT_EQ(rec->at("material"), "image");
    EXPECT_EQ(rec->at("gameid"), "33");
    EXPECT_EQ(rec->at("bought"), "0");
    EXPECT_EQ(rec->at("level"), "1");
    EXPECT_EQ(rec->size(), 27u);
    std::optional<boost::json::object> fromKafka;
    ASSERT_TRUE(Eventually([&] { return (fromKafka = kafka_->Find("getdata", "custom", arg.custom())).has_value(); }));
    EXPECT_EQ(fromKafka->at("appid").as_string(), c.appid);
    EXPECT_EQ(fromKafka->size(), 27u);
  }
}

TEST_F(OpsTest, ShareDataRefusals) {
  std::string id = NewPlayer();
  pb::ShareData reply;
  auto missing = Share(id, "grp");
  missing.clear_app_type();
  EXPECT_EQ(Call("ShareData", missing, &reply).Text(), errs::MissParam.Text());
  // Unknown tag: the root cause, not the wrapped detail.
  EXPECT_EQ(Call("ShareData", Share(id, "nope"), &reply).Text(), errs::UnknownFuncTag.Text());

  // Daily limit of the point: 3 uses today refuse, and leave no record.
  players::PlayerData d;
  d.FuncStatusMap["grp"] = {3, Time::Now().Unix()};
  Store(kMch, id, d);
  auto arg = Share(id, "grp");
  arg.set_custom("limited-" + id);
  EXPECT_EQ(Call("ShareData", arg, &reply).Text(), errs::ShareLimit.Text());
  // A paying player has the VIP limit of 5.
  arg.set_recharge_level(1);
  EXPECT_FALSE(Call("ShareData", arg, &reply));
  EXPECT_EQ(reply.use_limit(), 3);
  // Yesterday's uses count for nothing today.
  d.FuncStatusMap["grp"] = {3, Time::Now().Unix() - 86400 * 2};
  Store(kMch, id, d);
  arg.set_recharge_level(0);
  EXPECT_FALSE(Call("ShareData", arg, &reply));
  EXPECT_EQ(reply.use_limit(), 0);
}

TEST_F(OpsTest, ShareDataCountersAndFissionShowLimit) {
  std::string id = NewPlayer();
  players::PlayerData d;
  d.UpdateTime = Time::Now();
  d.TodayShareToGroup = 2;
  d.TodayShareToFriend = 1;
  d.TodayAD = 1;
  d.TodayAppAD = 2;
  d.TodayAwardShares = 4;
  d.TodayAwardAds = 5;
  d.FissionUserShareCount = 50;
  Store(kMch, id, d);
  pb::ShareData reply;
  ASSERT_OK(Call("ShareData", Share(id, "grp"), &reply));
  EXPECT_EQ(reply.share_limit(), 3);
  EXPECT_EQ(reply.share_a_limit(), 4);
  EXPECT_EQ(reply.ad_limit(), 3);
  EXPECT_EQ(reply.ad_a_limit(), 5);
  EXPECT_EQ(reply.fission_user_share_count(), 50);
  EXPECT_EQ(reply.share_show_all(), 2);  // app form of the fission show limit
  EXPECT_EQ(reply.ad_show_all(), 0);
}

TEST_F(OpsTest, ShareDataDoesNotWaitForAHangingPlatformService) {
  // The platform service takes every statistics call and answers none until the case ends: a
  // request that waited for one would never be answered, whatever the machine's speed.
  rec_.Hold();
  struct Open {
    Recorder& rec;
    ~Open() { rec.Release(); }
  } open{rec_};
  std::string id = NewPlayer();
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    pb::ShareData reply;
    ASSERT_OK(Call("ShareData", Share(id, "grp"), &reply));
  }
  // ...and the statistics did go out, to hang there.
  EXPECT_TRUE(Eventually([&] { return rec_.Hanging() > 0; }));
}

// ---- GetLimit ----

TEST_F(OpsTest, GetLimitCountersShowLimitsAndFsc) {
  std::string id = NewPlayer();
  players::PlayerData d;
  d.UpdateTime = Time::Now();
  d.TodayShareToTimeline = 1;
  d.TodayAppAD = 2;
  d.FuncStatusMap["grp"] = {2, Time::Now().Unix()};
  Store(kMch, id, d);

  struct Case {
    std::string appType;
    int vip;
    int adShow, shareShow;
  };
  const Case cases[] = {{"minigame", 0, 10, 3}, {"app", 0, 12, 4}, {"app", 1, 20, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appType + std::to_string(c.vip));
    pb::ArgLimit arg;
    arg.set_openid(id);
    arg.set_mch_id(kMch);
    arg.set_app_type(c.appType);
    arg.set_platform(1);
    arg.set_vipvalue(c.vip);
    pb::LimitInfo reply;
    ASSERT_OK(Call("GetLimit", arg, &reply));
    EXPECT_EQ(reply.shared(), 1);
    EXPECT_EQ(reply.ad(), 2);
    EXPECT_EQ(reply.ad_show_limit(), c.adShow);
    EXPECT_EQ(reply.share_show_limit(), c.shareShow);
    ASSERT_TRUE(reply.fsc().contains("grp"));
    EXPECT_EQ(std::vector<int>(reply.fsc().at("grp").item().begin(), reply.fsc().at("grp").item().end()),
              (std::vector<int>{3, 5, 2}));
    EXPECT_FALSE(reply.fsc().contains("card"));  // no daily limits
  }

  // After midnight the day's uses read 0 before any use.
  d.FuncStatusMap["grp"] = {2, Time::Now().Unix() - 86400};
  Store(kMch, id, d);
  pb::ArgLimit arg;
  arg.set_openid(id);
  arg.set_mch_id(kMch);
  arg.set_app_type("app");
  arg.set_platform(1);
  pb::LimitInfo reply;
  ASSERT_OK(Call("GetLimit", arg, &reply));
  EXPECT_EQ(std::vector<int>(reply.fsc().at("grp").item().begin(), reply.fsc().at("grp").item().end()),
            (std::vector<int>{3, 5, 0}));

  arg.set_mch_id("it-ops-none");
  EXPECT_EQ(Call("GetLimit", arg, &reply).Text(), errs::System.Text());
  arg.clear_openid();
  EXPECT_EQ(Call("GetLimit", arg, &reply).Text(), errs::MissParam.Text());
}

// ---- Report ----

TEST_F(OpsTest, ReportCountsAdvertsWithPromotionAndStatistics) {
  struct Case {
    std::string appType;
    int result;
    int status;
    std::string msg;
    int times;
  };
  const Case cases[] = {{"app", 1, 0, "granted adv", 1},
                        {"minigame", 1, 0, "granted adv", 1},
                        {"app", -1, 3000006, "close ad", 0},
                        {"app", 7, 3000002, "no ad", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appType + std::to_string(c.result));
    std::string id = NewPlayer();
    auto arg = ReportArg(id, "adv", "ad", c.result, kMch, c.appType);
    arg.set_source("buy-shop");
    pb::ReplyReport reply;
    ASSERT_OK(Call("Report", arg, &reply));
    EXPECT_EQ(reply.status(), c.status);
    EXPECT_EQ(reply.msg(), c.msg);
    EXPECT_EQ(reply.times(), c.times);
    auto d = Stored(kMch, id);
    bool counted = c.result == 1;
    EXPECT_EQ(c.appType == "app" ? d.TodayAppAD : d.TodayAD, counted ? 1 : 0);
    EXPECT_EQ(c.appType == "app" ? d.AppADDays : d.ADDays, counted ? 1 : 0);
    EXPECT_EQ(d.TodayAwardAds, counted ? 1 : 0);
    EXPECT_EQ(d.FuncStatusMap["adv"].Val, c.times);
    if (counted) {
      EXPECT_EQ(reply.prop().at("15"), 3000);
    }

    std::optional<std::map<std::string, std::string>> rec;
    ASSERT_TRUE(Eventually([&] { return (rec = rec_.Stat("report", "userid", id)).has_value(); }));
    EXPECT_EQ(rec->at("result"), counted ? "ok" : "reject");
    EXPECT_EQ(rec->at("bought"), "1");
    EXPECT_EQ(rec->at("func_prop"), counted ? "15" : "");
    EXPECT_EQ(rec->at("uselimit"), std::to_string(c.times));
    EXPECT_EQ(rec->at("ad_a_today"), counted ? "1" : "0");
    EXPECT_EQ(rec->size(), 38u);
    ASSERT_TRUE(Eventually([&] { return kafka_->Find("report", "userid", id).has_value(); }));
    // Promotion: the day's adverts after counting, plus one.
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(rec_.mu);
      for (auto& p : rec_.promotions) {
        if (p.userid() == static_cast<uint32_t>(std::stoul(id))) {
          EXPECT_EQ(p.data().at("@+ad"), "1");
          EXPECT_EQ(p.data().at("ad_today"), std::to_string(counted ? 2 : 1));
          return true;
        }
      }
      return false;
    }));
  }
}

// The dispatcher's amounts reach the reply's prop map as they are, and the statistics name the
// first prop in ascending order, as when the amounts came as JSON text.
TEST_F(OpsTest, ReportCarriesEveryGrantedPropAndNamesTheFirst) {
  std::string id = NewPlayer();
  pb::ReplyReport reply;
  ASSERT_OK(Call("Report", ReportArg(id, "m-adv", "ad", 1), &reply));
  EXPECT_EQ(reply.status(), 0);
  EXPECT_EQ(reply.msg(), "granted m-adv");
  EXPECT_EQ((std::map<std::string, int64_t>(reply.prop().begin(), reply.prop().end())),
            (std::map<std::string, int64_t>{{"15", 3000}, {"4", 2}}));
  std::optional<std::map<std::string, std::string>> rec;
  ASSERT_TRUE(Eventually([&] { return (rec = rec_.Stat("report", "userid", id)).has_value(); }));
  EXPECT_EQ(rec->at("func_prop"), "4");
}

TEST_F(OpsTest, ReportJudgesSharesAndRefuses) {
  // A rejected share: no operation error, the rejection message, the streak grows, no use.
  std::string id = NewPlayer();
  auto arg = ReportArg(id, "rej", "share", 1);
  arg.set_result_msg("ok");
  pb::ReplyReport reply;
  ASSERT_OK(Call("Report", arg, &reply));
  EXPECT_EQ(reply.status(), 3000003);
  EXPECT_EQ(reply.msg(), "再分享一次");
  EXPECT_EQ(reply.times(), 0);
  EXPECT_EQ(Stored(kMch, id).ShareRejectCount, 1);
  std::optional<std::map<std::string, std::string>> rec;
  ASSERT_TRUE(Eventually([&] { return (rec = rec_.Stat("report", "userid", id)).has_value(); }));
  EXPECT_EQ(rec->at("result"), "reject");

  // A type that is neither: nothing counted, the use still is.
  std::string other = NewPlayer();
  ASSERT_OK(Call("Report", ReportArg(other, "grp", "video", 1, kPlainMch), &reply));
  EXPECT_EQ(reply.times(), 1);
  EXPECT_EQ(Stored(kPlainMch, other).FuncStatusMap["grp"].Val, 1);

  // Refusals.
  struct Case {
    std::string name, appType, type;
    int awardShares, awardAds, uses;
    const errs::Error* want;
  };
  const Case cases[] = {
      // Mini-games get two more awarded shares than configured (3 + 2).
      {"mini share under cap", "minigame", "share", 4, 0, 0, nullptr},
      {"mini share at cap", "minigame", "share", 5, 0, 0, &errs::FuncLimit},
      {"app share at cap", "app", "share", 4, 0, 0, &errs::FuncLimit},
      {"app ad at cap", "app", "ad", 0, 2, 0, &errs::FuncLimit},
      {"mini ad under cap", "minigame", "ad", 0, 2, 0, nullptr},
      {"daily limit", "app", "share", 0, 0, 3, &errs::ShareLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pid = NewPlayer();
    players::PlayerData d;
    d.UpdateTime = Time::Now();
    d.TodayAwardShares = c.awardShares;
    d.TodayAwardAds = c.awardAds;
    if (c.uses) d.FuncStatusMap["grp"] = {c.uses, Time::Now().Unix()};
    Store(kPlainMch, pid, d);
    std::string func = c.type == "ad" ? "adv" : "grp";
    pb::ReplyReport r;
    norvane::Error err = Call("Report", ReportArg(pid, func, c.type, 1, kPlainMch, c.appType), &r);
    if (c.want) {
      EXPECT_EQ(err.Text(), c.want->Text());
      auto after = Stored(kPlainMch, pid);
      EXPECT_EQ(after.TodayShareToGroup + after.TodayAppAD + after.TodayAD, 0) << "counted though refused";
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
  pb::ReplyReport r;
  auto missing = ReportArg(NewPlayer(), "grp", "share", 1);
  missing.clear_mch_id();
  EXPECT_EQ(Call("Report", missing, &r).Text(), errs::MissParam.Text());
  EXPECT_EQ(Call("Report", ReportArg(NewPlayer(), "nope", "share", 1), &r).Text(), errs::UnknownFuncTag.Text());
}

TEST_F(OpsTest, ConcurrentReportsForOnePlayerAllCount) {
  std::string id = NewPlayer();
  constexpr int kReports = 32;
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kReports; ++i) {
    ts.emplace_back([&] {
      pb::ReplyReport r;
      if (Call("Report", ReportArg(id, "card", "ad", 1, kPlainMch), &r)) failed++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto d = Stored(kPlainMch, id);
  EXPECT_EQ(d.TodayAppAD, kReports);
  EXPECT_EQ(d.AppAD, kReports);
  EXPECT_EQ(d.FuncStatusMap["card"].Val, kReports);
}

// MariaDB frozen under a crowd of Reports: they wait for it, each on its own coroutine, and a
// ShareData that needs only Redis (a warm player at an advert point) is answered meanwhile: no
// Report holds a thread the ShareData needs.
TEST_F(OpsTest, AFrozenDatabaseHoldsBackNoShareDataThatNeedsOnlyRedis) {
  const std::string reader = NewPlayer();
  pb::ShareData first;
  ASSERT_FALSE(Call("ShareData", Share(reader, "adv"), &first));  // the day's first check saved: warm now
  // Reporters known to Redis and MariaDB: frozen, their Reports load from Redis and then wait on
  // the save (until the player's lease runs out), not on a load given up at its 500 ms bound.
  constexpr int kReports = 64;
  std::vector<std::string> reporters;
  for (int i = 0; i < kReports; ++i) {
    reporters.push_back(NewPlayer());
    pb::ReplyReport warm;
    ASSERT_FALSE(Call("Report", ReportArg(reporters.back(), "adv", "ad", 1), &warm));
  }
  std::atomic<int> reportsBack{0};
  std::vector<std::thread> reports;
  {
    share::testing::MysqlPause frozen;
    const int64_t before = metrics::LiveTasks();
    for (const auto& id : reporters) {
      reports.emplace_back([&reportsBack, id] {
        pb::ReplyReport r;
        (void)Call("Report", ReportArg(id, "adv", "ad", 1), &r);
        reportsBack++;
      });
    }
    const bool waiting = Eventually([&] { return metrics::LiveTasks() >= before + kReports; }, 10s);
    EXPECT_TRUE(waiting) << "live tasks " << metrics::LiveTasks() << ", expected " << before + kReports;
    for (int i = 0; waiting && i < 8; ++i) {
      pb::ShareData sd;
      EXPECT_FALSE(Call("ShareData", Share(reader, "adv"), &sd));
      EXPECT_EQ(sd.func(), "adv");
    }
    EXPECT_EQ(reportsBack.load(), 0) << "the ShareData calls waited behind the Reports";
  }
  for (auto& t : reports) t.join();
}

// A stored row this program cannot decode still holds the player's counts. Share data answers
// as for a new player and its daily reset saves nothing; a report or a fission, which would save
// over it, is refused with 100001 like a load from a failing store. The row stays as it was.
TEST_F(OpsTest, UndecodableRowIsAnsweredWithoutWipingIt) {
  const std::string row = R"({"app_ad":40,"t_app_ad":2,"fsm":{"grp":{"v":"two"}}})";
  enum class Op { Share, Report, Fission };
  struct Case {
    const char* name;
    Op op;
  } cases[] = {{"share data", Op::Share}, {"report", Op::Report}, {"fission", Op::Fission}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewPlayer();
    Exec("INSERT INTO players(`mch_id`,`openid`,`data`) VALUES(?,?,?)", {kPlainMch, id, row});
    norvane::Error err;
    switch (c.op) {
      case Op::Share: {
        auto arg = Share(id, "grp");
        arg.set_mch_id(kPlainMch);
        pb::ShareData reply;
        err = Call("ShareData", arg, &reply);
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(reply.ad_limit(), 0);  // as a new player
        break;
      }
      case Op::Report: {
        pb::ReplyReport reply;
        err = Call("Report", ReportArg(id, "adv", "ad", 1, kPlainMch), &reply);
        EXPECT_EQ(err.Text(), errs::System.Text());
        break;
      }
      case Op::Fission: {
        pb::ArgFission arg;
        arg.set_openid("o-" + id);
        arg.set_mch_id(kPlainMch);
        arg.set_userid(NewPlayer());
        arg.set_fromuserid(id);
        pb::ResponseCommonStatus reply;
        err = Call("Fission", arg, &reply);
        EXPECT_TRUE(err.Text().ends_with(errs::System.Text())) << err.Text();
        break;
      }
    }
    auto stored = pool_->QueryRow(Deadline::After(5s), "SELECT `data` FROM players WHERE `mch_id`=? AND `openid`=?",
                                  {kPlainMch, id});
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_EQ(stored->String(0), row);
    auto copy = cache_->Get(Deadline::After(2s), players::CacheKey(kPlainMch, id));
    EXPECT_FALSE(copy.has_value()) << *copy;
  }
}

// Readers take no lease. GetLimit never saves; share data saves only its daily reset, under the
// lease and after loading the player again. A reader's load from MySQL may read the row just
// before a report (of another instance) saves, and refill the Redis copy, or save its reset,
// just after: neither may take the report's count back.
TEST_F(OpsTest, ReaderBetweenALoadAndAReportsSaveCannotRollItBack) {
  enum class Op { GetLimit, ShareData };
  struct Case {
    const char* name;
    Op op;
  } cases[] = {{"GetLimit refills the copy", Op::GetLimit}, {"share data saves its daily reset", Op::ShareData}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = NewPlayer();
    players::PlayerData d;
    d.UpdateTime = Time::Now();
    d.TodayAppAD = 1;
    d.AppAD = 1;
    d.FuncStatusMap["grp"] = {2, Time::Now().Unix() - 2 * 86400};  // the day's first check resets it
    Store(kPlainMch, id, d);
    ASSERT_EQ(cache_->Del(Deadline::After(2s), players::CacheKey(kPlainMch, id)).value(), 1);

    // The instance of the reader: one Redis connection, Redis calls that may wait for it, and a
    // player load that may wait for the table.
    redis::Options ro;
    ro.addr = cache_->options().addr;
    ro.pool_size = 1;
    ro.pool_timeout_s = 30;
    ro.read_timeout_ms = 30000;
    auto readerRedis = redis::Client::New(ro);
    players::RepositoryOptions po;
    po.cache_timeout = 20s;
    share::testing::Units readerUnits(pool_, readerRedis, po);
    readerUnits.deps.player_timeout = 30s;
    Options slow;
    slow.limitPlayerTimeout = 30s;
    Service reader(readerUnits.deps, Outbound{}, slow);
    // The instance of the report.
    share::testing::Units reporterUnits(pool_, cache_);
    Service reporter(reporterUnits.deps, Outbound{});

    pb::ArgLimit limitArg;
    limitArg.set_openid(id);
    limitArg.set_mch_id(kPlainMch);
    limitArg.set_app_type("app");
    limitArg.set_platform(1);
    auto shareArg = Share(id, "grp");
    shareArg.set_mch_id(kPlainMch);
    {
      // The merchant's configuration loaded before the table is held.
      auto warm = limitArg;
      warm.set_openid(NewPlayer());
      pb::LimitInfo li;
      ASSERT_FALSE(reader.GetLimit(Deadline::After(10s), warm, &li));
      auto warmShare = shareArg;
      warmShare.set_openid(NewPlayer());
      RespShareData rs;
      ASSERT_FALSE(reader.ShareData(Deadline::After(10s), warmShare, &rs));
    }

    std::optional<share::testing::PlayersTableLock> table(std::in_place);
    errs::Error readErr;
    pb::LimitInfo limitReply;
    RespShareData shareReply;
    std::thread read([&] {
      readErr = c.op == Op::GetLimit ? reader.GetLimit(Deadline::After(30s), limitArg, &limitReply)
                                     : reader.ShareData(Deadline::After(30s), shareArg, &shareReply);
    });
    const std::string select = "SELECT `id`, `data`, `update` FROM players";
    ASSERT_TRUE(Eventually([&] { return share::testing::PlayersTableLock::Running(*pool_, select); }, 20s));
    share::testing::RedisClientGate gate(*readerRedis, *cache_, "it-ops-gate-" + id);
    table.reset();
    ASSERT_TRUE(Eventually([&] { return !share::testing::PlayersTableLock::Running(*pool_, select); }, 20s));

    pb::ReplyReport reportReply;
    ASSERT_FALSE(reporter.Report(Deadline::After(10s), ReportArg(id, "adv", "ad", 1, kPlainMch), &reportReply));
    EXPECT_EQ(reportReply.status(), 0);
    gate.Release();
    read.join();
    ASSERT_FALSE(readErr) << readErr.Text();
    if (c.op == Op::GetLimit) {
      EXPECT_EQ(limitReply.ad(), 1);  // what it read before the report
    }

    auto row = pool_->QueryRow(Deadline::After(5s), "SELECT `data` FROM players WHERE `mch_id`=? AND `openid`=?",
                               {kPlainMch, id});
    ASSERT_TRUE(row);
    auto stored = players::Decode(row->String(0)).value();
    EXPECT_EQ(stored.TodayAppAD, 2) << "the report's count was taken back";
    EXPECT_EQ(stored.FuncStatusMap["adv"].Val, 1);
    if (c.op == Op::ShareData) {
      EXPECT_EQ(stored.FuncStatusMap["grp"].Val, 0);  // the reset was saved
      EXPECT_GT(stored.FuncStatusMap["grp"].LastTime, d.FuncStatusMap["grp"].LastTime);
    }
    auto copy = cache_->Get(Deadline::After(2s), players::CacheKey(kPlainMch, id));
    ASSERT_TRUE(copy) << copy.error().Text();
    EXPECT_EQ(*copy, row->String(0)) << "the Redis copy differs from the row";
    // The next report counts on top of both.
    ASSERT_FALSE(reporter.Report(Deadline::After(10s), ReportArg(id, "adv", "ad", 1, kPlainMch), &reportReply));
    EXPECT_EQ(Stored(kPlainMch, id).TodayAppAD, 3);
  }
}

TEST_F(OpsTest, ReportWithTheMerchantServiceDown) {
  // A rig of its own over a merchant service that the test stops.
  std::string merchants = ::testing::TempDir() + "ops_it_merchants_down.yaml";
  std::ofstream(merchants) << "it-ops: {id: 71, name: ops, only_success: true}\n";
  uint16_t port = share::testing::FreePort();
  auto mch = std::make_unique<Process>(Tool("mchsrv"), std::vector<std::string>{
      "--data", merchants, "--listen", "127.0.0.1:" + std::to_string(port), "--nacos",
      "127.0.0.1:" + std::to_string(nacosPort_), "--name", "mchsrv-down"});
  ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", port, 20s));
  Rig rig(nacosPort_, "mchsrv-down", pool_, cache_, nullptr, "share-it-down");
  ASSERT_TRUE(rig.Know(kMch));
  auto call = [&](const pb::ArgReport& a, pb::ReplyReport* r) {
    return rig.client->Call(norvane::CallContext::WithTimeout(10s), "share-it-down.Report", a, r);
  };
  std::string seen = NewPlayer();
  pb::ReplyReport reply;
  ASSERT_OK(call(ReportArg(seen, "adv", "ad", 1), &reply));
  EXPECT_EQ(reply.msg(), "granted adv");

  mch.reset();  // the merchant service is gone
  std::string later = NewPlayer();
  reply.Clear();
  ASSERT_OK(call(ReportArg(later, "adv", "ad", 1), &reply));
  EXPECT_EQ(reply.msg(), "granted adv") << "the last known record grants the award";
  ASSERT_TRUE(Eventually([&] { return rec_.Stat("report", "userid", later).has_value(); }));

  // A merchant never seen: counted and saved, then the report ends quietly.
  std::string unknown = NewPlayer();
  reply.Clear();
  ASSERT_OK(call(ReportArg(unknown, "adv", "ad", 1, kPlainMch), &reply));
  EXPECT_EQ(reply.status(), 0);
  EXPECT_EQ(reply.msg(), "ok");
  EXPECT_EQ(reply.times(), 1);
  EXPECT_EQ(Stored(kPlainMch, unknown).TodayAppAD, 1);
  // Its statistics would follow the award step. The sink is handed records in the order the
  // reports run, so once the next report's record is there, this one's would have been too.
  std::string next = NewPlayer();
  ASSERT_OK(call(ReportArg(next, "adv", "ad", 1), &reply));
  ASSERT_TRUE(Eventually([&] { return rig.Handed("report", "userid", next); }));
  EXPECT_FALSE(rig.Handed("report", "userid", unknown));
  EXPECT_FALSE(rec_.Stat("report", "userid", unknown).has_value());
}

// ---- Fission ----

TEST_F(OpsTest, FissionCreditsTheInviterAndRecordsTheRelation) {
  std::string inviter = NewPlayer();
  std::string user = NewPlayer();
  players::PlayerData d;
  d.UpdateTime = Time::Now();
  d.FissionUserShareCount = 7;
  d.FissionUsers = 2;
  Store(kMch, inviter, d);

  pb::ArgFission arg;
  arg.set_openid(user);
  arg.set_mch_id(kMch);
  arg.set_userid(user);
  arg.set_fromuserid(inviter);
  arg.set_userprop("0");
  arg.set_fromappid("1004");
  arg.set_appid("1003");
  arg.set_platformid(2);
  arg.set_material("image");
  pb::ResponseCommonStatus reply;
  ASSERT_OK(Call("Fission", arg, &reply));
  EXPECT_EQ(reply.msg(), "ok");
  auto after = Stored(kMch, inviter);
  EXPECT_EQ(after.FissionUsers, 3);
  EXPECT_EQ(after.TodayFissionUsers, 1);
  EXPECT_EQ(after.FissionUserShareCount, 0);
  EXPECT_FALSE(after.LastFissionTime.IsZero());

  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(rec_.mu);
    for (auto& [appid, f] : rec_.friends) {
      if (f.uid() == std::stoull(user)) {
        EXPECT_EQ(appid, "it-relation-app");
        EXPECT_EQ(f.friend_ids(0), std::stoull(inviter));
        EXPECT_EQ(f.event(), 9);
        return true;
      }
    }
    return false;
  }));
  std::optional<std::map<std::string, std::string>> rec;
  ASSERT_TRUE(Eventually([&] { return (rec = rec_.Stat("relation", "userid", user)).has_value(); }));
  EXPECT_EQ(rec->at("isnew"), "1");
  EXPECT_EQ(rec->at("appid"), "1004");
  EXPECT_EQ(rec->at("platformid"), "12");
  EXPECT_EQ(rec->at("share_appid"), "1004");
  EXPECT_EQ(rec->at("share_productid"), "1003");
  EXPECT_EQ(rec->at("gcount"), "0");
  EXPECT_EQ(rec->size(), 39u);
}

TEST_F(OpsTest, FissionStatisticsTable) {
  struct Case {
    std::string userid, fromuserid, material, fromappid, userprop;
    std::string shareApp, shareChannel, shareProduct, isnew;
    bool credited;
  };
  const std::string a = NewPlayer(), b = NewPlayer(), c = NewPlayer();
  const Case cases[] = {
      {a, b, "friend", "1005", "2", "1002", "818", "1001", "0", true},
      {b, c, "image", "1005", "2", "1005", "ch", "1005", "0", true},
      {c, "", "image", "", "0", "0", "ch", "-1", "1", false},
      {"abc", a, "image", "1006", "0", "1006", "ch", "1005", "1", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.userid + "<-" + k.fromuserid);
    pb::ArgFission arg;
    arg.set_openid("o-" + k.userid);
    arg.set_mch_id(kPlainMch);
    arg.set_userid(k.userid);
    arg.set_fromuserid(k.fromuserid);
    arg.set_material(k.material);
    arg.set_fromappid(k.fromappid);
    arg.set_fromchannelid("ch");
    arg.set_userprop(k.userprop);
    arg.set_devicecode("dev-" + k.userid + k.fromuserid);
    pb::ResponseCommonStatus reply;
    ASSERT_OK(Call("Fission", arg, &reply));
    EXPECT_EQ(reply.msg(), k.credited ? "ok" : "");
    std::optional<std::map<std::string, std::string>> rec;
    ASSERT_TRUE(Eventually([&] { return (rec = rec_.Stat("relation", "devicecode", arg.devicecode())).has_value(); }));
    EXPECT_EQ(rec->at("share_appid"), k.shareApp);
    EXPECT_EQ(rec->at("share_channelid"), k.shareChannel);
    EXPECT_EQ(rec->at("share_productid"), k.shareProduct);
    EXPECT_EQ(rec->at("isnew"), k.isnew);
    EXPECT_EQ(rec->at("userid"), k.userid);
  }
}

// ---- Hosting ----

TEST_F(OpsTest, AwardMethodsRefuseUntilServedAndUnknownMethodsFail) {
  awpb::ArgAward arg;
  awpb::ResponseAwards reply;
  EXPECT_EQ(Call("ShareAwards", arg, &reply).Text(), rpc::ErrAwardsNotServed.Text());
  pb::ReqFuncAward req;
  pb::RespFuncAwardInfo info;
  EXPECT_EQ(Call("FuncAwardsInfo", req, &info).Text(), rpc::ErrAwardsNotServed.Text());
  pb::ArgLimit limit;
  pb::LimitInfo li;
  EXPECT_EQ(Call("NoSuchMethod", limit, &li).Text(), "can not find method: NoSuchMethod");

  std::string text = metrics::Exposition();
  EXPECT_NE(text.find("method=\"ShareAwards\""), std::string::npos);
  EXPECT_NE(text.find("status=\"failed\""), std::string::npos);
}

// RPC_total by the value of its method label, summed over the other labels.
std::map<std::string, double> RPCTotalsByMethod(const std::string& exposition) {
  std::map<std::string, double> out;
  std::istringstream in(exposition);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("norvane_") || line.find("_RPC_total{") == std::string::npos) continue;
    auto at = line.find("method=\"");
    if (at == std::string::npos) continue;
    at += 8;
    out[line.substr(at, line.find('"', at) - at)] += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

// Service and method names come from the wire, and a frame needs no signature: only the methods
// the server has get a series, and a ring on the status page, of their own. Any other name (or a
// method of ours asked for under another service) is still counted, under "unknown", so random
// names cannot grow the process's memory without bound.
TEST_F(OpsTest, UnknownMethodsAreCountedUnderOneLabel) {
  const std::set<std::string> ours = {"GetLimit",   "ShareData",        "Report",           "Fission",
                                      "ShareAwards", "FuncAwards",      "UpdateFuncAwards", "DeleteFuncAwards",
                                      "FuncAwardsInfo"};
  auto before = RPCTotalsByMethod(metrics::Exposition());
  auto registry = std::make_shared<norvane::DefaultRegistry>();
  const std::string addr = "127.0.0.1:" + std::to_string(rig_->port);
  registry->AddService(kService, addr);
  norvane::Client client(norvane::NewOptions({norvane::WithRegistry(registry)}));
  constexpr int kRandom = 200;
  for (int i = 0; i < kRandom; ++i) {
    std::string service = kService;
    std::string method = "Random" + std::to_string(i);
    if (i % 4 == 0) {
      service = "other-" + std::to_string(i);
      method = "ShareData";
      registry->AddService(service, addr);
    }
    pb::ArgLimit arg;
    pb::LimitInfo reply;
    norvane::Error err = client.Call(norvane::CallContext::WithTimeout(10s), service + "." + method, arg, &reply);
    ASSERT_TRUE(err.IsSystemLevel()) << i << ": " << err.Text();
  }
  pb::ArgLimit limit;
  limit.set_mch_id(kMch);
  pb::LimitInfo li;
  (void)Call("GetLimit", limit, &li);

  auto after = RPCTotalsByMethod(metrics::Exposition());
  for (const auto& [m, n] : after) EXPECT_TRUE(m.empty() || m == "unknown" || ours.contains(m)) << "method label " << m;
  EXPECT_EQ(after["unknown"] - before["unknown"], kRandom);
  EXPECT_EQ(after["GetLimit"] - before["GetLimit"], 1);

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::map<std::string, uint64_t> rings;
  for (const auto& series : metrics::Default().RecentTraffic().Snapshot(now, metrics::Recent::kSeconds)) {
    if (series.door == "rpc") rings[series.method] = series.calls;
  }
  for (const auto& [m, calls] : rings) EXPECT_TRUE(m == "unknown" || ours.contains(m)) << "ring " << m;
  EXPECT_GE(rings["unknown"], static_cast<uint64_t>(kRandom));
}

// The award methods as a test double: ShareAwards throws, as a failure nobody caught would;
// FuncAwardsInfo notes the deadline the door gave the request.
struct ProbeAwards : rpc::AwardMethods {
  std::mutex mu;
  std::vector<Deadline::Clock::duration> left;
  boost::asio::awaitable<errs::Error> ShareAwards(Deadline, const awpb::ArgAward&, awpb::ResponseAwards*) override {
    throw std::runtime_error("the dispatcher broke");
    co_return errs::Error{};
  }
  errs::Error FuncAwards(Deadline, const pb::FuncAward&, awpb::ResponseAwards*) override { return {}; }
  errs::Error UpdateFuncAwards(Deadline, const pb::FuncAward&, awpb::ResponseAwards*) override { return {}; }
  errs::Error DeleteFuncAwards(Deadline, const pb::ReqFuncAward&, awpb::ResponseAwards*) override { return {}; }
  errs::Error FuncAwardsInfo(Deadline d, const pb::ReqFuncAward&, pb::RespFuncAwardInfo*) override {
    std::lock_guard l(mu);
    left.push_back(d.IsSet() ? d.Remaining() : Deadline::Clock::duration::max());
    return {};
  }
};

// RPC_total of one method and status, summed over the other labels.
double RPCTotal(const std::string& method, const std::string& status) {
  std::istringstream in(metrics::Exposition());
  double n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("norvane_") && line.find("_RPC_total{") != std::string::npos &&
        line.find("method=\"" + method + "\"") != std::string::npos &&
        line.find("status=\"" + status + "\"") != std::string::npos) {
      n += std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return n;
}

// An operation that throws is answered with a system error naming the method (a call used to
// go unanswered), logged once and counted as failed, and the door serves on. Every request runs
// under a deadline: the door's budget, or the caller's time left when that is shorter.
TEST_F(OpsTest, TheRpcDoorAnswersAThrowingOperationAndBoundsEveryRequest) {
  norvane::testing::LogCapture log;
  ProbeAwards awards;
  rpc::Server door(*rig_->ops, &awards, nullptr, 800ms);
  rpc::Host host;
  const std::string name = "share-it-door";
  const std::string addr = "127.0.0.1:" + std::to_string(share::testing::FreePort());
  auto registry = std::make_shared<norvane::DefaultRegistry>();
  registry->AddService(name, addr);
  norvane::Error served;
  std::thread serving([&] { served = host.Run(door, name, registry, addr); });
  ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", share::testing::ParseHostPort(addr).port, 5s));
  norvane::Client client(norvane::NewOptions({norvane::WithRegistry(registry)}));

  const double failed_before = RPCTotal("ShareAwards", "failed");
  awpb::ArgAward arg;
  awpb::ResponseAwards reply;
  norvane::Error err = client.Call(norvane::CallContext::WithTimeout(10s), name + ".ShareAwards", arg, &reply);
  EXPECT_TRUE(err.IsSystemLevel()) << err.Text();
  EXPECT_EQ(err.Text(), "method share-it-door.ShareAwards threw: the dispatcher broke");
  EXPECT_EQ(log.Count("norvane.Server.writeErrorResponse: server.requestHandle: method share-it-door.ShareAwards threw"), 1);
  EXPECT_EQ(RPCTotal("ShareAwards", "failed") - failed_before, 1);

  struct Case {
    const char* name;
    std::optional<std::string> caller_ms;  // the caller's time left, sent with the request
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"the door's budget", std::nullopt, 600ms, 800ms},
      {"a caller in a hurry", "200", 1ms, 200ms},
      {"a caller with time to spare", "60000", 600ms, 800ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    norvane::CallContext ctx = norvane::CallContext::WithTimeout(10s);
    if (c.caller_ms) ctx = norvane::SetMeta(ctx, norvane::kTimeoutKey.name, *c.caller_ms);
    pb::ReqFuncAward req;
    pb::RespFuncAwardInfo info;
    ASSERT_OK(client.Call(ctx, name + ".FuncAwardsInfo", req, &info));
    std::lock_guard l(awards.mu);
    ASSERT_FALSE(awards.left.empty());
    EXPECT_GT(awards.left.back(), c.at_least);
    EXPECT_LE(awards.left.back(), c.at_most);
  }
  client.Close();
  ASSERT_FALSE(host.Close());
  serving.join();
  EXPECT_TRUE(served == norvane::ErrConnIsClosed()) << served.Text();
}

// The award methods as the process serves them: the award unit's service behind the door.
struct ServedAwards final : rpc::AwardMethods {
  explicit ServedAwards(const award::Service& s) : svc(s) {}
  boost::asio::awaitable<errs::Error> ShareAwards(Deadline d, const awpb::ArgAward& a,
                                                  awpb::ResponseAwards* r) override {
    return svc.ShareAwards(d, a, *r);
  }
  errs::Error FuncAwards(Deadline, const pb::FuncAward& a, awpb::ResponseAwards* r) override {
    return svc.FuncAwards(a, *r);
  }
  errs::Error UpdateFuncAwards(Deadline, const pb::FuncAward& a, awpb::ResponseAwards* r) override {
    return svc.UpdateFuncAwards(a, *r);
  }
  errs::Error DeleteFuncAwards(Deadline, const pb::ReqFuncAward& a, awpb::ResponseAwards* r) override {
    return svc.DeleteFuncAwards(a, *r);
  }
  errs::Error FuncAwardsInfo(Deadline, const pb::ReqFuncAward& a, pb::RespFuncAwardInfo* r) override {
    return svc.FuncAwardsInfo(a, *r);
  }
  const award::Service& svc;
};

// One grant over the prop client's awaitable call, as the process makes it.
boost::asio::awaitable<award::Grant> GrantOn(std::shared_ptr<prop::Client> c, uint32_t user, std::string op,
                                             award::Amounts amounts, std::vector<std::string> ext, uint8_t options) {
  auto sent = c->ActionAsync(op, user, amounts, options, ext);
  prop::Result r = co_await std::move(sent);
  if (r.IsOK()) co_return award::Grant::Granted;
  switch (r.Delivered) {
    case prop::Delivery::Answered: co_return award::Grant::Refused;
    case prop::Delivery::NotSent: co_return award::Grant::NotSent;
    case prop::Delivery::Unknown: co_return award::Grant::Unknown;
  }
  co_return award::Grant::Unknown;
}

// A pipelined client kept until the program exits, like the shard runtime it lives on: one closed
// just before the exit leaves its connection's last handlers running on the shards while the
// program's statics go.
std::shared_ptr<redis::Async> KeptUntilExit(redis::Options options) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<redis::Async>>;
  auto rc = std::make_shared<redis::Async>(shards::Runtime::Default(), std::move(options));
  std::lock_guard l(mu);
  kept->push_back(rc);
  return rc;
}

// A door of its own beside the rig's: the share operations of the rig and the award methods over
// an award Redis and a prop server (or none: every grant then fails unsent) the case chooses.
struct AwardDoor {
  AwardDoor(ops::Service& ops, std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Async> awardRedis,
            std::shared_ptr<prop::Client> prop, std::chrono::milliseconds budget, award::AwarderOptions options = {})
      : store(std::move(pool)), awarder(DepsOf(std::move(awardRedis), std::move(prop), store), options),
        svc(awarder, store), methods(svc), door(ops, &methods, nullptr, budget) {
    const std::string addr = "127.0.0.1:" + std::to_string(share::testing::FreePort());
    registry->AddService(kName, addr);
    serving = std::thread([this, addr] { served = host.Run(door, kName, registry, addr); });
    EXPECT_TRUE(share::testing::WaitForPort("127.0.0.1", share::testing::ParseHostPort(addr).port, 20s));
    client = std::make_unique<norvane::Client>(norvane::NewOptions({norvane::WithRegistry(registry)}));
  }
  ~AwardDoor() {
    client->Close();
    host.Close();
    serving.join();
  }
  static award::Deps DepsOf(std::shared_ptr<redis::Async> rc, std::shared_ptr<prop::Client> prop,
                            const award::FuncAwardStore& store) {
    award::Deps deps;
    deps.redis = std::move(rc);
    deps.funcs = &store;
    if (prop) {
      deps.OpDataXX = [prop](uint32_t u, std::string op, award::Amounts a, std::vector<std::string> ext, uint8_t o) {
        return GrantOn(prop, u, std::move(op), std::move(a), std::move(ext), o);
      };
    }
    return deps;
  }
  template <class Arg, class Reply>
  norvane::Error Call(const std::string& method, const Arg& arg, Reply* reply,
                      std::chrono::milliseconds timeout = 10s) {
    return client->Call(norvane::CallContext::WithTimeout(timeout), std::string(kName) + "." + method, arg, reply);
  }
  static awpb::ArgAward Claim(const std::string& openid, const std::string& func) {
    awpb::ArgAward a;
    a.set_open_id(openid);
    a.set_mch_id(kMch);
    a.set_func(func);
    a.set_share_type("share");
    return a;
  }

  static constexpr const char* kName = "share-it-awards";
  award::FuncAwardStore store;
  award::Awarder awarder;
  award::Service svc;
  ServedAwards methods;
  rpc::Server door;
  rpc::Host host;
  std::shared_ptr<norvane::DefaultRegistry> registry = std::make_shared<norvane::DefaultRegistry>();
  norvane::Error served;
  std::thread serving;
  std::unique_ptr<norvane::Client> client;
};

// Claims of one money-tree amount made at once over the door, each a coroutine on the shards: the
// first takes the amount before its grant (held up at the prop server meanwhile), the others
// find nothing left, and the prop server applies it once.
TEST_F(OpsTest, SimultaneousClaimsOfOneAwardOverTheDoorGrantOnce) {
  auto [propSrv, perr] = propsrv::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(propSrv) << perr.Text();
  prop::Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(propSrv->Port());
  cfg.RequestTimeout = 20;  // far beyond the reply delay below
  auto [propClient, cerr] = prop::Client::NewClient(cfg);
  ASSERT_TRUE(propClient) << cerr.Text();
  propSrv->SetReplyDelay(300);  // the first grant is still on its way while the others claim
  redis::Options ro;
  ro.addr = cache_->options().addr;
  AwardDoor awards(*rig_->ops, pool_, KeptUntilExit(ro), propClient, 10s);

  const std::string player = NewPlayer();
  const std::string key = "money_tree_share_money";
  ASSERT_TRUE(cache_->HSet(Deadline::After(5s), key, {{player, "2000"}}));
  constexpr int kClaims = 8;
  std::vector<awpb::ResponseAwards> replies(kClaims);
  std::vector<norvane::Error> errors(kClaims);
  std::vector<std::thread> claims;
  for (int i = 0; i < kClaims; ++i) {
    claims.emplace_back([&, i] { errors[i] = awards.Call("ShareAwards", AwardDoor::Claim(player, "moneytree"), &replies[i]); });
  }
  for (auto& t : claims) t.join();
  int granted = 0;
  for (int i = 0; i < kClaims; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(errors[i]) << errors[i].Text();
    if (replies[i].code() == 0) {
      ++granted;
      EXPECT_EQ(replies[i].prop(), R"({"15":2000})");
    } else {
      EXPECT_EQ(replies[i].code(), 5000004);
      EXPECT_EQ(replies[i].msg(), "no award");
      EXPECT_EQ(replies[i].prop(), "null");
    }
  }
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(propSrv->Balance(static_cast<uint32_t>(std::stoul(player)), 15), 2000) << "granted exactly once";
  EXPECT_FALSE(cache_->HGet(Deadline::After(5s), key, player).has_value());
  (void)cache_->HDel(Deadline::After(5s), key, player);
  propClient->Close();
}

// The award Redis frozen under a crowd of ShareAwards calls, more than the door ever had threads
// for its award methods: they wait for it, each a coroutine on its shard, and meanwhile a
// ShareData (which needs only the player's Redis) and a FuncAwardsInfo (an in-memory read) are
// answered at once.
TEST_F(OpsTest, AFrozenAwardRedisHoldsBackNoShareDataNorAwardLookup) {
  share::testing::PrivateRedis frozen;
  redis::Options ro;
  ro.addr = frozen.Addr();
  ro.read_timeout_ms = 60000;  // a frozen server is not given up on before the case resumes it
  AwardDoor awards(*rig_->ops, pool_, KeptUntilExit(ro), nullptr, 30s,
                   award::AwarderOptions{.redis_timeout = std::chrono::seconds(30)});
  const std::string reader = NewPlayer();
  pb::ShareData first;
  ASSERT_OK(awards.Call("ShareData", Share(reader, "adv"), &first));  // warm: Redis alone answers it now
  awpb::ResponseAwards warm;
  ASSERT_OK(awards.Call("ShareAwards", AwardDoor::Claim(NewPlayer(), "moneytree"), &warm));
  ASSERT_EQ(warm.code(), 5000004);

  constexpr int kClaims = 72;  // beyond the 64 threads the award methods used to run on
  std::atomic<int> claimsBack{0};
  std::vector<awpb::ResponseAwards> replies(kClaims);
  std::vector<norvane::Error> errors(kClaims);
  std::vector<std::thread> claims;
  frozen.Pause();
  {
    struct Thaw {
      share::testing::PrivateRedis& r;
      ~Thaw() { r.Resume(); }
    } thaw{frozen};
    const int64_t before = metrics::LiveTasks();
    for (int i = 0; i < kClaims; ++i) {
      claims.emplace_back([&, i] {
        errors[i] = awards.Call("ShareAwards", AwardDoor::Claim(NewPlayer(), "moneytree"), &replies[i], 60s);
        claimsBack++;
      });
    }
    const bool waiting = Eventually([&] { return metrics::LiveTasks() >= before + kClaims; }, 10s);
    EXPECT_TRUE(waiting) << "live tasks " << metrics::LiveTasks() << ", expected " << before + kClaims;
    for (int i = 0; waiting && i < 8; ++i) {
      SCOPED_TRACE(i);
      pb::ShareData sd;
      EXPECT_FALSE(awards.Call("ShareData", Share(reader, "adv"), &sd, 5s));
      EXPECT_EQ(sd.func(), "adv");
      pb::ReqFuncAward q;
      q.set_func("moneytree");
      q.set_mch_id(kMch);
      pb::RespFuncAwardInfo info;
      norvane::Error err = awards.Call("FuncAwardsInfo", q, &info, 2s);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(info.msg(), "ok");
    }
    EXPECT_EQ(claimsBack.load(), 0) << "the calls above waited behind the frozen claims";
  }
  for (auto& t : claims) t.join();
  for (int i = 0; i < kClaims; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(errors[i]) << errors[i].Text();
    EXPECT_EQ(replies[i].code(), 5000004) << "nothing to claim, once the award Redis answers";
  }
}

TEST_F(OpsTest, CloseDeregistersAndEndsWithConnectionClosed) {
  auto rig = std::make_unique<Rig>(nacosPort_, "mchsrv-it", pool_, cache_, nullptr, "share-it-close");
  pb::ArgLimit arg;
  arg.set_openid(NewPlayer());
  arg.set_mch_id(kMch);
  arg.set_app_type("app");
  pb::LimitInfo reply;
  ASSERT_OK(rig->client->Call(norvane::CallContext::WithTimeout(10s), "share-it-close.GetLimit", arg, &reply));
  auto watch = Rig::NewRegistry(nacosPort_);
  ASSERT_TRUE(Eventually([&] { return !watch->GetServices("share-it-close")->empty(); }));
  ASSERT_FALSE(rig->host.Close());
  rig->thread.join();
  EXPECT_TRUE(rig->served == norvane::ErrConnIsClosed()) << rig->served.Text();
  EXPECT_TRUE(Eventually([&] { return watch->GetServices("share-it-close")->empty(); }));
  rig->thread = std::thread([] {});  // the destructor joins it
}

}  // namespace
}  // namespace share::ops
