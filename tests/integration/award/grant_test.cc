// The claims against the prop server stand-in over a real socket: a grant the server refuses
// leaves the claim where it was, and once the server accepts again the claim is granted exactly
// once; a grant whose answer comes too late consumes the claim, since the server applied it. The
// rules run as the service runs them, on a shard, over the pipelined Redis client and the prop
// client's awaitable grant. Player ids and dates are unique per run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include <boost/json/parse.hpp>

#include "award/award.h"
#include "base/deadline.h"
#include "on_shards.h"
#include "prop/client.h"
#include "propsrv/server.h"
#include "shards/runtime.h"
#include "storage/redis/async.h"
#include "storage/redis/redis.h"
#include "eventually.h"
#include "test_env.h"

namespace share::award {
namespace {

using namespace std::chrono_literals;

// The prop client's result as the award rules see it (the service's own mapping lives in propconn).
Grant GrantOf(const prop::Result& r) {
  if (r.IsOK()) return Grant::Granted;
  switch (r.Delivered) {
    case prop::Delivery::Answered: return Grant::Refused;
    case prop::Delivery::NotSent: return Grant::NotSent;
    case prop::Delivery::Unknown: return Grant::Unknown;
  }
  return Grant::Unknown;
}

boost::asio::awaitable<Grant> GrantOn(std::shared_ptr<prop::Client> c, uint32_t u, std::string op, Amounts a,
                                      std::vector<std::string> ext, uint8_t options) {
  auto sent = c->ActionAsync(op, u, a, options, ext);
  prop::Result r = co_await std::move(sent);
  co_return GrantOf(r);
}

// The rules' client, one for the program and kept until it exits, like the shard runtime it runs
// on: a client closed just before the exit leaves its connection's last handlers running on the
// shards while the program's statics go.
std::shared_ptr<redis::Async> RulesRedis(const redis::Options& options) {
  static auto* rc = new std::shared_ptr<redis::Async>(std::make_shared<redis::Async>(shards::Runtime::Default(), options));
  return *rc;
}

Deps DepsOn(std::shared_ptr<prop::Client> client, std::shared_ptr<redis::Client> redis) {
  Deps deps;
  deps.redis = RulesRedis(redis->options());
  deps.OpDataXX = [c = std::move(client)](uint32_t u, std::string op, Amounts a, std::vector<std::string> ext,
                                          uint8_t options) {
    return GrantOn(c, u, std::move(op), std::move(a), std::move(ext), options);
  };
  return deps;
}

// The dispatcher on a shard, as a request's coroutine awaits it.
ResponseCommon OnShard(const Awarder& awarder, const RequestAward& r) {
  return share::testing::OnShard(0, awarder.DetailRequest(r, Deadline::After(30s)));
}

class GrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [srv, err] = propsrv::Server::Listen("127.0.0.1:0");
    ASSERT_TRUE(srv) << err.Text();
    server_ = std::move(srv);
    prop::Config cfg;
    cfg.Addr = "127.0.0.1:" + std::to_string(server_->Port());
    cfg.RequestTimeout = 20;  // far beyond a loopback round trip on a loaded machine
    auto [client, cerr] = prop::Client::NewClient(cfg);
    ASSERT_TRUE(client) << cerr.Text();
    client_ = client;

    redis::Options o;
    o.addr = testing::RedisAddr().Text();
    redis_ = redis::Client::New(o);
    ASSERT_FALSE(redis_->Ping(Deadline::After(5s))) << "award Redis not reachable";

    Deps deps = DepsOn(client_, redis_);
    deps.insertSLS = [this](const std::string&, const std::map<std::string, std::string>&) {
      ++sls_;
      return errs::Error{};
    };
    awarder_ = std::make_unique<Awarder>(std::move(deps));
    static std::atomic<int> n{0};
    player_ = std::to_string(800000000 + (getpid() % 100000) * 100 + n++);
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  ResponseCommon Claim(const std::string& func, const std::string& custom = {}) {
    RequestAward r;
    r.OpenID = player_;
    r.MchID = "it-aw";
    r.Func = func;
    r.ShareType = "share";
    r.Custom = custom;
    return OnShard(*awarder_, r);
  }
  uint32_t User() const { return static_cast<uint32_t>(std::stoul(player_)); }

