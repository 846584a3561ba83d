// The function-point store against a real MariaDB, by its blocking and its coroutine forms. Merchant ids start with "it-func-", each test
// has its own, and a test removes the rows it wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "eventually.h"
#include "funcpoint/funcpoint.h"
#include "on_shards.h"
#include "storage/db/db.h"
#include "test_env.h"
#include "test_pool.h"

namespace share::funcpoint {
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

class FuncStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { pool_ = OpenPool(); }
  void TearDown() override { Clean(); }
  // Removes the rows of the merchants this test wrote, and only those: the tests run in parallel.
  void Clean() {
    for (const auto& mch : mine_) {
      ASSERT_TRUE(pool_->Exec(Deadline::After(5s), "DELETE FROM func WHERE `mch_id`=?", {mch}));
    }
  }
  void Put(const std::string& mch, const std::string& tag, const std::string& conf) {
    mine_.insert(mch);
    ASSERT_TRUE(pool_->Exec(Deadline::After(5s), "INSERT INTO func(`mch_id`,`tag`,`conf`) VALUES(?,?,?)", {mch, tag, conf}));
  }
  std::shared_ptr<db::Pool> pool_;
  std::set<std::string> mine_;
};

TEST_F(FuncStoreTest, LoadsAMerchantOnceSkippingRowsThatDoNotDecode) {
  Put("it-func-a", "revive", R"({"tag":"revive","platform":3,"daily_limit":5,"daily_limit_vip":8})");
  Put("it-func-a", "double", R"({"tag":"double","platform":1,"used":2})");
  Put("it-func-a", "broken", R"({"tag":"broken","platform":"all"})");
  Put("it-func-a", "garbage", "not json at all");
  Store store(pool_);

  auto revive = store.GetFunc("it-func-a", "revive", 2);
  ASSERT_TRUE(revive.has_value()) << revive.error().Text();
  EXPECT_EQ((*revive)->Used, 1);  // absent "used"
  EXPECT_EQ((*revive)->DailyLimitVIP, 8);
  EXPECT_EQ(store.GetFunc("it-func-a", "double", 1).value()->Used, 2);
  EXPECT_EQ(store.GetFunc("it-func-a", "broken", 3).error(), ErrFuncNotFound);
  EXPECT_EQ(store.GetFunc("it-func-a", "garbage", 3).error(), ErrFuncNotFound);
  EXPECT_EQ(store.GetFunc("it-func-a", "nope", 3).error(), ErrFuncNotFound);

  // Rows removed and added after the load are not seen: one query per merchant.
  Clean();
  Put("it-func-a", "late", R"({"tag":"late","platform":1})");
  EXPECT_EQ(store.GetFunc("it-func-a", "revive", 1).value().get(), revive->get());
  EXPECT_EQ(store.GetFunc("it-func-a", "late", 1).error(), ErrFuncNotFound);
}

TEST_F(FuncStoreTest, PlatformWithoutCommonBitIsDisabled) {
  Put("it-func-p", "t", R"({"tag":"t","platform":2})");
  Store store(pool_);
  EXPECT_EQ(store.GetFunc("it-func-p", "t", 1).error(), ErrPlatformDisable);
  EXPECT_EQ(store.GetFunc("it-func-p", "t", 0).error(), ErrPlatformDisable);
  EXPECT_TRUE(store.GetFunc("it-func-p", "t", 3).has_value());
}

