// The award rules against the real award Redis. The prop server is a function that records each
// grant and can be told to refuse, so the exact op type, amounts and extra strings of every rule
// are checked, and so is the claim that must survive a refused grant. Player ids are unique per
// test run, so the cases may run beside other tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <boost/json/parse.hpp>

#include "award/award.h"
#include "base/deadline.h"
#include "base/errs.h"
#include "base/time.h"
#include "storage/redis/redis.h"
#include "test_env.h"

namespace share::award {
namespace {

using namespace std::chrono_literals;

struct Grant {
  uint32_t userid;
  std::string optype;
  Amounts awards;
  std::vector<std::string> ext;
};

// Records grants; answers as told.
struct PropRecorder {
  std::mutex mu;
  std::vector<Grant> grants;
  std::atomic<bool> refuse{false};
  OpDataFunc Func() {
    return [this](uint32_t u, const std::string& op, const Amounts& a, const std::vector<std::string>& ext, uint8_t) {
      if (refuse) return false;
      std::lock_guard lk(mu);
      grants.push_back({u, op, a, ext});
      return true;
    };
  }
  std::vector<Grant> Take() {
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
    awarder_ = std::make_unique<Awarder>(Deps{redis_, nullptr, prop_.Func(), [this](const std::string& t, const auto& d) {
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
  ResponseCommon Run(const RequestAward& r) {
    ResponseCommon resp{100001, "system errs", ""};
    awarder_->DetailRequest(r, resp);
    return resp;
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

  std::shared_ptr<redis::Client> redis_;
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
  EXPECT_EQ(resp.Prop, "");
  r.ShareStatus = 0;
  r.MchID.clear();
  resp = Run(r);
  EXPECT_EQ(resp.Code, 100008);
  EXPECT_EQ(resp.Prop, "");
  // A tag without rule and without a configured award.
  resp = Run(Req("no_such_tag"));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Msg, "ok");
  EXPECT_EQ(resp.Prop, "");
  EXPECT_TRUE(prop_.Take().empty());
}

TEST_F(RulesTest, MoneyTreeClaimsOnceAndKeepsTheClaimWhenTheGrantFails) {
  const std::string key = "money_tree_share_money";
  ASSERT_TRUE(redis_->HSet(Deadline::After(5s), key, {{player_, "2000"}}));
  auto cleanup = [&] { (void)redis_->HDel(Deadline::After(5s), key, player_); };

  prop_.refuse = true;
  auto resp = Run(Req("m-moneytree"));
  EXPECT_EQ(resp.Code, 5000005);
  EXPECT_EQ(resp.Msg, "opdata fail");
  EXPECT_EQ(resp.Prop, "null");
  EXPECT_EQ(HGet(key, player_), "2000") << "a refused grant must leave the amount to claim";

  prop_.refuse = false;
  resp = Run(Req("moneytree"));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Msg, "");
  EXPECT_EQ(resp.Prop, R"({"15":2000})");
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
    prop_.refuse = true;
    EXPECT_EQ(Run(Req(tag)).Code, 5000005) << tag;
    EXPECT_TRUE(redis_->Get(Deadline::After(5s), key).has_value()) << tag;
    prop_.refuse = false;
    auto resp = Run(Req(tag));
    EXPECT_EQ(resp.Code, 0) << tag;
    EXPECT_EQ(resp.Prop, R"({"15":1200})") << tag;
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
      {"fail_give_money", "room_type=1&give=1500.5", 0, "", 0},
      {"win_give_money", "room_type=1&give=1500.5", 0, "", 1500},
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
      EXPECT_EQ(resp.Prop, "null") << c.tag << " " << c.custom;
      EXPECT_TRUE(grants.empty()) << c.tag << " " << c.custom;
      continue;
    }
    EXPECT_EQ(resp.Prop, "{\"15\":" + std::to_string(c.granted) + "}") << c.tag << " " << c.custom;
    ASSERT_EQ(grants.size(), 1u) << c.tag;
    EXPECT_EQ(grants[0].optype, "share");
    EXPECT_EQ(grants[0].ext, (std::vector<std::string>{"settle", "share", c.tag}));
  }
  // A refused grant is no longer answered as granted.
  prop_.refuse = true;
  for (const char* tag : {"fail_give_money", "win_give_money", "lack_money_again"}) {
    auto resp = Run(Req(tag, "room_type=1&give=4000"));
    EXPECT_EQ(resp.Code, 5000005) << tag;
    EXPECT_EQ(resp.Prop, "null") << tag;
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
    EXPECT_EQ(resp.Prop, "{\"15\":" + std::to_string(beans) + "}");
    seen.insert(beans);
  }
  EXPECT_GT(seen.size(), 3u);
  prop_.refuse = true;
  auto resp = Run(Req("lack_money"));
  EXPECT_EQ(resp.Code, 5000005);
  EXPECT_EQ(resp.Prop, "null");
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

  prop_.refuse = true;
  auto resp = Run(Req("shake_in_game", custom));
  EXPECT_EQ(resp.Code, 5000005);
  EXPECT_EQ(resp.Prop, "null");
  EXPECT_EQ(Stored(date).at("3"), boost::json::parse("[3,2,0,100,200]")) << "still undelivered";
  EXPECT_FALSE(HGet("shake_time_" + date, player_));
  EXPECT_TRUE(sls_.empty());

  prop_.refuse = false;
  resp = Run(Req("m-hb_shake_in_game", custom));
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Msg, "");
  EXPECT_EQ(resp.Prop, R"({"409":2})");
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
  EXPECT_EQ(resp.Prop, "null");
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
  EXPECT_EQ(claim(1).Prop, R"({"16":50})");
  EXPECT_EQ(Stored(date).at("1"), boost::json::parse("[7,50,1,0,0]"));
  // Type 1 sends nothing yet is delivered and reported.
  prop_.Take();
  auto resp = claim(2);
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(resp.Prop, "null");
  EXPECT_TRUE(prop_.Take().empty());
  EXPECT_EQ(Stored(date).at("2"), boost::json::parse("[1,1,1,0,0]"));
  EXPECT_EQ(sls_.back().second["server_id"], "0");
  EXPECT_EQ(sls_.back().second["room_id"], "0");
  // Type 0 is beans with ext=1, the other prop without; an unknown type sends prop 0 as it is.
  EXPECT_EQ(claim(3, "&ext=1").Prop, R"({"15":4})");
  EXPECT_EQ(claim(4).Prop, R"({"14":4})");
  EXPECT_EQ(claim(5).Prop, R"({"0":3})");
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
    EXPECT_EQ(resp.Prop, "null") << c.custom;
  }
  // Entries that are missing, short or not numbers, and day objects that are not JSON, all read
  // as nothing to claim and are left untouched.
  const std::string date = Date(3);
  Store(date, R"({"1":[3,2,0],"2":[3,"2",0,0,0],"3":{"a":1}})");
  for (int i : {1, 2, 3, 4}) {
    auto resp = Run(Req("shake_in_game", "ver=2&shake_index=" + std::to_string(i) + "&date=" + date));
    EXPECT_EQ(resp.Code, 0);
    EXPECT_EQ(resp.Prop, "null");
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
  EXPECT_EQ(resp.Prop, R"({"409":1})");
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

}  // namespace
}  // namespace share::award
