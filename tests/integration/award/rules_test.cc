// The award rules against the real award Redis, run as the service runs them: coroutines on the
// shards over the pipelined client. The prop server is a function that records each grant and
// answers as told (granted, refused, never sent, outcome unknown), so the exact op type, amounts
// and extra strings of every rule are checked, and so is what becomes of a claim on each answer.
// Player ids are unique per test run, so the cases may run beside other tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "award/award.h"
#include "base/deadline.h"
#include "base/errs.h"
#include "base/log.h"
#include "base/time.h"
#include "on_shards.h"
#include "shards/runtime.h"
#include "storage/redis/async.h"
#include "storage/redis/redis.h"
#include "test_env.h"

namespace share::award {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Op {
  uint32_t userid;
  std::string optype;
  Amounts awards;
  std::vector<std::string> ext;
};

// Records the grants the server applied; answers as told. `during`, when set, runs inside the
// next call, before it answers: what happens while a grant is on its way. It is awaited on the
// grant's shard, so what it does there must not block.
struct PropRecorder {
  std::mutex mu;
  std::vector<Op> grants;
  std::atomic<int> calls{0};
  std::atomic<Grant> answer{Grant::Granted};
  std::function<asio::awaitable<void>()> during;
  OpDataFunc Func() {
    return [this](uint32_t u, std::string op, Amounts a, std::vector<std::string> ext, uint8_t) {
      return Serve(u, std::move(op), std::move(a), std::move(ext));
    };
  }
  asio::awaitable<Grant> Serve(uint32_t u, std::string op, Amounts a, std::vector<std::string> ext) {
    ++calls;
    // The hook stays in this frame while it runs: the coroutine it returns refers to it.
    if (auto hook = std::exchange(during, nullptr)) {
      auto meanwhile = hook();
      co_await std::move(meanwhile);
    }
    const Grant g = answer;
    // Unknown: the server may have applied it; these fakes say it did not.
    if (g == Grant::Granted) {
      std::lock_guard lk(mu);
      grants.push_back({u, op, a, ext});
    }
    co_return g;
  }
  std::vector<Op> Take() {
    std::lock_guard lk(mu);
    return std::exchange(grants, {});
  }
};

std::shared_ptr<redis::Client> OpenRedis() {
  redis::Options o;
  o.addr = testing::RedisAddr().Text();
  o.pool_size = 4;
  return redis::Client::New(o);
}

// The rules' client, one for the program and kept until it exits, like the shard runtime it runs
// on: a client closed just before the exit leaves its connection's last handlers running on the
// shards while the program's statics go.
std::shared_ptr<redis::Async> RulesRedis(const redis::Options& options) {
  static auto* rc = new std::shared_ptr<redis::Async>(std::make_shared<redis::Async>(shards::Runtime::Default(), options));
  return *rc;
}

// A numeric player id of this process and case: the rules turn open ids into numbers.
std::string NewPlayer() {
  static std::atomic<int> n{0};
  return std::to_string(700000000 + (getpid() % 100000) * 100 + n++);
}

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    redis_ = OpenRedis();
    ASSERT_FALSE(redis_->Ping(Deadline::After(5s))) << "award Redis not reachable";
    async_ = RulesRedis(redis_->options());
    awarder_ = std::make_unique<Awarder>(Deps{async_, nullptr, prop_.Func(), [this](const std::string& t, const auto& d) {
                                                std::lock_guard lk(prop_.mu);
                                                sls_.push_back({t, d});
                                                return errs::Error{};
                                              }});
    player_ = NewPlayer();
  }
  void TearDown() override {
    for (const auto& k : keys_) (void)redis_->Del(Deadline::After(5s), k);
  }

  RequestAward Req(std::string func, std::string custom = {}) {
    RequestAward r;
    r.OpenID = player_;
    r.MchID = "it-aw";
    r.Func = std::move(func);
    r.ShareType = "share";
    r.Custom = std::move(custom);
    r.AppID = "app1";
    r.ChannelID = "ch1";
    r.GameID = 9;
    return r;
  }
  // The dispatcher on a shard, as a request's coroutine awaits it.
  ResponseCommon Run(const RequestAward& r, Deadline d = Deadline::After(10s)) {
    return share::testing::OnShard(0, Claim(r, d));
  }
  asio::awaitable<ResponseCommon> Claim(const RequestAward& r, Deadline d = Deadline::After(10s)) {
    return awarder_->DetailRequest(r, d);
  }
  std::string Track(std::string key) {
    keys_.push_back(key);
    return key;
  }
  std::optional<std::string> HGet(const std::string& key, const std::string& field) {
    auto v = redis_->HGet(Deadline::After(5s), key, field);
    if (v) return *v;
    return std::nullopt;
  }

  std::shared_ptr<redis::Client> redis_;  // the test's own reads and writes
  std::shared_ptr<redis::Async> async_;   // the rules'
  PropRecorder prop_;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> sls_;
  std::unique_ptr<Awarder> awarder_;
  std::string player_;
  std::vector<std::string> keys_;
};