TEST_F(FuncStoreTest, AwardedFunctionsLeaveOutMiniGameAndHalfConfiguredPoints) {
  Put("it-func-w", "revive", R"({"platform":1,"daily_limit":5,"daily_limit_vip":8})");
  Put("it-func-w", "m-revive", R"({"platform":1,"daily_limit":5,"daily_limit_vip":8})");
  Put("it-func-w", "novip", R"({"platform":1,"daily_limit":5,"daily_limit_vip":0})");
  Put("it-func-w", "nolimit", R"({"platform":1,"daily_limit":0,"daily_limit_vip":3})");
  Put("it-func-w", "other", R"({"platform":2,"daily_limit":1,"daily_limit_vip":2})");
  Store store(pool_);
  auto items = store.GetIsWardFunc("it-func-w", 1);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(*items, (std::map<std::string, std::vector<int32_t>>{{"revive", {5, 8}}}));
  EXPECT_EQ(store.GetIsWardFunc("it-func-w", 2).value(),
            (std::map<std::string, std::vector<int32_t>>{{"other", {1, 2}}}));
  // A merchant without points is loaded and simply has none.
  EXPECT_TRUE(store.GetIsWardFunc("it-func-empty", 1).value().empty());
}

TEST_F(FuncStoreTest, ChangeEventsReplaceAndCountAsLoaded) {
  Put("it-func-e", "a", R"({"tag":"a","platform":1})");
  Put("it-func-e", "b", R"({"tag":"b","platform":1})");
  Store store(pool_);
  // An event for a merchant never loaded: the map then holds only what events brought.
  store.UpdateFunc("it-func-e", "c", std::make_shared<const FuncConf>(Decode(R"({"tag":"c","platform":1})").value()));
  EXPECT_TRUE(store.Loaded("it-func-e"));
  EXPECT_EQ(store.GetFunc("it-func-e", "c", 1).value()->Used, 1);
  EXPECT_EQ(store.GetFunc("it-func-e", "a", 1).error(), ErrFuncNotFound);

  Store loaded(pool_);
  auto old = loaded.GetFunc("it-func-e", "a", 1).value();
  loaded.UpdateFunc("it-func-e", "a", std::make_shared<const FuncConf>(Decode(R"({"platform":1,"used":3})").value()));
  EXPECT_EQ(loaded.GetFunc("it-func-e", "a", 1).value()->Used, 3);
  EXPECT_EQ(old->Used, 1);  // a holder of the old snapshot is unaffected
  loaded.DeleteFunc("it-func-e", "b");
  EXPECT_EQ(loaded.GetFunc("it-func-e", "b", 1).error(), ErrFuncNotFound);
}

// A database error says nothing about the merchant's points: it is not found now, and not
// remembered as loaded (with no points) afterwards.
TEST_F(FuncStoreTest, DatabaseErrorIsNotFoundAndLeavesTheMerchantUnloaded) {
  auto own = OpenPool();
  own->Close();
  Store store(own);
  EXPECT_EQ(store.GetFunc("it-func-x", "a", 1).error(), ErrFuncNotFound);
  EXPECT_FALSE(store.Loaded("it-func-x"));
  EXPECT_EQ(store.GetIsWardFunc("it-func-x", 1).error(), ErrFuncNotFound);
  EXPECT_FALSE(store.Loaded("it-func-x"));
  EXPECT_EQ(store.Merchants(), 0u);
}

// A first load that times out (the database stalled for a moment) is retried by the next
// request, by either way into a merchant; the requests that waited for it are told "not found".
TEST_F(FuncStoreTest, ADatabaseBlipIsRetriedByTheNextRequest) {
  Put("it-func-blip", "revive", R"({"tag":"revive","platform":1,"daily_limit":5,"daily_limit_vip":8})");
  for (bool awarded : {false, true}) {
    SCOPED_TRACE(awarded ? "GetIsWardFunc" : "GetFunc");
    auto ask = [&](Store& store) -> std::string {
      if (awarded) {
        auto items = store.GetIsWardFunc("it-func-blip", 1);
        return items ? std::to_string(items->size()) + " awarded" : items.error().Text();
      }
      auto conf = store.GetFunc("it-func-blip", "revive", 1);
      return conf ? "daily " + std::to_string((*conf)->DailyLimit) : conf.error().Text();
    };
    auto gated = share::testing::OpenTestPool(1, 1);
    Store store(gated, StoreOptions{.query_timeout = 1s});
    {
      share::testing::PoolGate gate(gated, "it-func-blip");  // no connection for the store's query
      constexpr int kThreads = 4;
      std::vector<std::string> got(kThreads);
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { got[i] = ask(store); });
      for (auto& t : threads) t.join();
      EXPECT_EQ(got, std::vector<std::string>(kThreads, ErrFuncNotFound.Text()));
      EXPECT_FALSE(store.Loaded("it-func-blip"));
    }
    EXPECT_EQ(ask(store), awarded ? "1 awarded" : "daily 5");
    EXPECT_TRUE(store.Loaded("it-func-blip"));
  }
}

