// The platform calls against pallax and relation found through Nacos: what arrives, the relation
// switch, and the bound on pending sends when the platform service stops reading.
#include "platform/platform.h"

#include "norvane/client.h"
#include "stack.h"

namespace share::outbound_testing {
namespace {

std::shared_ptr<norvane::Client> ClientOver(std::shared_ptr<norvane::Registry> reg) {
  return std::make_shared<norvane::Client>(norvane::NewOptions({norvane::WithRegistry(std::move(reg))}));
}

class PlatformTest : public ::testing::Test {
 protected:
  NacosLite nacos_;
  LogFile log_;
};

TEST_F(PlatformTest, CallsArriveAtPallaxAndRelation) {
  StandIn pallax("pallax", nacos_, "p1", TempPath("pallax") + ".jsonl");
  StandIn relation("relation", nacos_, "p1", TempPath("relation") + ".jsonl");
  platform::Calls calls(ClientOver(nacos_.Registry("p1")), {.relation_app_id = "wx-app-9"});

  calls.InsertSLS("share", {{"action", "getdata"}, {"openid", "o1"}});
  calls.UpdatePromotionData("4294967297", {{"share", "1"}});  // 2^32 + 1: low 32 bits are 1
  calls.UpdatePromotionData("not-a-number", {{"ad", "1"}});
  calls.AddUserRelation(100, 200, "register_wechat_card");

  ASSERT_TRUE(Eventually([&] { return pallax.Calls().size() == 3 && relation.Calls().size() == 1; }))
      << pallax.Calls().size() << " " << relation.Calls().size();
  std::map<std::string, std::vector<boost::json::object>> by;
  for (auto& c : pallax.Calls()) by[std::string(c["method"].as_string())].push_back(c["arg"].as_object());
  ASSERT_EQ(by["InsertSLS"].size(), 1u);
  EXPECT_EQ(by["InsertSLS"][0]["table"], "share");
  EXPECT_EQ(by["InsertSLS"][0]["Data"].as_object().at("action"), "getdata");
  ASSERT_EQ(by["UpdatePromotionData"].size(), 2u);
  std::set<int64_t> users;
  for (auto& a : by["UpdatePromotionData"]) users.insert(a["UserID"].to_number<int64_t>());
  EXPECT_EQ(users, (std::set<int64_t>{0, 1}));

  // The relation service is tried first, with the configured app id as call metadata.
  auto friend_call = relation.Calls().at(0);
  EXPECT_EQ(friend_call["method"], "AddFriend");
  EXPECT_EQ(friend_call["meta"].as_object().at("appid"), "wx-app-9");
  EXPECT_EQ(friend_call["arg"].as_object().at("uid"), "100");  // uint64 in protobuf JSON is text
  EXPECT_EQ(friend_call["arg"].as_object().at("friend_ids").as_array().at(0), "200");
  EXPECT_EQ(friend_call["arg"].as_object().at("event"), 9);
  EXPECT_EQ(calls.RelationSwitch(), 0);
  EXPECT_EQ(calls.Dropped(), 0u);
}

TEST_F(PlatformTest, RelationFallsBackToPallaxAndRemembersIt) {
  StandIn pallax("pallax", nacos_, "p2", TempPath("pallax") + ".jsonl");
  // No relation service registered: AddFriend cannot be sent.
  platform::Calls calls(ClientOver(nacos_.Registry("p2")), {.relation_service = "rel"});
  EXPECT_EQ(calls.AddFriendMethod(), "rel.AddFriend");
  calls.AddUserRelation(7, 8, "wechat_card_click");
  ASSERT_TRUE(Eventually([&] { return pallax.Calls().size() == 1; }));
  auto arg = pallax.Calls().at(0)["arg"].as_object();
  EXPECT_EQ(pallax.Calls().at(0)["method"], "AddUserRelation");
  EXPECT_EQ(arg["UserID"], 7);
  EXPECT_EQ(arg["FriendID"], 8);
  EXPECT_EQ(arg["Event"], "wechat_card_click");
  EXPECT_EQ(calls.RelationSwitch(), 1);
  ASSERT_EQ(log_.Lines("call rel.AddFriend failed").size(), 1u);

  // Later relations go to the platform service first: no second AddFriend failure.
  calls.AddUserRelation(9, 8, "wechat_card_click");
  ASSERT_TRUE(Eventually([&] { return pallax.Calls().size() == 2; }));
  EXPECT_EQ(log_.Lines("call rel.AddFriend failed").size(), 1u);

  // Both ways down: two error lines, and the switch is back where it started.
  pallax.Stop();
  ASSERT_TRUE(Eventually([&] {
    calls.AddUserRelation(1, 2, "x");
    return !log_.Lines("call pallax.AddUserRelation failed").empty();
  }));
  EXPECT_TRUE(Eventually([&] { return log_.Lines("call rel.AddFriend failed").size() >= 2; }));
}

TEST_F(PlatformTest, SendFailuresAreLoggedNotReturned) {
  platform::Calls calls(ClientOver(nacos_.Registry("p3")), {});  // nothing registered
  calls.InsertSLS("share", {{"k", "v"}});
  calls.UpdatePromotionData("12", {{"k", "v"}});
  ASSERT_TRUE(Eventually([&] { return !log_.Lines("上报统计失败").empty(); }));
  auto sls = log_.Lines("call pallax.InsertSLS failed");
  ASSERT_EQ(sls.size(), 1u);
  EXPECT_EQ(sls[0]["lv"], "error");
  EXPECT_NE(std::string(sls[0]["error"].as_string()).find("service list is empty"), std::string::npos);
  auto promo = log_.Lines("上报统计失败").at(0);
  EXPECT_EQ(promo["reply code"], 0);
  EXPECT_EQ(promo["replay msg"], "");
}

// A platform service that accepts connections and never reads: sending fills the socket and the
// connection's queue, and then the sends wait. Callers must not: each hand-over returns at
// once, what does not fit is dropped and counted, and memory stays bounded.
TEST_F(PlatformTest, AHungServiceNeverBlocksCallersAndDropsAreCounted) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    std::vector<int> held;  // accepted and never read
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) held.push_back(::accept(fd, nullptr, nullptr));
    }
    for (int c : held) ::close(c);
  });
  // Registered in Nacos like the real one.
  auto announcer = nacos_.Registry("p4");
  ASSERT_FALSE(announcer->Register({.Key = "pallax@127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                                    .Name = "pallax",
                                    .Addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port))}));
  auto reg = nacos_.Registry("p4");
  ASSERT_TRUE(Eventually([&] { return !reg->GetServices("pallax")->empty(); }));

  {
    platform::Calls calls(ClientOver(reg), {.queue_capacity = 64});
    const std::string big(4096, 'x');  // a few thousand of these fill any socket buffer
    auto slowest = std::chrono::steady_clock::duration::zero();
    const auto start = std::chrono::steady_clock::now();
    // Until the sender is stuck for good: from then on every hand-over is a drop.
    for (int i = 0; i < 200000 && calls.Dropped() < 20000; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      calls.InsertSLS("share", {{"i", std::to_string(i)}, {"pad", big}});
      slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    const auto total = std::chrono::steady_clock::now() - start;
    EXPECT_GE(calls.Dropped(), 20000u);
    EXPECT_LE(calls.Pending(), 64u);
    // Enqueueing is microseconds; a blocked caller would wait forever.
    EXPECT_LT(slowest, 2s);
    EXPECT_LT(total, 30s);
    EXPECT_FALSE(log_.Lines("platform call dropped").empty());
  }  // the sends are stuck on the hung socket until the client goes; the destructor must not hang
  done = true;
  acceptor.join();
  ::close(fd);
}

}  // namespace
}  // namespace share::outbound_testing