TEST_F(RulesTest, DispatcherAnswersBeforeAnyRule) {
  RequestAward r = Req("moneytree");
  r.ShareStatus = 1;
  auto resp = Run(r);
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Msg, "ok");
  EXPECT_EQ(PropText(resp), "");
  r.ShareStatus = 0;
  r.MchID.clear();
  resp = Run(r);
  EXPECT_EQ(resp.Code, 100008);
  EXPECT_EQ(PropText(resp), "");
  // A tag without rule and without a configured award.
  resp = Run(Req("no_such_tag"));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Msg, "ok");
  EXPECT_EQ(PropText(resp), "");
  EXPECT_TRUE(prop_.Take().empty());
}

TEST_F(RulesTest, MoneyTreeClaimsOnceAndKeepsTheClaimWhenTheGrantFails) {
  const std::string key = "money_tree_share_money";
  ASSERT_TRUE(redis_->HSet(Deadline::After(5s), key, {{player_, "2000"}}));
  auto cleanup = [&] { (void)redis_->HDel(Deadline::After(5s), key, player_); };

  prop_.answer = Grant::Refused;
  auto resp = Run(Req("m-moneytree"));
  EXPECT_EQ(resp.Code, 5000005);
  EXPECT_EQ(resp.Msg, "opdata fail");
  EXPECT_EQ(PropText(resp), "null");
  EXPECT_EQ(HGet(key, player_), "2000") << "a refused grant must leave the amount to claim";

  prop_.answer = Grant::Granted;
  resp = Run(Req("moneytree"));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Msg, "");
  EXPECT_EQ(PropText(resp), R"({"15":2000})");
  auto grants = prop_.Take();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].userid, std::stoul(player_));
  EXPECT_EQ(grants[0].optype, "moneytree");
  EXPECT_EQ(grants[0].awards, (Amounts{{15, 2000}}));
  EXPECT_EQ(grants[0].ext, (std::vector<std::string>{"double", "share"}));
  EXPECT_FALSE(HGet(key, player_));

  resp = Run(Req("moneytree"));
  EXPECT_EQ(resp.Code, 5000004);
  EXPECT_EQ(resp.Msg, "no award");

  // "0" is nothing to claim and stays where it is.
  ASSERT_TRUE(redis_->HSet(Deadline::After(5s), key, {{player_, "0"}}));
  EXPECT_EQ(Run(Req("moneytree")).Code, 5000004);
  EXPECT_EQ(HGet(key, player_), "0");
  EXPECT_TRUE(prop_.Take().empty());

  RequestAward anonymous = Req("moneytree");
  anonymous.OpenID.clear();
  EXPECT_EQ(Run(anonymous).Code, 100008);
  cleanup();
}

TEST_F(RulesTest, StageDoubleReadsTheKeyOfTheTagAsAsked) {
  for (std::string tag : {"gd_stage_double", "m-gd_stage_double", "sj_stage_double"}) {
    const std::string key = Track(tag + "_" + player_);
    ASSERT_FALSE(redis_->Set(Deadline::After(5s), key, "1200"));
    prop_.answer = Grant::Refused;
    EXPECT_EQ(Run(Req(tag)).Code, 5000005) << tag;
    EXPECT_TRUE(redis_->Get(Deadline::After(5s), key).has_value()) << tag;
    prop_.answer = Grant::Granted;
    auto resp = Run(Req(tag));
    EXPECT_EQ(resp.Code, 0) << tag;
    EXPECT_EQ(PropText(resp), R"({"15":1200})") << tag;
    auto grants = prop_.Take();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].optype, "share");
    EXPECT_EQ(grants[0].ext, (std::vector<std::string>{tag, "share"}));
    EXPECT_EQ(redis_->Get(Deadline::After(5s), key).error(), redis::ErrNil) << tag;
    EXPECT_EQ(Run(Req(tag)).Code, 5000004) << tag;
  }
}