// A change event for a merchant that was dropped for room reloads it first; when the database
// cannot be read at that moment, the merchant stays dropped instead of being left with the
// event's point alone, and its next request loads every point.
TEST_F(FuncStoreTest, AnEventForADroppedMerchantDuringABlipLeavesItToTheNextRequest) {
  Put("it-func-dblip", "a", R"({"tag":"a","platform":1})");
  Put("it-func-dblip", "b", R"({"tag":"b","platform":1,"used":2})");
  auto gated = share::testing::OpenTestPool(1, 1);
  Store store(gated, StoreOptions{.query_timeout = 1s, .max_merchants = 2});
  ASSERT_TRUE(store.GetFunc("it-func-dblip", "a", 1).has_value());
  for (int i = 0; i < 2; ++i) (void)store.GetFunc("it-func-dblip-other-" + std::to_string(i), "x", 1);
  ASSERT_FALSE(store.Loaded("it-func-dblip"));

  // The back office stores the new point, then publishes its event; the event arrives while the
  // database stalls.
  Put("it-func-dblip", "late", R"({"tag":"late","platform":1})");
  {
    share::testing::PoolGate gate(gated, "it-func-dblip");
    store.UpdateFunc("it-func-dblip", "late",
                     std::make_shared<const FuncConf>(Decode(R"({"tag":"late","platform":1})").value()));
    EXPECT_FALSE(store.Loaded("it-func-dblip"));
  }
  EXPECT_TRUE(store.GetFunc("it-func-dblip", "late", 1).has_value());
  auto b = store.GetFunc("it-func-dblip", "b", 1);
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_EQ((*b)->Used, 2);
  EXPECT_TRUE(store.GetFunc("it-func-dblip", "a", 1).has_value());
}

TEST_F(FuncStoreTest, MerchantsAreBoundedAndADroppedMerchantAnswersAsBefore) {
  Put("it-func-lru", "revive", R"({"tag":"revive","platform":1,"daily_limit":5,"daily_limit_vip":8})");
  Put("it-func-lru", "double", R"({"tag":"double","platform":1,"used":2})");
  Store store(pool_, StoreOptions{.max_merchants = 4});
  auto before = store.GetFunc("it-func-lru", "revive", 1);
  ASSERT_TRUE(before.has_value());
  // Merchant ids come from requests: any number of them keeps the map at its bound.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(store.GetFunc("it-func-lru-nobody-" + std::to_string(i), "revive", 1).error(), ErrFuncNotFound);
    ASSERT_LE(store.Merchants(), 4u);
  }
  EXPECT_EQ(store.Merchants(), 4u);
  EXPECT_FALSE(store.Loaded("it-func-lru"));

  // Dropped, it is loaded again on its next use and answers the same.
  auto after = store.GetFunc("it-func-lru", "revive", 1);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(**after, **before);
  EXPECT_EQ(store.GetIsWardFunc("it-func-lru", 1).value(), (std::map<std::string, std::vector<int32_t>>{{"revive", {5, 8}}}));

  // A change event for a merchant that was dropped edits its points instead of leaving it with
  // the event's point alone.
  for (int i = 0; i < 4; ++i) (void)store.GetFunc("it-func-lru-again-" + std::to_string(i), "x", 1);
  ASSERT_FALSE(store.Loaded("it-func-lru"));
  store.UpdateFunc("it-func-lru", "late", std::make_shared<const FuncConf>(Decode(R"({"tag":"late","platform":1})").value()));
  EXPECT_TRUE(store.GetFunc("it-func-lru", "late", 1).has_value());
  EXPECT_EQ(store.GetFunc("it-func-lru", "double", 1).value()->Used, 2);
  EXPECT_LE(store.Merchants(), 4u);
}

