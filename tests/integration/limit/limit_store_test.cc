// The limit store against a real MariaDB: lazy loads, the merchant without a row, bad JSON,
// change events, and the coroutine form on the process's shards. Merchant ids start with "it-lim-", each test has its own, and a test removes
// the rows it wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "eventually.h"
#include "limit/limit.h"
#include "on_shards.h"
#include "storage/db/db.h"
#include "test_env.h"
#include "test_pool.h"

namespace share::limit {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using share::testing::Answered;
using share::testing::Eventually;
using share::testing::OnShard;
using share::testing::ShardsServe;
using share::testing::SpawnOnShards;
using share::testing::StartOnShard;

std::shared_ptr<db::Pool> OpenPool() { return share::testing::OpenTestPool(); }

class LimitStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = OpenPool(); }
  void TearDown() override {
    for (const auto& mch : mine_) Drop(mch);
  }
  void Put(const std::string& mch, const std::string& conf) {
    mine_.insert(mch);
    ASSERT_TRUE(pool_->Exec(Deadline::After(5s),
                            "INSERT INTO `limit`(`mch_id`,`conf`) VALUES(?,?) ON DUPLICATE KEY UPDATE `conf`=VALUES(`conf`)",
                            {mch, conf}));
  }
  void Drop(const std::string& mch) {
    ASSERT_TRUE(pool_->Exec(Deadline::After(5s), "DELETE FROM `limit` WHERE `mch_id`=?", {mch}));
  }
  std::shared_ptr<db::Pool> pool_;
  std::set<std::string> mine_;  // merchants whose rows this test wrote; the tests run in parallel
};

TEST_F(LimitStoreTest, LoadsOnceAndServesTheCachedSnapshot) {
  Put("it-lim-a", R"({"daily_ad":7,"level_fission":{"1":{"min":0,"max":5},"2":{"min":6,"max":10}}})");
  Store store(pool_);
  EXPECT_FALSE(store.Inited("it-lim-a"));
  auto first = store.GetLimit("it-lim-a");
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ((*first)->DailyAD, 7);
  EXPECT_EQ((*first)->Level(11), 3);
  EXPECT_TRUE(store.Inited("it-lim-a"));

  // The row changes and then disappears: the cache keeps answering with what it loaded, so no
  // further query ran.
  Put("it-lim-a", R"({"daily_ad":99})");
  Drop("it-lim-a");
  auto again = store.GetLimit("it-lim-a");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), first->get());  // the very same snapshot
}

TEST_F(LimitStoreTest, MerchantWithoutRowIsQueriedOnce) {
  Store store(pool_);
  auto r = store.GetLimit("it-lim-none");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), errLimitNotFound);
  // A row that shows up later is not seen: the failed load is not retried...
  Put("it-lim-none", R"({"daily_ad":1})");
  for (int i = 0; i < 3; ++i) {
    auto again = store.GetLimit("it-lim-none");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), errLimitNotFound);
  }
  // ...until a change event installs a record (or InitWithMch is asked for explicitly).
  auto lim = std::make_shared<Limit>();
  lim->DailyAD = 3;
  store.UpdateLimitCache("it-lim-none", lim);
  EXPECT_EQ(store.GetLimit("it-lim-none").value()->DailyAD, 3);
  ASSERT_FALSE(store.InitWithMch("it-lim-none"));
  EXPECT_EQ(store.GetLimit("it-lim-none").value()->DailyAD, 1);
}

TEST_F(LimitStoreTest, BadJSONLeavesTheMerchantWithoutRecord) {
  Put("it-lim-bad", R"({"daily_ad":"seven"})");
  Store store(pool_);
  auto err = store.InitWithMch("it-lim-bad");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field Limit.daily_ad of type int32");
  EXPECT_EQ(store.GetLimit("it-lim-bad").error(), errLimitNotFound);

  // A record that was cached goes too when the reloaded row does not decode.
  Put("it-lim-bad2", R"({"daily_ad":2})");
  ASSERT_TRUE(store.GetLimit("it-lim-bad2").has_value());
  Put("it-lim-bad2", "{not json");
  EXPECT_TRUE(store.InitWithMch("it-lim-bad2"));
  EXPECT_EQ(store.GetLimit("it-lim-bad2").error(), errLimitNotFound);
}