TEST_F(RulesTest, SettlementScreens) {
  struct Case {
    const char* tag;
    const char* custom;
    int32_t code;
    const char* msg;
    int64_t granted;  // -1: nothing
  } cases[] = {
      {"fail_give_money", "room_type=2&give=25000", 0, "", 20000},
      {"fail_give_money", "room_type=0&give=50000", 0, "", 50000},
      {"fail_give_money", "room_type=1&give=20000000", 0, "", 10000000},
      {"fail_give_money", "room_type=4&give=90000", 0, "", 80000},
      {"win_give_money", "room_type=1&give=1500.5", 0, "", 1500},
      // Nothing, or less than nothing, to give is no grant: a negative amount would take beans.
      {"fail_give_money", "room_type=1&give=1500.5", 5000004, "no award", -1},
      {"fail_give_money", "room_type=1&give=-500", 5000004, "no award", -1},
      {"win_give_money", "room_type=0&give=0", 5000004, "no award", -1},
      {"win_give_money", "room_type=2&give=-20000.5", 5000004, "no award", -1},
      {"m-fail_give_money_again", "room_type=4&give=abc", 5000004, "no award", -1},
      {"m-fail_give_money_again", "room_type=3&give=60000", 0, "", 50000},
      {"fail_give_money", "room_type=6&give=100", 100005, "room type was error", -1},
      {"win_give_money", "room_type=6&give=100", 100008, "room type was error", -1},
      {"fail_give_money", "give=100", 100005, "room type was empty", -1},
      {"win_give_money", "give=100", 100008, "room type was empty", -1},
      {"fail_give_money", "room_type=2", 100005, "give was empty", -1},
      {"win_give_money", "room_type=2&give=.5", 100008, "give was empty", -1},
      {"fail_give_money", "%", 100005, "invalid parameters, please refer to the document", -1},
      {"win_give_money", "%", 100005, "params parse error", -1},
      {"win_give_money", "", 100008, "missing required parameters, please refer to the document", -1},
      {"lack_money_again", "give=4500", 0, "", 4500},
      {"lack_money_again", "give=3500.9", 0, "", 3500},
      {"lack_money_again", "give=4501", 5000004, "no award", -1},
      {"m-lack_money_again", "give=2999", 5000004, "no award", -1},
      {"lack_money_again", "other=1", 5000004, "no award", -1},
      {"lack_money_again", "give=%zz", 100005, "invalid parameters, please refer to the document", -1},
  };
  for (const auto& c : cases) {
    auto resp = Run(Req(c.tag, c.custom));
    EXPECT_EQ(resp.Code, c.code) << c.tag << " " << c.custom;
    EXPECT_EQ(resp.Msg, c.msg) << c.tag << " " << c.custom;
    auto grants = prop_.Take();
    if (c.granted < 0) {
      EXPECT_EQ(PropText(resp), "null") << c.tag << " " << c.custom;
      EXPECT_TRUE(grants.empty()) << c.tag << " " << c.custom;
      continue;
    }
    EXPECT_EQ(PropText(resp), "{\"15\":" + std::to_string(c.granted) + "}") << c.tag << " " << c.custom;
    ASSERT_EQ(grants.size(), 1u) << c.tag;
    EXPECT_EQ(grants[0].optype, "share");
    EXPECT_EQ(grants[0].ext, (std::vector<std::string>{"settle", "share", c.tag}));
  }
  // A refused grant is no longer answered as granted.
  prop_.answer = Grant::Refused;
  for (const char* tag : {"fail_give_money", "win_give_money", "lack_money_again"}) {
    auto resp = Run(Req(tag, "room_type=1&give=4000"));
    EXPECT_EQ(resp.Code, 5000005) << tag;
    EXPECT_EQ(PropText(resp), "null") << tag;
  }
}

TEST_F(RulesTest, LowBalanceGrantsAHundredMultipleInItsBand) {
  std::set<int64_t> seen;
  for (int i = 0; i < 60; ++i) {
    auto resp = Run(Req(i % 2 ? "lack_money" : "m-lack_money"));
    ASSERT_EQ(resp.Code, 0);
    EXPECT_EQ(resp.Msg, "ok");
    auto grants = prop_.Take();
    ASSERT_EQ(grants.size(), 1u);
    int64_t beans = grants[0].awards.at(15);
    EXPECT_EQ(beans % 100, 0);
    EXPECT_GE(beans, 3000);
    EXPECT_LE(beans, 4400);
    EXPECT_EQ(PropText(resp), "{\"15\":" + std::to_string(beans) + "}");
    seen.insert(beans);
  }
  EXPECT_GT(seen.size(), 3u);
  prop_.answer = Grant::Refused;
  auto resp = Run(Req("lack_money"));
  EXPECT_EQ(resp.Code, 5000005);
  EXPECT_EQ(PropText(resp), "null");
}

