// The sharded runtime: a coroutine stays on its shard across waits and off-loads, the blocking
// check catches a blocking call on a shard, and the two waiting primitives keep their promises
// when their waiters are spread over shards.
#include "shards/runtime.h"
#include "shards/single_flight.h"
#include "shards/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "eventually.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using shards::Clock;

// Runs `coro` on `shard` and waits (from the test's thread) for its result.
template <class T>
T RunOn(shards::Shard& shard, asio::awaitable<T> coro) {
  return asio::co_spawn(shard.Io(), std::move(coro), asio::use_future).get();
}

TEST(Shards, ACoroutineStaysOnItsShardAcrossOffloadsAndTimers) {
  shards::Runtime rt(2, 2);
  for (unsigned i = 0; i < rt.Size(); ++i) {
    auto visited = RunOn(rt.At(i), [&rt, i]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> seen;
      auto here = [&] { seen.push_back(shards::Current() ? static_cast<int>(shards::Current()->Index()) : -1); };
      here();
      // The off-loaded function runs on no shard; the coroutine comes back to its own.
      int off = co_await shards::Offload(rt.Blocking(), [] { return shards::Current() == nullptr ? -1 : 99; });
      seen.push_back(off);
      here();
      asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
      co_await t.async_wait(asio::use_awaitable);
      here();
      (void)i;
      co_return seen;
    }());
    EXPECT_EQ(visited, (std::vector<int>{static_cast<int>(i), -1, static_cast<int>(i), static_cast<int>(i)}));
  }
  EXPECT_EQ(shards::Current(), nullptr);
}

