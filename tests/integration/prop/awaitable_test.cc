// The awaitable prop call, made by coroutines on the shards against the prop server stand-in
// over real sockets: answers reach the coroutine that asked, on its own shard; a wait holds no
// thread, so the shard goes on serving while a late answer is awaited; the outcome classes are
// the blocking call's; and the blocking call is refused on a shard.
//
// Coroutines here are plain functions taking their arguments by value: g++ 12 destroys the
// captures of a capturing lambda coroutine twice.
#include "prop/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "eventually.h"
#include "propsrv/server.h"
#include "shards/runtime.h"

namespace prop {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using share::testing::Eventually;

int ShardIndex() {
  shards::Shard* s = shards::Current();
  return s ? static_cast<int>(s->Index()) : -1;
}

// One grant made from a coroutine: its result, the shard it asked on and the one it resumed on,
// and how long it waited.
struct Grant {
  Result result;
  int asked_on = -1;
  int resumed_on = -1;
  Clock::duration took{};
};

asio::awaitable<Grant> GrantFrom(std::shared_ptr<Client> c, uint32_t user, int64_t amount) {
  Grant g;
  g.asked_on = ShardIndex();
  Props props{{15, amount}};
  std::vector<std::string> ext{"tag", "share"};
  const auto start = Clock::now();
  g.result = co_await c->ActionAsync("share", user, props, 0, ext);
  g.took = Clock::now() - start;
  g.resumed_on = ShardIndex();
  co_return g;
}

std::future<Grant> Spawn(shards::Shard& shard, std::shared_ptr<Client> c, uint32_t user, int64_t amount = 1) {
  return asio::co_spawn(shard.Io(), GrantFrom(std::move(c), user, amount), asio::use_future);
}

// Ticks every 10 ms on its shard until told to stop: a shard that blocked stops ticking.
asio::awaitable<void> Tick(std::atomic<int>* ticks, std::atomic<bool>* stop) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!stop->load()) {
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
    ++*ticks;
  }
}

struct PropAwaitable : ::testing::Test {
  void SetUp() override {
    auto [s, err] = propsrv::Server::Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    server = std::move(s);
  }
  void TearDown() override {
    if (client) client->Close();
  }
  std::shared_ptr<Client> Connect(Config cfg = {}) {
    cfg.Addr = "127.0.0.1:" + std::to_string(server->Port());
    auto [c, err] = Client::NewClient(cfg, rt);
    EXPECT_FALSE(err) << err.Text();
    client = c;
    return c;
  }
  // First, so that it is destroyed last: the client's connection lives on it.
  shards::Runtime rt{2, 1};
  std::unique_ptr<propsrv::Server> server;
  std::shared_ptr<Client> client;
};

// Two hundred coroutines on two shards, each granting its own amount to its own user, all in
// flight together (the server answers each after 200 ms): every one gets the answer to its own
// operation, resumes on the shard it asked on, and none waited for another's answer.
TEST_F(PropAwaitable, ManyCoroutinesOnTwoShardsEachGetTheirOwnAnswer) {
  Config cfg;
  cfg.RequestTimeout = 20;  // far beyond the answers' delay on a loaded machine
  auto c = Connect(cfg);
  server->SetReplyDelay(200);
  constexpr uint32_t kGrants = 200;
  const auto start = Clock::now();
  std::vector<std::future<Grant>> grants;
  for (uint32_t i = 0; i < kGrants; ++i) grants.push_back(Spawn(rt.At(i), c, 5000 + i, 1 + i));
  for (uint32_t i = 0; i < kGrants; ++i) {
    SCOPED_TRACE(i);
    Grant g = grants[i].get();
    ASSERT_TRUE(g.result.IsOK()) << g.result.Err.Text();
    EXPECT_EQ(g.result.Delivered, Delivery::Answered);
    EXPECT_EQ(g.result.Data, (Props{{15, 1 + i}})) << "another operation's answer";
    EXPECT_EQ(g.asked_on, static_cast<int>(i % 2));
    EXPECT_EQ(g.resumed_on, g.asked_on);
    EXPECT_EQ(server->Balance(5000 + i, 15), 1 + i);
  }
  // One after another they would take 40 s.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(server->Operations(), kGrants);
}