TEST_F(LimitStoreTest, DatabaseErrorKeepsTheCachedRecord) {
  Put("it-lim-keep", R"({"daily_ad":4})");
  auto own = OpenPool();
  Store store(own);
  ASSERT_EQ(store.GetLimit("it-lim-keep").value()->DailyAD, 4);
  own->Close();  // every later query fails
  EXPECT_TRUE(store.InitWithMch("it-lim-keep"));
  EXPECT_EQ(store.GetLimit("it-lim-keep").value()->DailyAD, 4);
  // A merchant first asked for while the database fails is not found, and not remembered as
  // tried: the failure said nothing about it.
  EXPECT_EQ(store.GetLimit("it-lim-other").error(), errLimitNotFound);
  EXPECT_FALSE(store.Inited("it-lim-other"));
}

// A first load that times out (the database stalled for a moment) is not remembered: the
// requests that waited for it are told "not found", the next request after the stall loads the
// merchant's record.
TEST_F(LimitStoreTest, ADatabaseBlipIsRetriedByTheNextRequest) {
  Put("it-lim-blip", R"({"daily_ad":6})");
  auto gated = share::testing::OpenTestPool(1, 1);
  Store store(gated, StoreOptions{.query_timeout = 1s});
  {
    share::testing::PoolGate gate(gated, "it-lim-blip");  // no connection for the store's query
    constexpr int kThreads = 4;
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto lim = store.GetLimit("it-lim-blip");
        got[i] = lim ? std::to_string((*lim)->DailyAD) : lim.error().Text();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, std::vector<std::string>(kThreads, errLimitNotFound.Text()));
    EXPECT_FALSE(store.Inited("it-lim-blip"));
  }
  auto lim = store.GetLimit("it-lim-blip");
  ASSERT_TRUE(lim.has_value()) << lim.error().Text();
  EXPECT_EQ((*lim)->DailyAD, 6);
  EXPECT_TRUE(store.Inited("it-lim-blip"));
}

TEST_F(LimitStoreTest, RequestsDuringTheFirstLoadWaitForIt) {
  Put("it-lim-cold", R"({"daily_ad":7})");
  auto gated = share::testing::OpenTestPool(1, 1);
  Store store(gated, StoreOptions{.query_timeout = 60s});
  share::testing::PoolGate gate(gated, "it-lim-cold");  // the first load's query waits here

  constexpr int kThreads = 16;
  std::atomic<int> asking{0};
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      asking.fetch_add(1);
      auto lim = store.GetLimit("it-lim-cold");
      got[i] = lim ? std::to_string((*lim)->DailyAD) : lim.error().Text();
    });
  }
  // Every thread is asking (all but one of them while the load is held up), then the database
  // answers.
  while (asking.load() < kThreads) std::this_thread::yield();
  gate.Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, std::vector<std::string>(kThreads, "7"));
}

// ---- The coroutine form, on the shards ----

// An answer as the tests compare it: the daily cap, or the error's text.
std::string Text(const errs::Result<std::shared_ptr<const Limit>>& lim) {
  return lim ? std::to_string((*lim)->DailyAD) : lim.error().Text();
}

asio::awaitable<std::string> AskAsync(Store& store, std::string mch) {
  auto lim = co_await store.GetLimitAsync(std::move(mch));
  co_return Text(lim);
}