class ShakeTest : public RulesTest {
 protected:
  void Store(const std::string& date, const std::string& json) {
    Track("shake_award_" + date);
    Track("shake_time_" + date);
    ASSERT_TRUE(redis_->HSet(Deadline::After(5s), "shake_award_" + date, {{player_, json}}));
  }
  boost::json::value Stored(const std::string& date) {
    return boost::json::parse(HGet("shake_award_" + date, player_).value_or("null"));
  }
  // A date of its own per case, far from today, so that parallel runs never meet.
  std::string Date(int n) { return "it-" + player_ + "-" + std::to_string(n); }
};

TEST_F(ShakeTest, ClaimsAnEntryOnceAndReportsIt) {
  const std::string date = Date(1);
  Store(date, R"({"3":[3,2,0,100,200],"4":[0,5,0,1,2]})");
  const std::string custom = "shake_index=3&server_id=10&room_id=20&date=" + date;

  prop_.answer = Grant::Refused;
  auto resp = Run(Req("shake_in_game", custom));
  EXPECT_EQ(resp.Code, 5000005);
  EXPECT_EQ(PropText(resp), "null");
  EXPECT_EQ(Stored(date).at("3"), boost::json::parse("[3,2,0,100,200]")) << "still undelivered";
  EXPECT_FALSE(HGet("shake_time_" + date, player_));
  EXPECT_TRUE(sls_.empty());

  prop_.answer = Grant::Granted;
  resp = Run(Req("m-hb_shake_in_game", custom));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Msg, "");
  EXPECT_EQ(PropText(resp), R"({"409":2})");
  auto grants = prop_.Take();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].optype, "box");
  EXPECT_EQ(grants[0].awards, (Amounts{{409, 2}}));
  EXPECT_EQ(grants[0].ext, (std::vector<std::string>{"shake", "share", "9"}));
  auto day = Stored(date);
  EXPECT_EQ(day.at("3"), boost::json::parse("[3,2,1,100,200]"));
  EXPECT_EQ(day.at("4"), boost::json::parse("[0,5,0,1,2]")) << "other entries are kept";
  auto claimed = HGet("shake_time_" + date, player_);
  ASSERT_TRUE(claimed);
  EXPECT_NEAR(std::stoll(*claimed), Time::Now().Unix(), 60);
  auto ttl = redis_->Do(Deadline::After(5s), {"TTL", "shake_time_" + date});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 86000);
  ASSERT_EQ(sls_.size(), 1u);
  EXPECT_EQ(sls_[0].first, "lucky_shake");
  auto rec = sls_[0].second;
  EXPECT_EQ(rec["appid"], "app1");
  EXPECT_EQ(rec["channelid"], "ch1");
  EXPECT_EQ(rec["action"], "ok");
  EXPECT_EQ(rec["userid"], player_);
  EXPECT_EQ(rec["server_id"], "10");
  EXPECT_EQ(rec["room_id"], "20");
  EXPECT_EQ(rec["shake_index"], "3");
  EXPECT_EQ(rec["prop_type"], "3");
  EXPECT_EQ(rec["prop_count"], "2");
  EXPECT_EQ(rec["prop_begin"], "100");
  EXPECT_EQ(rec["prop_end"], "200");
  EXPECT_EQ(rec["time"].size(), 19u);

  resp = Run(Req("shake_in_game", custom));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(PropText(resp), "null");
  EXPECT_TRUE(prop_.Take().empty());
  EXPECT_EQ(sls_.size(), 1u);
}

TEST_F(ShakeTest, PropTypes) {
  const std::string date = Date(2);
  Store(date, R"({"1":[7,80,0,0,0],"2":[1,1,0,0,0],"3":[0,4,0,0,0],"4":[0,4,0,0,0],"5":[6,3,0,0,0]})");
  auto claim = [&](int index, const std::string& extra = {}) {
    return Run(Req("shake_in_game", "ver=2&date=" + date + "&shake_index=" + std::to_string(index) + extra));
  };
  // Vouchers are capped at 50, and the entry records what was granted.
  EXPECT_EQ(PropText(claim(1)), R"({"16":50})");
  EXPECT_EQ(Stored(date).at("1"), boost::json::parse("[7,50,1,0,0]"));
  // Type 1 sends nothing yet is delivered and reported.
  prop_.Take();
  auto resp = claim(2);
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(PropText(resp), "null");
  EXPECT_TRUE(prop_.Take().empty());
  EXPECT_EQ(Stored(date).at("2"), boost::json::parse("[1,1,1,0,0]"));
  EXPECT_EQ(sls_.back().second["server_id"], "0");
  EXPECT_EQ(sls_.back().second["room_id"], "0");
  // Type 0 is beans with ext=1, the other prop without; an unknown type sends prop 0 as it is.
  EXPECT_EQ(PropText(claim(3, "&ext=1")), R"({"15":4})");
  EXPECT_EQ(PropText(claim(4)), R"({"14":4})");
  EXPECT_EQ(PropText(claim(5)), R"({"0":3})");
}