TEST_F(FuncStoreTest, RequestsDuringTheFirstLoadWaitForIt) {
  Put("it-func-cold", "revive", R"({"tag":"revive","platform":1,"daily_limit":5,"daily_limit_vip":8})");
  Put("it-func-cold", "double", R"({"tag":"double","platform":1,"used":2})");
  // Both ways into a cold merchant: a point by tag, and the awarded points.
  for (bool awarded : {false, true}) {
    SCOPED_TRACE(awarded ? "GetIsWardFunc" : "GetFunc");
    auto gated = share::testing::OpenTestPool(1, 1);
    Store store(gated, StoreOptions{.query_timeout = 60s});
    share::testing::PoolGate gate(gated, "it-func-cold");  // the first load's query waits here

    constexpr int kThreads = 16;
    std::atomic<int> asking{0};
    std::vector<std::string> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        asking.fetch_add(1);
        if (awarded) {
          auto items = store.GetIsWardFunc("it-func-cold", 1);
          got[i] = items ? std::to_string(items->size()) + " awarded" : items.error().Text();
        } else {
          auto conf = store.GetFunc("it-func-cold", i % 2 ? "revive" : "double", 1);
          got[i] = conf ? "used " + std::to_string((*conf)->Used) : conf.error().Text();
        }
      });
    }
    while (asking.load() < kThreads) std::this_thread::yield();
    gate.Release();
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(got[i], awarded ? "1 awarded" : (i % 2 ? "used 1" : "used 2")) << "thread " << i;
    }
  }
}

// ---- The coroutine forms, on the shards ----

// Answers as the tests compare them: the point's daily limits, the awarded points, or the error.
using Awarded = std::map<std::string, std::vector<int32_t>>;
std::string Text(const errs::Result<std::shared_ptr<const FuncConf>>& conf) {
  if (!conf) return conf.error().Text();
  return "daily " + std::to_string((*conf)->DailyLimit) + "/" + std::to_string((*conf)->DailyLimitVIP);
}
std::string Text(const errs::Result<Awarded>& items) {
  if (!items) return items.error().Text();
  std::string out = "awarded:";
  for (const auto& [tag, limits] : *items) {
    out += " " + tag;
    for (int32_t l : limits) out += "/" + std::to_string(l);
  }
  return out;
}

asio::awaitable<std::string> FuncAsync(Store& store, std::string mch, std::string tag, int32_t platform) {
  auto conf = co_await store.GetFuncAsync(std::move(mch), std::move(tag), platform);
  co_return Text(conf);
}
asio::awaitable<std::string> AwardedAsync(Store& store, std::string mch, int32_t platform) {
  auto items = co_await store.GetIsWardFuncAsync(std::move(mch), platform);
  co_return Text(items);
}