  std::unique_ptr<propsrv::Server> server_;
  std::shared_ptr<prop::Client> client_;
  std::shared_ptr<redis::Client> redis_;
  std::unique_ptr<Awarder> awarder_;
  std::string player_;
  std::atomic<int> sls_{0};
};

TEST_F(GrantTest, RefusedMoneyTreeGrantKeepsTheAmountUntilTheServerAccepts) {
  const std::string key = "money_tree_share_money";
  ASSERT_TRUE(redis_->HSet(Deadline::After(5s), key, {{player_, "2000"}}));
  server_->SetFailCode(3);  // "invalid session"
  for (int i = 0; i < 2; ++i) {
    auto resp = Claim("moneytree");
    EXPECT_EQ(resp.Code, 5000005);
    EXPECT_EQ(resp.Msg, "opdata fail");
    EXPECT_EQ(PropText(resp), "null");
    EXPECT_EQ(redis_->HGet(Deadline::After(5s), key, player_).value_or(""), "2000");
  }
  EXPECT_EQ(server_->Balance(User(), 15), 0);

  server_->SetFailCode(0);
  auto resp = Claim("moneytree");
  EXPECT_EQ(resp.Code, 0);
  EXPECT_EQ(PropText(resp), R"({"15":2000})");
  EXPECT_EQ(Claim("moneytree").Code, 5000004);
  EXPECT_EQ(server_->Balance(User(), 15), 2000) << "granted exactly once";
}

TEST_F(GrantTest, RefusedStageDoubleAndShakeKeepTheirClaims) {
  const std::string stageKey = "sj_stage_double_" + player_;
  ASSERT_FALSE(redis_->Set(Deadline::After(5s), stageKey, "700"));
  const std::string date = "it-grant-" + player_;
  const std::string dayKey = "shake_award_" + date;
  ASSERT_TRUE(redis_->HSet(Deadline::After(5s), dayKey, {{player_, R"({"1":[5,3,0,7,8]})"}}));
  const std::string shake = "ver=2&shake_index=1&date=" + date;

  server_->SetFailCode(1);
  EXPECT_EQ(Claim("sj_stage_double").Code, 5000005);
  EXPECT_EQ(Claim("shake_in_game", shake).Code, 5000005);
  EXPECT_EQ(redis_->Get(Deadline::After(5s), stageKey).value_or(""), "700");
  EXPECT_EQ(redis_->HGet(Deadline::After(5s), dayKey, player_).value_or(""), R"({"1":[5,3,0,7,8]})");
  EXPECT_EQ(sls_, 0) << "no statistics for a claim that did not happen";

  server_->SetFailCode(0);
  EXPECT_EQ(PropText(Claim("sj_stage_double")), R"({"15":700})");
  EXPECT_EQ(PropText(Claim("shake_in_game", shake)), R"({"411":3})");
  EXPECT_EQ(Claim("sj_stage_double").Code, 5000004);
  EXPECT_EQ(PropText(Claim("shake_in_game", shake)), "null");
  EXPECT_EQ(server_->Balance(User(), 15), 700);
  EXPECT_EQ(server_->Balance(User(), 411), 3);
  EXPECT_EQ(sls_, 1);
  (void)redis_->Del(Deadline::After(5s), dayKey);
  (void)redis_->Del(Deadline::After(5s), "shake_time_" + date);
}

TEST_F(GrantTest, UnreachableServerFailsEveryGrantingRule) {
  server_->Stop();  // the client now answers "client has closed" while it tries to reconnect
  const std::string key = "money_tree_share_money";
  ASSERT_TRUE(redis_->HSet(Deadline::After(5s), key, {{player_, "50"}}));
  for (auto [func, custom] : std::initializer_list<std::pair<const char*, const char*>>{
           {"moneytree", ""}, {"lack_money", ""}, {"lack_money_again", "give=3000"},
           {"fail_give_money", "room_type=0&give=10"}, {"win_give_money", "room_type=0&give=10"}}) {
    auto resp = Claim(func, custom);
    EXPECT_EQ(resp.Code, 5000005) << func;
    EXPECT_EQ(PropText(resp), "null") << func;
  }
  EXPECT_EQ(redis_->HGet(Deadline::After(5s), key, player_).value_or(""), "50");
  (void)redis_->HDel(Deadline::After(5s), key, player_);
}

// The server's answer comes after the client's time-out: it applied the grant all the same. The
// claim is consumed, so the player's retry finds nothing rather than being granted again.
TEST_F(GrantTest, LateAnswerConsumesTheClaim) {
  prop::Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(server_->Port());
  cfg.RequestTimeout = 1;
  auto [hasty, err] = prop::Client::NewClient(cfg);
  ASSERT_TRUE(hasty) << err.Text();
  Awarder awarder(DepsOn(hasty, redis_));
  auto claim = [&](const std::string& func) {
    RequestAward r;
    r.OpenID = player_;
    r.MchID = "it-aw";
    r.Func = func;
    r.ShareType = "share";
    return OnShard(awarder, r);
  };
  const std::string key = "money_tree_share_money";
  const std::string stageKey = "gd_stage_double_" + player_;
  ASSERT_TRUE(redis_->HSet(Deadline::After(5s), key, {{player_, "2000"}}));
  ASSERT_FALSE(redis_->Set(Deadline::After(5s), stageKey, "300"));

  server_->SetReplyDelay(2500);
  EXPECT_EQ(claim("moneytree").Code, 5000005);
  EXPECT_EQ(claim("gd_stage_double").Code, 5000005);
  ASSERT_TRUE(share::testing::Eventually([&] { return server_->Balance(User(), 15) == 2300; }));
  server_->SetReplyDelay(0);
  EXPECT_EQ(claim("moneytree").Code, 5000004);
  EXPECT_EQ(claim("gd_stage_double").Code, 5000004);
  EXPECT_EQ(server_->Balance(User(), 15), 2300) << "granted exactly once";
  hasty->Close();
  (void)redis_->HDel(Deadline::After(5s), key, player_);
  (void)redis_->Del(Deadline::After(5s), stageKey);
}

}  // namespace
}  // namespace share::award