TEST_F(ShakeTest, ParametersAndBadEntries) {
  struct Case {
    std::string custom;
    int32_t code;
    const char* msg;
  } cases[] = {
      {"", 100008, "missing required parameters, please refer to the document"},
      {"shake_index=%", 100005, "invalid parameters, please refer to the document"},
      {"shake_index=0&server_id=1&room_id=1", 100008, "shake index was empty"},
      {"shake_index=x&server_id=1&room_id=1", 100008, "shake index was empty"},
      {"shake_index=1&room_id=1", 100008, "server id was empty"},
      {"shake_index=1&server_id=1", 100008, "room id was empty"},
      {"shake_index=1&ver=1&server_id=1", 100008, "room id was empty"},
  };
  for (const auto& c : cases) {
    auto resp = Run(Req("shake_in_game", c.custom));
    EXPECT_EQ(resp.Code, c.code) << c.custom;
    EXPECT_EQ(resp.Msg, c.msg) << c.custom;
    EXPECT_EQ(PropText(resp), "null") << c.custom;
  }
  // Entries that are missing, short or not numbers, and day objects that are not JSON, all read
  // as nothing to claim and are left untouched.
  const std::string date = Date(3);
  Store(date, R"({"1":[3,2,0],"2":[3,"2",0,0,0],"3":{"a":1}})");
  for (int i : {1, 2, 3, 4}) {
    auto resp = Run(Req("shake_in_game", "ver=2&shake_index=" + std::to_string(i) + "&date=" + date));
    EXPECT_EQ(resp.Code, 0);
    EXPECT_EQ(PropText(resp), "null");
  }
  EXPECT_EQ(HGet("shake_award_" + date, player_), R"({"1":[3,2,0],"2":[3,"2",0,0,0],"3":{"a":1}})");
  const std::string garbage = Date(4);
  Store(garbage, "not json");
  EXPECT_EQ(Run(Req("shake_in_game", "ver=2&shake_index=1&date=" + garbage)).Code, 0);
  EXPECT_TRUE(prop_.Take().empty());
  EXPECT_TRUE(sls_.empty());
}

TEST_F(ShakeTest, WithoutDateUsesToday) {
  // The entry is stored under today and under the day a minute from now, so a case that runs
  // across midnight still finds it.
  const std::string today = Time::Now().String().substr(0, 10);
  const std::string soon = Time(Time::Clock::now() + 60s).String().substr(0, 10);
  for (const auto& d : {today, soon}) Store(d, R"({"1":[3,1,0,0,0]})");
  auto resp = Run(Req("shake_in_game", "ver=2&shake_index=1"));
  EXPECT_EQ(PropText(resp), R"({"409":1})");
  const bool onToday = Stored(today).at("1") == boost::json::parse("[3,1,1,0,0]");
  const std::string used = onToday ? today : soon;
  EXPECT_EQ(Stored(used).at("1"), boost::json::parse("[3,1,1,0,0]"));
  EXPECT_TRUE(HGet("shake_time_" + used, player_));
  // Only this player's fields of the shared day keys go.
  keys_.clear();
  for (const auto& d : {today, soon}) {
    (void)redis_->HDel(Deadline::After(5s), "shake_award_" + d, player_);
    (void)redis_->HDel(Deadline::After(5s), "shake_time_" + d, player_);
  }
}

// The prop server knows a player by a 32-bit user id: only a canonical decimal in its range is
// one. Anything looser aliased players ("01" and "4294967297" were user 1, "abc" user 0) and
// consumed their claims.
TEST_F(RulesTest, OnlyACanonicalDecimalIsAUserID) {
  struct Case {
    const char* openid;
    std::optional<uint32_t> user;
  } cases[] = {
      {"1", 1u},     {"4294967295", 4294967295u}, {"12345", 12345u}, {"abc", std::nullopt},
      {"01", std::nullopt}, {"4294967297", std::nullopt}, {"4294967296", std::nullopt}, {"0", std::nullopt},
      {"-1", std::nullopt}, {" 1", std::nullopt},  {"1 ", std::nullopt}, {"+1", std::nullopt},
      {"99999999999", std::nullopt},
  };
  const std::string key = "money_tree_share_money";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openid);
    EXPECT_EQ(UserID(c.openid), c.user);
    // A rule without a claim, and one with: an id that is none is refused before either grants
    // or takes anything.
    RequestAward r = Req("lack_money");
    r.OpenID = c.openid;
    auto resp = Run(r);
    auto grants = prop_.Take();
    ASSERT_TRUE(redis_->HSet(Deadline::After(5s), key, {{c.openid, "700"}}));
    r.Func = "moneytree";
    auto tree = Run(r);
    auto treeGrants = prop_.Take();
    auto left = HGet(key, c.openid);
    (void)redis_->HDel(Deadline::After(5s), key, c.openid);
    if (!c.user) {
      EXPECT_EQ(resp.Code, 100005);
      EXPECT_EQ(resp.Msg, "invalid parameters, please refer to the document");
      EXPECT_TRUE(grants.empty());
      EXPECT_EQ(tree.Code, 100005);
      EXPECT_TRUE(treeGrants.empty());
      EXPECT_EQ(left, "700") << "the claim stays with whoever may rightly claim it";
      continue;
    }
    EXPECT_EQ(resp.Code, 0);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].userid, *c.user);
    EXPECT_EQ(PropText(tree), R"({"15":700})");
    ASSERT_EQ(treeGrants.size(), 1u);
    EXPECT_EQ(treeGrants[0].userid, *c.user);
    EXPECT_FALSE(left);
  }
}

