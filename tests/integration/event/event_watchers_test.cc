// The change watchers on a real Redis and MariaDB: a change published while the caches are live
// reaches the next read and the next decision; events meant for nobody change nothing and are
// logged; the watchers come back after Redis restarts; `sharectl conf` stores and publishes only
// what the service would accept. Merchants and channels carry the test's pid and name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "eventually.h"
#include "event/watchers.h"
#include "publish/redis_store.h"
#include "redis_server.h"
#include "storage/db/db.h"
#include "storage/redis/redis.h"
#include "test_env.h"
#include "test_pool.h"
#include "units.h"

extern char** environ;

namespace share::event {
namespace {

using namespace std::chrono_literals;
using share::testing::Eventually;

// Runs a program with its output captured; returns the exit status.
int RunProgram(const std::vector<std::string>& args, std::string& out) {
  std::string path = std::filesystem::temp_directory_path() /
                     ("event_watchers_run_" + std::to_string(::getpid()) + ".out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + args[0] + " failed");
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  std::filesystem::remove(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EventWatchersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_path_ = std::filesystem::temp_directory_path() / ("event_watchers_test_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(log_path_);  // left by an earlier process of the same id: the log appends
    log::Reset();
    ASSERT_FALSE(log::Init(log_path_.string(), "info"));
  }
  static void TearDownTestSuite() {
    log::Reset();
    std::filesystem::remove(log_path_);
  }

  void SetUp() override {
    name_ = std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    mch_ = "it-evt-" + name_;
    sentinel_ = "it-evt-s-" + name_;
    pool_ = testing::OpenTestPool();
    Clean();
    units_ = std::make_unique<share::testing::Units>(pool_);
    store_ = std::make_unique<publish::RedisStore>(publish::RedisStoreOptions{.retry_interval = 300ms});
    config::EntityRedis rc;
    rc.Addr = testing::RedisAddr().Text();
    rc.PoolSize = 2;
    rc.PoolTimeout = 2;
    ASSERT_FALSE(Connect(*store_, rc));
    // Every channel of its own, so that tests never see each other's events.
    config::EntityKeys keys;
    keys.FuncEvent = "it:evt:" + name_ + ":func";
    keys.LimitEvent = "it:evt:" + name_ + ":limit";
    channels_ = ChannelsFrom(keys);
    channels_.Domain = "it:evt:" + name_ + ":domain";
    channels_.Content = "it:evt:" + name_ + ":content";
    channels_.Special = "it:evt:" + name_ + ":special";
    watchers_ = std::make_unique<Watchers>(
        *store_, channels_,
        Targets{units_->limits, units_->funcs, units_->catalogue, units_->rotation, [this] { ++award_reloads_; }});
    watchers_->WatchEvent();
    raw_ = redis::Client::New({.addr = testing::RedisAddr().Text(), .pool_size = 2, .pool_timeout_s = 1});
    WaitSubscribed();
  }
  void TearDown() override {
    watchers_.reset();
    Clean();
  }

  void Exec(std::string_view sql, const db::Params& params) {
    auto r = pool_->Exec(Deadline::After(10s), sql, params);
    ASSERT_TRUE(r) << r.error().Text();
  }
  void Clean() {
    for (const auto& m : {mch_, sentinel_}) {
      for (const char* sql : {"DELETE FROM `func` WHERE mch_id=?", "DELETE FROM `limit` WHERE mch_id=?",
                              "DELETE FROM special_channel WHERE mch_id=?", "DELETE FROM players WHERE mch_id=?"}) {
        Exec(sql, {m});
      }
    }
  }
  void WaitSubscribed() {
    for (const auto* ch : {&channels_.Func, &channels_.Limit, &channels_.Domain, &channels_.Content,
                           &channels_.Special}) {
      EXPECT_TRUE(Eventually([&] {
        auto r = raw_->Do(Deadline::After(2s), {"PUBSUB", "NUMSUB", *ch});
        return r && r->elements.size() == 2 && r->elements[1].integer >= 1;
      })) << "no watcher on " << *ch;
    }
  }
  void Put(const std::string& channel, pb::EvType type, const std::string& value) {
    ASSERT_FALSE(store_->Put(channel, type, value));
  }
  // A limit change for the sentinel merchant; once it shows, everything published before it on
  // the limit channel has been handled.
  void LimitSentinel(int n) {
    Put(channels_.Limit, pb::PUT,
        R"({"mch_id":")" + sentinel_ + R"(","conf":{"daily_ad":)" + std::to_string(n) + "}}");
    ASSERT_TRUE(Eventually([&] {
      auto l = units_->limits.GetLimit(sentinel_);
      return l && (*l)->DailyAD == n;
    }));
  }
  static std::string LogText() {
    log::Flush();
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline std::filesystem::path log_path_;
  std::string name_, mch_, sentinel_;
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<share::testing::Units> units_;
  std::unique_ptr<publish::RedisStore> store_;
  Channels channels_;
  std::unique_ptr<Watchers> watchers_;
  std::shared_ptr<redis::Client> raw_;
  std::atomic<int> award_reloads_{0};
};

TEST_F(EventWatchersTest, ChangesReachTheNextDecisionWithoutRestart) {
  Exec("INSERT INTO `limit` (mch_id, conf) VALUES (?, ?)", {mch_, R"({"daily_ad": 3})"});
  Exec("INSERT INTO `func` (mch_id, tag, conf) VALUES (?, ?, ?)",
       {mch_, "sign", R"({"tag":"sign","allow_action_type":1,"platform":1,"daily_limit":5})"});
  auto decide = [&] {
    return engine::ConstructControl(units_->deps, mch_, "o-" + name_, "app", "sign", 1, "", "", 0);
  };
  auto before = decide();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_EQ(before->getAllowActions(), 1);

  // The back office opens the point to group shares as well.
  Put(channels_.Func, pb::PUT,
      R"({"mch_id":")" + mch_ + R"(","conf":{"tag":"sign","allow_action_type":3,"platform":1,"daily_limit":5}})");
  ASSERT_TRUE(Eventually([&] {
    auto f = units_->funcs.GetFunc(mch_, "sign", 1);
    return f && (*f)->AllowActionType == 3;
  }));
  auto after = decide();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->getAllowActions(), 3);
  EXPECT_EQ((*units_->funcs.GetFunc(mch_, "sign", 1))->Used, 1);  // absent "used" reads as 1
  EXPECT_EQ(award_reloads_.load(), 1);

  // Removed: the next request finds no point, without asking the database again.
  Put(channels_.Func, pb::DELETE, R"({"mch_id":")" + mch_ + R"(","conf":{"tag":"sign"}})");
  ASSERT_TRUE(Eventually([&] { return !units_->funcs.GetFunc(mch_, "sign", 1); }));
  auto gone = decide();
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Text().find(funcpoint::ErrFuncNotFound.Text()), std::string::npos) << gone.error().Text();
  EXPECT_EQ(award_reloads_.load(), 2);

  // Limits are replaced whole by the event's record.
  Put(channels_.Limit, pb::PUT, R"({"mch_id":")" + mch_ + R"(","conf":{"daily_ad":9,"reject_msg":["again"]}})");
  ASSERT_TRUE(Eventually([&] {
    auto l = units_->limits.GetLimit(mch_);
    return l && (*l)->DailyAD == 9;
  }));
  EXPECT_EQ((*units_->limits.GetLimit(mch_))->RejectMsg, std::vector<std::string>{"again"});
  EXPECT_NE(LogText().find("埋点配置发生修改"), std::string::npos);
  EXPECT_NE(LogText().find("limit 配置发生修改"), std::string::npos);
}

TEST_F(EventWatchersTest, EventsMeantForNobodyChangeNothing) {
  Exec("INSERT INTO `limit` (mch_id, conf) VALUES (?, ?)", {mch_, R"({"daily_ad": 3})"});
  Exec("INSERT INTO `func` (mch_id, tag, conf) VALUES (?, ?, ?)",
       {mch_, "sign", R"({"tag":"sign","allow_action_type":4,"platform":1})"});
  auto lim = units_->limits.GetLimit(mch_);
  ASSERT_TRUE(lim);
  auto fn = units_->funcs.GetFunc(mch_, "sign", 1);
  ASSERT_TRUE(fn);

  const std::string limitPut = R"({"mch_id":")" + mch_ + R"(","conf":{"daily_ad":77}})";
  pb::Event other;
  other.set_type(pb::PUT);
  other.set_key(channels_.Func);  // meant for the function-point channel, published on the limit one
  other.set_value(limitPut);
  struct Case {
    const char* what;
    std::function<void()> publish;
    const char* logged;  // a line that shows the event was seen and refused
  } cases[] = {
      {"a limit removal", [&] { Put(channels_.Limit, pb::DELETE, limitPut); }, "收到后台配置变动"},
      {"another channel's key",
       [&] { ASSERT_TRUE(raw_->Publish(Deadline::After(2s), channels_.Limit, other.SerializeAsString())); },
       "收到后台配置变动"},
      {"a payload that is no JSON", [&] { Put(channels_.Limit, pb::PUT, "daily_ad=77"); }, "json: "},
      {"a conf of the wrong shape",
       [&] { Put(channels_.Limit, pb::PUT, R"({"mch_id":")" + mch_ + R"(","conf":{"daily_ad":"77"}})"); },
       "cannot unmarshal string into field"},
      {"bytes that are no event",
       [&] { ASSERT_TRUE(raw_->Publish(Deadline::After(2s), channels_.Limit, std::string("\x0a\xff", 2))); },
       "收到后台配置变动"},
      {"a function point without conf", [&] { Put(channels_.Func, pb::PUT, R"({"mch_id":")" + mch_ + R"("})"); },
       "埋点配置发生修改"},
      {"a function point that does not decode",
       [&] { Put(channels_.Func, pb::PUT, R"({"mch_id":")" + mch_ + R"(","conf":{"tag":"sign","used":300}})"); },
       "\"evType\":\"PUT\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.publish();
    LimitSentinel(++n);
    // The function-point channel is its own watcher: its own sentinel.
    Put(channels_.Func, pb::PUT, R"({"mch_id":")" + sentinel_ + R"(","conf":{"tag":"s)" + std::to_string(n) + R"("}})");
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(units_->funcs.GetFunc(sentinel_, "s" + std::to_string(n), 0)) ||
                                        units_->funcs.GetFunc(sentinel_, "s" + std::to_string(n), 0).error() ==
                                            funcpoint::ErrPlatformDisable; }));
    EXPECT_EQ(*units_->limits.GetLimit(mch_), *lim) << "the limit record was replaced";
    EXPECT_EQ(*units_->funcs.GetFunc(mch_, "sign", 1), *fn) << "the function point was replaced";
    EXPECT_NE(LogText().find(c.logged), std::string::npos);
  }
  // Only the sentinels' points reloaded the awards.
  EXPECT_EQ(award_reloads_.load(), n);
}

TEST_F(EventWatchersTest, ContentDomainAndSpecialChannelCachesAreDropped) {
  auto& cat = units_->catalogue;
  // Nothing to find, but the (empty) answers are cached: repeating them loads nothing.
  (void)cat.SelectContent(mch_, "", "", "t1", 0);
  (void)cat.SelectContent(mch_, "", "", "t2", 0);
  uint64_t loads = cat.ContentLoads();
  (void)cat.SelectContent(mch_, "", "", "t1", 0);
  (void)cat.SelectContent(mch_, "", "", "t2", 0);
  ASSERT_EQ(cat.ContentLoads(), loads);

  // One tag dropped: t1 loads again, t2 does not.
  Put(channels_.Content, pb::PUT, R"({"mch_id":")" + mch_ + R"(","tag":"t1"})");
  ASSERT_TRUE(Eventually([&] {
    (void)cat.SelectContent(mch_, "", "", "t1", 0);
    return cat.ContentLoads() > loads;
  }));
  loads = cat.ContentLoads();
  (void)cat.SelectContent(mch_, "", "", "t2", 0);
  EXPECT_EQ(cat.ContentLoads(), loads);
  // "all" drops every tag, whatever tag it names.
  Put(channels_.Content, pb::PUT, R"({"mch_id":")" + mch_ + R"(","tag":"zz","all":true})");
  ASSERT_TRUE(Eventually([&] {
    (void)cat.SelectContent(mch_, "", "", "t2", 0);
    return cat.ContentLoads() > loads;
  }));

  // Domains: the "no domain" answer is remembered until the merchant is reset by its plain id.
  auto& dom = units_->rotation;
  EXPECT_FALSE(dom.SelectDomain(mch_, "", "", 0, 1));
  uint64_t dloads = dom.Loads();
  EXPECT_FALSE(dom.SelectDomain(mch_, "", "", 0, 1));
  ASSERT_EQ(dom.Loads(), dloads);
  Put(channels_.Domain, pb::PUT, mch_);
  ASSERT_TRUE(Eventually([&] {
    (void)dom.SelectDomain(mch_, "", "", 0, 1);
    return dom.Loads() > dloads;
  }));

  // Special channels: a channel that admits the merchant's own contents only after round 5 keeps
  // round 0 away from them (no content load) until the change event lets the new rule in.
  Exec("INSERT INTO special_channel (mch_id, channel_id, rel_type) VALUES (?, 'c9', 5)", {mch_});
  loads = cat.ContentLoads();
  EXPECT_EQ(cat.SelectSelfContent(mch_, "", "c9", 0, 0), nullptr);
  EXPECT_EQ(cat.SelectSelfContent(mch_, "", "c9", 0, 0), nullptr);
  ASSERT_EQ(cat.ContentLoads(), loads);
  Exec("UPDATE special_channel SET rel_type=0 WHERE mch_id=?", {mch_});
  EXPECT_EQ(cat.SelectSelfContent(mch_, "", "c9", 0, 0), nullptr);
  ASSERT_EQ(cat.ContentLoads(), loads) << "the special channel was not cached";
  Put(channels_.Special, pb::PUT, R"({"mch_id":")" + mch_ + R"("})");
  EXPECT_TRUE(Eventually([&] {
    (void)cat.SelectSelfContent(mch_, "", "c9", 0, 0);
    return cat.ContentLoads() > loads;
  }));
}

TEST_F(EventWatchersTest, WatchersComeBackAfterRedisRestarts) {
  testing::KillRedis();
  // Published while the server is away: lost, and the publisher is told so.
  EXPECT_TRUE(store_->Put(channels_.Limit, pb::PUT, R"({"mch_id":")" + mch_ + R"(","conf":{"daily_ad":1}})"));
  testing::RestartRedis();
  WaitSubscribed();
  LimitSentinel(2);
  Put(channels_.Func, pb::PUT, R"({"mch_id":")" + mch_ + R"(","conf":{"tag":"back","platform":1}})");
  EXPECT_TRUE(Eventually([&] { return static_cast<bool>(units_->funcs.GetFunc(mch_, "back", 1)); }));
  // The limit event published while Redis was down never arrived.
  EXPECT_FALSE(units_->limits.Inited(mch_));
}

TEST_F(EventWatchersTest, SharectlConfStoresOnlyWhatTheServiceAccepts) {
  ::setenv("SHARE_MYSQL_PASSWORD", testing::MysqlPassword().c_str(), 1);
  auto conf = [&](const std::string& kind, const std::string& doc, std::string& out) {
    return RunProgram({testing::BinDir() + "/tools/sharectl/sharectl", "conf", "--mysql", testing::MysqlAddr().Text(),
                "--mysql-user", testing::MysqlUser(), "--db", testing::MysqlDatabase(), "--redis",
                testing::RedisAddr().Text(), "--channel", kind == "func" ? channels_.Func : channels_.Limit, kind,
                mch_, doc},
               out);
  };
  auto rows = [&](const char* sql) {
    auto r = pool_->Query(Deadline::After(10s), sql, {mch_});
    return r ? r->size() : size_t{999};
  };
  std::string out;
  struct Bad {
    const char* kind;
    const char* doc;
    const char* message;
  } bad[] = {
      {"func", R"({"tag":"sign","used":"one"})", "json: cannot unmarshal string into field FuncConf.used of type int8"},
      {"func", R"({"tag":"sign","allow_action_type":1)", "unexpected end of JSON input"},
      {"func", R"({"allow_action_type":1})", "the function point has no tag"},
      {"limit", R"({"level_fission":{"x":{"min":1}}})", "json: cannot unmarshal number x into field Limit.level_fission"},
      {"limit", R"([1,2])", "json: cannot unmarshal array into value of type Limit"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.doc);
    EXPECT_NE(conf(b.kind, b.doc, out), 0);
    EXPECT_NE(out.find(b.message), std::string::npos) << out;
  }
  EXPECT_EQ(rows("SELECT id FROM `func` WHERE mch_id=?"), 0u);
  EXPECT_EQ(rows("SELECT id FROM `limit` WHERE mch_id=?"), 0u);

  // A good document is stored and reaches the live caches in the same step.
  ASSERT_EQ(conf("func", R"({"tag":"sign","allow_action_type":2,"platform":1})", out), 0) << out;
  EXPECT_NE(out.find("stored function point " + mch_ + "/sign"), std::string::npos) << out;
  EXPECT_NE(out.find("published PUT on " + channels_.Func), std::string::npos) << out;
  EXPECT_EQ(rows("SELECT id FROM `func` WHERE mch_id=?"), 1u);
  EXPECT_TRUE(Eventually([&] {
    auto f = units_->funcs.GetFunc(mch_, "sign", 1);
    return f && (*f)->AllowActionType == 2;
  }));
  ASSERT_EQ(conf("limit", R"({"daily_ad":4})", out), 0) << out;
  EXPECT_TRUE(Eventually([&] {
    auto l = units_->limits.GetLimit(mch_);
    return l && (*l)->DailyAD == 4;
  }));
  // A fresh store reads what was stored.
  limit::Store fresh(pool_);
  ASSERT_TRUE(fresh.GetLimit(mch_));
  EXPECT_EQ((*fresh.GetLimit(mch_))->DailyAD, 4);
}

}  // namespace
}  // namespace share::event