TEST(Shards, AnExceptionInAnOffloadedFunctionReachesTheCoroutine) {
  shards::Runtime rt(1, 1);
  bool caught = RunOn(rt.At(0), [&rt]() -> asio::awaitable<bool> {
    try {
      co_await shards::Offload(rt.Blocking(), []() -> int { throw std::runtime_error("cold load failed"); });
    } catch (const std::runtime_error&) {
      co_return shards::Current() == &rt.At(0);
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);
}

TEST(ShardsDeathTest, ABlockingCallOnAShardAbortsNamingItsSite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Off a shard it is allowed.
  shards::MayBlock("sleep off the shards");
  EXPECT_DEATH(
      {
        shards::Runtime rt(1, 1);
        RunOn(rt.At(0), []() -> asio::awaitable<int> {
          shards::MayBlock("a blocking connect");
          co_return 0;
        }());
      },
      "blocking call on shard 0: a blocking connect at .*shards_test.cc");
}

// Coroutines on two shards increment a plain counter with a suspension between read and write:
// without mutual exclusion increments are lost.
TEST(AsyncMutex, SerialisesCoroutinesAcrossShards) {
  shards::Runtime rt(2, 1);
  shards::AsyncMutex mu;
  int counter = 0;  // guarded by mu only
  constexpr int kPerCoroutine = 200, kCoroutines = 8;
  std::vector<std::future<void>> done;
  for (int c = 0; c < kCoroutines; ++c) {
    done.push_back(asio::co_spawn(
        rt.At(c).Io(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kPerCoroutine; ++i) {
            auto g = co_await mu.Lock();
            EXPECT_TRUE(g.Owns());
            int seen = counter;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // suspend while held
            counter = seen + 1;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(counter, kPerCoroutine * kCoroutines);
}

TEST(AsyncMutex, AWaiterGivesUpAtItsDeadlineAndTheLockStaysUsable) {
  shards::Runtime rt(2, 1);
  shards::AsyncMutex mu;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> held{false};
  // Shard 0 holds the lock until the test releases it.
  auto holder = asio::co_spawn(
      rt.At(0).Io(),
      [&]() -> asio::awaitable<void> {
        auto g = co_await mu.Lock();
        held = true;
        while (released.wait_for(0s) != std::future_status::ready) {
          asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      },
      asio::use_future);
  while (!held) std::this_thread::sleep_for(1ms);

  auto timedOut = RunOn(rt.At(1), [&]() -> asio::awaitable<bool> {
    auto start = Clock::now();
    auto g = co_await mu.Lock(start + 30ms);
    co_return !g.Owns() && Clock::now() - start >= 30ms;
  }());
  EXPECT_TRUE(timedOut);

  // A waiter with time to spare gets the lock once the holder lets go.
  auto got = asio::co_spawn(
      rt.At(1).Io(), [&]() -> asio::awaitable<bool> { co_return (co_await mu.Lock(Clock::now() + 20s)).Owns(); },
      asio::use_future);
  release.set_value();
  holder.get();
  EXPECT_TRUE(got.get());
  EXPECT_TRUE(mu.TryLock());
  mu.Unlock();
}

TEST(OneShot, AValueSetFromAnotherThreadWakesTheWaiterAndALateOneIsHarmless) {
  shards::Runtime rt(1, 1);
  auto shot = shards::OneShot<std::string>::Make();
  auto waited = asio::co_spawn(
      rt.At(0).Io(), [shot]() -> asio::awaitable<std::optional<std::string>> { co_return co_await shot->Wait(); },
      asio::use_future);
  std::thread setter([shot] {
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(shot->Set("acknowledged"));
    EXPECT_FALSE(shot->Set("second"));
  });
  EXPECT_EQ(waited.get(), std::optional<std::string>("acknowledged"));
  setter.join();

  // A waiter whose deadline passes gets nothing; a value set after that touches nothing gone.
  auto late = shards::OneShot<int>::Make();
  auto none = RunOn(rt.At(0), [late]() -> asio::awaitable<std::optional<int>> {
    co_return co_await late->Wait(Clock::now() + 10ms);
  }());
  EXPECT_EQ(none, std::nullopt);
  EXPECT_TRUE(late->Set(7));
}

}  // namespace

namespace {

// A blocking caller runs a coroutine to its end, even when the coroutine waits on other threads
// (a shard, the blocking pool) in between.
TEST(ShardsWait, RunsACoroutineThatPassesThroughOtherThreads) {
  shards::Runtime rt(1, 1);
  int got = shards::Wait([&rt]() -> asio::awaitable<int> {
    int a = co_await shards::Offload(rt.Blocking(), [] { return 20; });
    int b = co_await asio::co_spawn(
        rt.At(0).Io(), []() -> asio::awaitable<int> { co_return shards::Current() ? 22 : -1; }, asio::use_awaitable);
    co_return a + b;
  }());
  EXPECT_EQ(got, 42);
  EXPECT_THROW(shards::Wait([]() -> asio::awaitable<void> {
                 throw std::runtime_error("no");
                 co_return;
               }()),
               std::runtime_error);
}

// A caller with a deadline waits for another caller's load only until then and is answered
// `late`; the load goes on and its value serves the leader and whoever asks while it runs.
TEST(SingleFlight, AWaiterGivesUpAtItsDeadlineWhileTheLoadGoesOn) {
  shards::Runtime rt(2, 1);
  shards::SingleFlight<std::string> flight;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> loads{0};
  auto load = [&] {
    ++loads;
    released.wait();
    return std::string("loaded");
  };
  auto leader = asio::co_spawn(
      rt.At(0).Io(), flight.Offload("m1", rt.Blocking(), load, Clock::time_point::max(), std::string("late")),
      asio::use_future);
  ASSERT_TRUE(share::testing::Eventually([&] { return loads.load() == 1; }));
  const auto start = Clock::now();
  auto impatient = asio::co_spawn(
      rt.At(1).Io(), flight.Offload("m1", rt.Blocking(), load, Clock::now() + 100ms, std::string("late")),
      asio::use_future);
  auto patient = asio::co_spawn(rt.At(1).Io(), flight.Offload("m1", rt.Blocking(), load), asio::use_future);
  EXPECT_EQ(impatient.get(), "late");
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_EQ(leader.wait_for(0s), std::future_status::timeout) << "the load must go on";
  release.set_value();
  EXPECT_EQ(leader.get(), "loaded");
  EXPECT_EQ(patient.get(), "loaded");
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(flight.Running(), 0u);
}

}  // namespace