// What becomes of a claim (a money-tree amount, a stage-double amount, a shake entry) on each
// answer of the prop server, and when something happens while its grant is on the way: the same
// claim made again, another prize of the player claimed, the platform storing a new amount. The
// prop recorder runs that inside the first grant, before answering it.
class ClaimTest : public RulesTest {
 protected:
  static void SetUpTestSuite() {
    log_path_ = std::filesystem::temp_directory_path() / ("award_rules_test_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(log_path_);  // left by an earlier process of the same id: the log appends
    log::Reset();
    ASSERT_FALSE(log::Init(log_path_.string(), "info"));
  }
  static void TearDownTestSuite() {
    log::Reset();
    std::filesystem::remove(log_path_);
  }
  // The log lines that carry `needle`.
  static std::vector<std::string> LogLines(const std::string& needle) {
    log::Flush();
    std::ifstream in(log_path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  static inline std::filesystem::path log_path_;
};

TEST_F(ClaimTest, EachAnswerAndEachMeanwhile) {
  enum class Kind { MoneyTree, Stage, Shake };
  enum class During { Nothing, SameClaim, OtherIndex, NewerValue };
  struct Case {
    const char* name;
    Kind kind;
    Grant answer;  // to the first grant; every later one is granted
    During during;
    int32_t code;        // the first claim's answer
    int32_t inner;       // the answer to the claim made during the grant (-1: none made)
    const char* left;    // the claim afterwards: the stored amount or entry 1 ("": gone)
    const char* other;   // shake entry 2 afterwards ("": not looked at)
    bool retry_grants;   // a later claim grants
    bool warned;         // the reconciliation line
  } cases[] = {
      // Two claims at once grant once: the second finds nothing left to claim.
      {"tree twice", Kind::MoneyTree, Grant::Granted, During::SameClaim, 0, 5000004, "", "", false, false},
      {"stage twice", Kind::Stage, Grant::Granted, During::SameClaim, 0, 5000004, "", "", false, false},
      {"shake twice", Kind::Shake, Grant::Granted, During::SameClaim, 0, 0, "[3,2,1,7,8]", "", false, false},
      // Two prizes of one day claimed at once keep both marks.
      {"shake two prizes", Kind::Shake, Grant::Granted, During::OtherIndex, 0, 0, "[3,2,1,7,8]", "[5,1,1,0,0]", false,
       false},
      // A grant that surely did not happen puts the claim back, as it was.
      {"tree refused", Kind::MoneyTree, Grant::Refused, During::Nothing, 5000005, -1, "2000", "", true, false},
      {"tree not sent", Kind::MoneyTree, Grant::NotSent, During::Nothing, 5000005, -1, "2000", "", true, false},
      {"stage refused", Kind::Stage, Grant::Refused, During::Nothing, 5000005, -1, "2000", "", true, false},
      {"shake not sent", Kind::Shake, Grant::NotSent, During::Nothing, 5000005, -1, "[3,2,0,7,8,9]", "", true, false},
      {"shake refused, other prize", Kind::Shake, Grant::Refused, During::OtherIndex, 5000005, 0, "[3,2,0,7,8,9]",
       "[5,1,1,0,0]", true, false},
      // ... but never over a newer amount stored meanwhile.
      {"tree refused, newer", Kind::MoneyTree, Grant::Refused, During::NewerValue, 5000005, -1, "3000", "", true, false},
      {"stage not sent, newer", Kind::Stage, Grant::NotSent, During::NewerValue, 5000005, -1, "3000", "", true, false},
      // Sent without an answer: it may have been applied, so the claim is consumed and logged.
      {"tree unknown", Kind::MoneyTree, Grant::Unknown, During::Nothing, 5000005, -1, "", "", false, true},
      {"stage unknown", Kind::Stage, Grant::Unknown, During::Nothing, 5000005, -1, "", "", false, true},
      {"shake unknown", Kind::Shake, Grant::Unknown, During::Nothing, 5000005, -1, "[3,2,1,7,8]", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    player_ = NewPlayer();
    const std::string date = "it-claim-" + player_;
    const std::string treeKey = "money_tree_share_money";
    const std::string stageKey = Track("gd_stage_double_" + player_);
    const std::string dayKey = Track("shake_award_" + date);
    Track("shake_time_" + date);
    RequestAward req = c.kind == Kind::MoneyTree ? Req("moneytree")
                       : c.kind == Kind::Stage   ? Req("gd_stage_double")
                                                 : Req("shake_in_game", "ver=2&shake_index=1&date=" + date);
    RequestAward other = Req("shake_in_game", "ver=2&shake_index=2&date=" + date);
    // The stored claim; the stage amount lives 1000 s, and keeps its time when put back.
    switch (c.kind) {
      case Kind::MoneyTree: ASSERT_TRUE(redis_->HSet(Deadline::After(5s), treeKey, {{player_, "2000"}})); break;
      case Kind::Stage: ASSERT_FALSE(redis_->Set(Deadline::After(5s), stageKey, "2000", 1000s)); break;
      case Kind::Shake:
        // Entry 1 carries an element this service does not know; a put-back restores it.
        ASSERT_TRUE(redis_->HSet(Deadline::After(5s), dayKey, {{player_, R"({"1":[3,2,0,7,8,9],"2":[5,1,0,0,0]})"}}));
        break;
    }
    auto stored = [&]() -> std::string {
      switch (c.kind) {
        case Kind::MoneyTree: return HGet(treeKey, player_).value_or("");
        case Kind::Stage: return redis_->Get(Deadline::After(5s), stageKey).value_or("");
        case Kind::Shake: {
          auto day = boost::json::parse(HGet(dayKey, player_).value_or("{}")).as_object();
          return day.contains("1") ? boost::json::serialize(day.at("1")) : "";
        }
      }
      return "";
    };

    ResponseCommon inner{-1, "", false, std::nullopt};
    prop_.answer = c.answer;
    // Runs on the first grant's shard, inside it: the claim made meanwhile is a coroutine beside
    // it, and the newer value goes over the rules' own client.
    prop_.during = [&]() -> asio::awaitable<void> {
      const Grant first = prop_.answer;
      prop_.answer = Grant::Granted;
      switch (c.during) {
        case During::Nothing: break;
        case During::SameClaim: {
          auto again = Claim(req);
          inner = co_await std::move(again);
          break;
        }
        case During::OtherIndex: {
          auto another = Claim(other);
          inner = co_await std::move(another);
          break;
        }
        case During::NewerValue:
          if (c.kind == Kind::MoneyTree) {
            const std::vector<std::pair<std::string, std::string>> newer{{player_, "3000"}};
            auto set = async_->HSet(Deadline::After(5s), treeKey, newer);
            auto added = co_await std::move(set);
            EXPECT_TRUE(added);
          } else {
            auto set = async_->Set(Deadline::After(5s), stageKey, "3000");
            errs::Error err = co_await std::move(set);
            EXPECT_FALSE(err);
          }
          break;
      }
      prop_.answer = first;
    };
    const int callsBefore = prop_.calls;
    auto resp = Run(req);
    prop_.answer = Grant::Granted;
    EXPECT_EQ(resp.Code, c.code);
    EXPECT_EQ(PropText(resp) != "null", c.code == 0) << PropText(resp);
    EXPECT_EQ(inner.Code, c.inner);
    if (c.during == During::SameClaim) {
      EXPECT_EQ(PropText(inner), "null") << "the same claim granted twice";
    } else if (c.during == During::OtherIndex) {
      EXPECT_EQ(PropText(inner), R"({"411":1})");
    }
    EXPECT_EQ(prop_.calls - callsBefore, c.during == During::OtherIndex ? 2 : 1) << "grants sent";
    EXPECT_EQ(stored(), c.left);
    if (*c.other) {
      auto day = boost::json::parse(HGet(dayKey, player_).value_or("{}")).as_object();
      EXPECT_EQ(boost::json::serialize(day["2"]), c.other) << "the other prize's mark";
    }
    if (c.kind == Kind::Stage && *c.left && c.during == During::Nothing) {
      auto ttl = redis_->Do(Deadline::After(5s), {"TTL", stageKey});
      ASSERT_TRUE(ttl);
      EXPECT_GT(ttl->integer, 900) << "put back with the time it had left";
    }

    auto warned = LogLines("\"openid\":\"" + player_ + "\"");
    std::erase_if(warned, [](const std::string& l) { return l.find("prop grant outcome unknown") == std::string::npos; });
    EXPECT_EQ(warned.size(), c.warned ? 1u : 0u) << (warned.empty() ? "" : warned.front());
    if (c.warned && warned.size() == 1) {
      const std::string& line = warned[0];
      EXPECT_NE(line.find(R"("lv":"warn")"), std::string::npos) << line;
      EXPECT_NE(line.find("\"userid\":" + player_), std::string::npos) << line;
      const std::string claim = c.kind == Kind::MoneyTree ? treeKey + ":" + player_
                                : c.kind == Kind::Stage   ? stageKey
                                                          : dayKey + ":" + player_ + ":1";
      EXPECT_NE(line.find("\"claim\":\"" + claim + "\""), std::string::npos) << line;
      EXPECT_NE(line.find(c.kind == Kind::Shake ? R"("amounts":{"409":2})" : R"("amounts":{"15":2000})"),
                std::string::npos)
          << line;
    }

    // Claimed again once the prop server answers: only a claim that was put back grants.
    prop_.Take();
    auto retry = Run(req);
    EXPECT_EQ(prop_.Take().size(), c.retry_grants ? 1u : 0u);
    EXPECT_EQ(PropText(retry) != "null", c.retry_grants) << PropText(retry);
    (void)redis_->HDel(Deadline::After(5s), treeKey, player_);
  }
}

// The request's deadline bounds the claim: a request whose time is up claims nothing and leaves
// the claim where it is. A grant is never cut short by it, and neither is putting the claim back
// after a refusal that came late: the player may claim again.
TEST_F(RulesTest, TheRequestsDeadlineBoundsTheClaimButNotItsPutBack) {
  enum class Kind { MoneyTree, Stage, Shake };
  struct Case {
    const char* name;
    Kind kind;
    const char* left;  // the claim as stored, and as it must stay
  } cases[] = {
      {"money tree", Kind::MoneyTree, "2000"},
      {"stage double", Kind::Stage, "2000"},
      {"shake", Kind::Shake, R"({"1":[3,2,0,7,8]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    player_ = NewPlayer();
    const std::string treeKey = "money_tree_share_money";
    const std::string stageKey = Track("gd_stage_double_" + player_);
    const std::string date = "it-deadline-" + player_;
    const std::string dayKey = Track("shake_award_" + date);
    Track("shake_time_" + date);
    switch (c.kind) {
      case Kind::MoneyTree: ASSERT_TRUE(redis_->HSet(Deadline::After(5s), treeKey, {{player_, c.left}})); break;
      case Kind::Stage: ASSERT_FALSE(redis_->Set(Deadline::After(5s), stageKey, c.left)); break;
      case Kind::Shake: ASSERT_TRUE(redis_->HSet(Deadline::After(5s), dayKey, {{player_, c.left}})); break;
    }
    auto stored = [&]() -> std::string {
      switch (c.kind) {
        case Kind::MoneyTree: return HGet(treeKey, player_).value_or("");
        case Kind::Stage: return redis_->Get(Deadline::After(5s), stageKey).value_or("");
        case Kind::Shake: return HGet(dayKey, player_).value_or("");
      }
      return "";
    };
    const RequestAward req = c.kind == Kind::MoneyTree ? Req("moneytree")
                             : c.kind == Kind::Stage   ? Req("gd_stage_double")
                                                       : Req("shake_in_game", "ver=2&shake_index=1&date=" + date);

    // Out of time before the first call: nothing is taken, nothing granted.
    auto late = Run(req, Deadline::After(0s));
    EXPECT_EQ(PropText(late), "null") << "claimed after the request's deadline";
    EXPECT_EQ(prop_.calls.load(), 0);
    EXPECT_EQ(stored(), c.left);

    // The prop server refuses after the request's deadline has passed: the claim goes back.
    prop_.answer = Grant::Refused;
    prop_.during = []() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer slow(ex, 300ms);
      co_await slow.async_wait(asio::use_awaitable);
    };
    auto refused = Run(req, Deadline::After(100ms));
    EXPECT_EQ(refused.Code, 5000005);
    EXPECT_EQ(prop_.calls.load(), 1);
    EXPECT_EQ(stored(), c.left) << "the claim was lost to the request's deadline";

    prop_.answer = Grant::Granted;
    EXPECT_EQ(Run(req).Code, 0) << "claimed again";
    EXPECT_EQ(prop_.Take().size(), 1u);
    prop_.calls = 0;
    (void)redis_->HDel(Deadline::After(5s), treeKey, player_);
  }
}

}  // namespace
}  // namespace share::award