// An answer that comes after the time-out: the coroutine learns at its deadline that the
// operation may have been applied, and meanwhile the shard it waits on (the one that owns the
// connection, too) goes on running its other work. The late answer is dropped, not taken for the
// next operation's.
TEST_F(PropAwaitable, LateAnswerIsUnknownByTheDeadlineWhileTheShardKeepsTicking) {
  Config cfg;
  cfg.RequestTimeout = 1;
  auto c = Connect(cfg);
  server->SetReplyDelay(3000);
  shards::Shard& home = c->Home();
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false};
  auto ticker = asio::co_spawn(home.Io(), Tick(&ticks, &stop), asio::use_future);
  Grant g = Spawn(home, c, 77, 5).get();
  const int ticked = ticks.load();
  stop = true;
  ticker.get();

  EXPECT_EQ(g.result.Code, -1);
  EXPECT_EQ(g.result.Err.Text(), "request timeout");
  EXPECT_EQ(g.result.Delivered, Delivery::Unknown) << "sent, and the server may apply it";
  EXPECT_GE(g.took, 1s);
  EXPECT_LT(g.took, 2500ms) << "waited past its deadline";
  EXPECT_GE(ticked, 20) << "the shard stopped while the request waited";

  server->SetReplyDelay(0);
  ASSERT_TRUE(Eventually([&] { return server->Balance(77, 15) == 5; }));
  Grant next = Spawn(home, c, 77, 1).get();
  ASSERT_TRUE(next.result.IsOK()) << next.result.Err.Text();
  EXPECT_EQ(next.result.Data, (Props{{15, 6}}));
}

// The life of a connection as coroutines see it. A server that cannot be dialled: calls fail at
// once, as never sent, while the client dials in the background. Once it is up, calls go
// through. A call in flight when the line drops fails at once, as possibly applied. While the
// client redials, calls fail at once again, as never sent.
TEST_F(PropAwaitable, WhileTheServerIsDownCallsFailAtOnceAndSayWhetherTheyLeft) {
  const uint16_t port = server->Port();
  server.reset();
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(port);
  cfg.RequestTimeout = 20;
  cfg.RetryConnInterval = 1;
  client = Client::New(cfg, rt);
  ASSERT_TRUE(client->Connect());
  auto c = client;

  Grant never = Spawn(rt.At(1), c, 3).get();
  EXPECT_EQ(never.result.Err.Text(), "client has closed");
  EXPECT_EQ(never.result.Delivered, Delivery::NotSent);
  EXPECT_LT(never.took, 1s);

  auto [s, err] = propsrv::Server::Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(err) << err.Text();
  server = std::move(s);
  ASSERT_TRUE(Eventually([&] { return !c->IsClosed(); }, 30s));
  Grant up = Spawn(rt.At(1), c, 3, 2).get();
  ASSERT_TRUE(up.result.IsOK()) << up.result.Err.Text();
  EXPECT_EQ(server->Balance(3, 15), 2);

  server->SetSilent(true);
  auto inflight = Spawn(rt.At(0), c, 3);
  ASSERT_TRUE(Eventually([&] { return server->Operations() == 2; }));
  server.reset();
  Grant lost = inflight.get();
  EXPECT_EQ(lost.result.Err.Text(), "client has closed");
  EXPECT_EQ(lost.result.Delivered, Delivery::Unknown) << "the server had it";
  EXPECT_LT(lost.took, 10s) << "waited for the time-out rather than the line";

  ASSERT_TRUE(Eventually([&] { return c->IsClosed(); }));
  Grant down = Spawn(rt.At(1), c, 3).get();
  EXPECT_EQ(down.result.Err.Text(), "client has closed");
  EXPECT_EQ(down.result.Delivered, Delivery::NotSent);
  EXPECT_LT(down.took, 1s);
}

asio::awaitable<int> BlockingCallOnAShard(std::shared_ptr<Client> c) {
  (void)c->Action("share", 1, {{15, 1}}, 0, {});
  co_return 0;
}

// Waiting for an answer with the shard's thread would stop every connection of the shard (and
// on the connection's own shard, the answer itself): the test build stops the process there.
TEST(PropAwaitableDeathTest, TheBlockingCallAbortsOnAShard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        shards::Runtime rt(1, 1);
        Config cfg;
        cfg.Addr = "127.0.0.1:1";
        auto c = Client::New(cfg, rt);
        asio::co_spawn(rt.At(0).Io(), BlockingCallOnAShard(c), asio::use_future).get();
      },
      "blocking call on shard 0: prop::Client::Action at .*client.cc");
}

}  // namespace
}  // namespace prop