// On a shard the coroutine form answers what the blocking form answers, cold and from memory,
// after the same number of queries. An answer from memory that blocked would abort the test.
TEST_F(LimitStoreTest, CoroutineFormAnswersAsTheBlockingForm) {
  Put("it-lim-co", R"({"daily_ad":7})");
  Put("it-lim-co-bad", R"({"daily_ad":"seven"})");
  auto closed = OpenPool();
  closed->Close();
  struct Case {
    const char* name;
    std::shared_ptr<db::Pool> pool;
    std::string mch;
    std::string want;
    bool tried;  // remembered, so that the second round answers from memory
  };
  const Case cases[] = {
      {"row", pool_, "it-lim-co", "7", true},
      {"no row", pool_, "it-lim-co-none", errLimitNotFound.Text(), true},
      {"bad json", pool_, "it-lim-co-bad", errLimitNotFound.Text(), true},
      {"database error", closed, "it-lim-co", errLimitNotFound.Text(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store blocking(c.pool), coro(c.pool);
    for (unsigned round = 0; round < 2; ++round) {  // the cold load, then the answer from memory
      EXPECT_EQ(Text(blocking.GetLimit(c.mch)), c.want);
      EXPECT_EQ(OnShard(round, AskAsync(coro, c.mch)), c.want);
      EXPECT_EQ(coro.Loads(), blocking.Loads());
      EXPECT_EQ(coro.Inited(c.mch), c.tried);
    }
  }

  // One cache for both forms: what either loaded is the very same snapshot for the other.
  Store mixed(pool_);
  auto viaCoroutine = OnShard(0, mixed.GetLimitAsync("it-lim-co"));
  ASSERT_TRUE(viaCoroutine.has_value()) << viaCoroutine.error().Text();
  EXPECT_EQ(mixed.GetLimit("it-lim-co").value().get(), viaCoroutine->get());
  EXPECT_EQ(mixed.GetLimit("it-lim-co-bad").error(), errLimitNotFound);
  EXPECT_EQ(OnShard(1, AskAsync(mixed, "it-lim-co-bad")), errLimitNotFound.Text());
  // A record a change event dropped is not loaded again: "not found" from memory.
  mixed.UpdateLimitCache("it-lim-co", nullptr);
  EXPECT_EQ(OnShard(0, AskAsync(mixed, "it-lim-co")), errLimitNotFound.Text());
  EXPECT_EQ(mixed.Loads(), 2u);
}

// Coroutines on every shard asking for a merchant whose first load is held up at the database
// share that one load; meanwhile the shards serve on and another merchant's load finds a
// blocking thread (the waiters hold none, neither a shard's nor the blocking pool's).
TEST_F(LimitStoreTest, ColdLoadAwaitedOnTheShardsIsOneLoadAndBlocksNoThread) {
  Put("it-lim-burst", R"({"daily_ad":7})");
  Put("it-lim-beside", R"({"daily_ad":5})");
  auto gated = share::testing::OpenTestPool(1, 1);
  Store store(gated, StoreOptions{.query_timeout = 60s});
  Store beside(pool_);
  std::vector<std::future<std::string>> answers;
  std::future<std::string> other;
  {
    share::testing::PoolGate gate(gated, "it-lim-burst");  // the load's query waits here
    answers = SpawnOnShards(32, [&](unsigned) { return AskAsync(store, "it-lim-burst"); });
    EXPECT_TRUE(Eventually([&] { return store.Loads() == 1; }));
    EXPECT_TRUE(ShardsServe());
    other = StartOnShard(1, AskAsync(beside, "it-lim-beside"));
    EXPECT_TRUE(other.wait_for(20s) == std::future_status::ready) << "no blocking thread for another merchant";
    EXPECT_EQ(Answered(answers), 0u);  // all of them wait for the held load
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), "7");
  EXPECT_EQ(other.get(), "5");
  EXPECT_EQ(store.Loads(), 1u);
}

asio::awaitable<std::string> AskAsyncBy(Store& store, std::string mch, Deadline deadline) {
  auto lim = co_await store.GetLimitAsync(std::move(mch), deadline);
  co_return Text(lim);
}

// A request waits for a cold load at most until its deadline, not for the store's own query
// time-out (60 s here): one that waits for another request's load gives up at its deadline
// while that load goes on and serves its leader; one that leads the load queries under its
// deadline, and the merchant stays untried for the next request.
TEST_F(LimitStoreTest, AColdLoadIsWaitedForAtMostUntilTheRequestsDeadline) {
  Put("it-lim-dl", R"({"daily_ad":7})");
  Put("it-lim-dl-lead", R"({"daily_ad":5})");
  auto gated = share::testing::OpenTestPool(1, 1);
  Store store(gated, StoreOptions{.query_timeout = 60s});
  {
    share::testing::PoolGate gate(gated, "it-lim-dl");  // no connection for the store's queries
    auto patient = StartOnShard(0, AskAsync(store, "it-lim-dl"));
    ASSERT_TRUE(Eventually([&] { return store.Loads() == 1; }));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OnShard(1, AskAsyncBy(store, "it-lim-dl", Deadline::After(200ms))), errLimitNotFound.Text());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(patient.wait_for(0s), std::future_status::timeout) << "the load goes on for its leader";

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(OnShard(1, AskAsyncBy(store, "it-lim-dl-lead", Deadline::After(200ms))), errLimitNotFound.Text());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(store.Inited("it-lim-dl-lead"));
    gate.Release();
    EXPECT_EQ(patient.get(), "7");
  }
  EXPECT_EQ(OnShard(0, AskAsyncBy(store, "it-lim-dl-lead", Deadline::After(20s))), "5");
}

}  // namespace
}  // namespace share::limit