// On a shard both coroutine forms answer what the blocking forms answer, cold and from memory,
// after the same number of queries. An answer from memory that blocked would abort the test.
TEST_F(FuncStoreTest, CoroutineFormsAnswerAsTheBlockingForms) {
  Put("it-func-co", "revive", R"({"tag":"revive","platform":3,"daily_limit":5,"daily_limit_vip":8})");
  Put("it-func-co", "m-revive", R"({"tag":"m-revive","platform":1,"daily_limit":5,"daily_limit_vip":8})");
  auto closed = OpenPool();
  closed->Close();
  const std::string notFound = ErrFuncNotFound.Text();
  // Fills a store of two merchants with two others, so that it drops "it-func-co".
  auto dropIt = [](Store& s) {
    ASSERT_TRUE(s.GetFunc("it-func-co", "revive", 1).has_value());
    for (const char* other : {"it-func-co-x", "it-func-co-y"}) (void)s.GetFunc(other, "revive", 1);
    ASSERT_FALSE(s.Loaded("it-func-co"));
  };
  struct Case {
    const char* name;
    std::shared_ptr<db::Pool> pool;
    std::string mch, tag;
    int32_t platform;
    std::string want, wantAwarded;
    bool loaded;  // kept, so that the second round answers from memory
    std::function<void(Store&)> before;
  };
  const Case cases[] = {
      {"point", pool_, "it-func-co", "revive", 2, "daily 5/8", "awarded: revive/5/8", true, {}},
      {"mini-game point", pool_, "it-func-co", "m-revive", 1, "daily 5/8", "awarded: revive/5/8", true, {}},
      {"platform off", pool_, "it-func-co", "m-revive", 2, ErrPlatformDisable.Text(), "awarded: revive/5/8", true, {}},
      {"no such tag", pool_, "it-func-co", "nope", 1, notFound, "awarded: revive/5/8", true, {}},
      {"merchant without points", pool_, "it-func-co-none", "revive", 1, notFound, "awarded:", true, {}},
      {"dropped for room", pool_, "it-func-co", "revive", 1, "daily 5/8", "awarded: revive/5/8", true, dropIt},
      {"database error", closed, "it-func-co", "revive", 1, notFound, notFound, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store blocking(c.pool, StoreOptions{.max_merchants = 2}), coro(c.pool, StoreOptions{.max_merchants = 2});
    if (c.before) {
      c.before(blocking);
      c.before(coro);
    }
    for (unsigned round = 0; round < 2; ++round) {  // the cold load, then the answers from memory
      EXPECT_EQ(Text(blocking.GetFunc(c.mch, c.tag, c.platform)), c.want);
      EXPECT_EQ(Text(blocking.GetIsWardFunc(c.mch, c.platform)), c.wantAwarded);
      EXPECT_EQ(OnShard(round, FuncAsync(coro, c.mch, c.tag, c.platform)), c.want);
      EXPECT_EQ(OnShard(round + 1, AwardedAsync(coro, c.mch, c.platform)), c.wantAwarded);
      EXPECT_EQ(coro.Loads(), blocking.Loads());
      EXPECT_EQ(coro.Loaded(c.mch), c.loaded);
    }
  }
}

// Coroutines on every shard asking for a merchant (by tag or for its awarded points) whose first
// load is held up at the database share that one load; meanwhile the shards serve on and another
// merchant's load finds a blocking thread (the waiters hold none).
TEST_F(FuncStoreTest, ColdLoadAwaitedOnTheShardsIsOneLoadAndBlocksNoThread) {
  Put("it-func-burst", "revive", R"({"tag":"revive","platform":1,"daily_limit":5,"daily_limit_vip":8})");
  Put("it-func-beside", "double", R"({"tag":"double","platform":1,"daily_limit":1,"daily_limit_vip":2})");
  auto gated = share::testing::OpenTestPool(1, 1);
  Store store(gated, StoreOptions{.query_timeout = 60s});
  Store beside(pool_);
  std::vector<std::future<std::string>> answers;
  std::future<std::string> other;
  {
    share::testing::PoolGate gate(gated, "it-func-burst");  // the load's query waits here
    answers = SpawnOnShards(32, [&](unsigned i) {
      return i % 2 ? FuncAsync(store, "it-func-burst", "revive", 1) : AwardedAsync(store, "it-func-burst", 1);
    });
    EXPECT_TRUE(Eventually([&] { return store.Loads() == 1; }));
    EXPECT_TRUE(ShardsServe());
    other = StartOnShard(1, FuncAsync(beside, "it-func-beside", "double", 1));
    EXPECT_TRUE(other.wait_for(20s) == std::future_status::ready) << "no blocking thread for another merchant";
    EXPECT_EQ(Answered(answers), 0u);  // all of them wait for the held load
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].get(), i % 2 ? "daily 5/8" : "awarded: revive/5/8") << i;
  }
  EXPECT_EQ(other.get(), "daily 1/2");
  EXPECT_EQ(store.Loads(), 1u);
}

}  // namespace
}  // namespace share::funcpoint
