#pragma once
// Running a request's coroutine where the service runs it: on a shard of the process's runtime
// (shards::Runtime::Default(), which also owns the MariaDB pools' coroutine connections). A call
// that blocks there aborts the test build ("blocking call on shard N"), so a coroutine form that
// is meant to answer from memory, or to wait without a thread, is checked by simply running it.
//
//   auto lim = share::testing::OnShard(0, store.GetLimitAsync("m1"));      // waits for the answer
//   auto burst = share::testing::SpawnOnShards(32, [&](unsigned) { return store.GetLimitAsync("m1"); });
//   EXPECT_TRUE(share::testing::ShardsServe());                            // while they wait
#include <chrono>
#include <future>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "shards/runtime.h"

namespace share::testing {

// Starts `coro` on shard i (modulo the shard count) of the process's runtime.
template <class T>
std::future<T> StartOnShard(unsigned i, boost::asio::awaitable<T> coro) {
  return boost::asio::co_spawn(shards::Runtime::Default().At(i).Io(), std::move(coro), boost::asio::use_future);
}

// Runs `coro` on shard i and waits (on the test's thread) for its result.
template <class T>
T OnShard(unsigned i, boost::asio::awaitable<T> coro) {
  return StartOnShard(i, std::move(coro)).get();
}

// n coroutines made by ask(i), spread over the shards round robin, all started before any is
// awaited.
template <class F>
auto SpawnOnShards(unsigned n, F ask) {
  using Awaitable = std::invoke_result_t<F&, unsigned>;
  using T = typename Awaitable::value_type;
  std::vector<std::future<T>> out;
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) out.push_back(StartOnShard(i, ask(i)));
  return out;
}

// True when every shard of the runtime runs a short timer to its end within `timeout`: the
// shards are serving. A shard runs what was handed to it in order, so once this returns true the
// coroutines started on it before have all run up to their first wait.
inline bool ShardsServe(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto tick = []() -> boost::asio::awaitable<int> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return 1;
  };
  auto& rt = shards::Runtime::Default();
  std::vector<std::future<int>> ticks;
  for (unsigned i = 0; i < rt.Size(); ++i) ticks.push_back(StartOnShard(i, tick()));
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (auto& t : ticks) {
    if (t.wait_until(until) != std::future_status::ready) return false;
  }
  return true;
}

// How many of the futures have their answer already.
template <class T>
size_t Answered(const std::vector<std::future<T>>& futures) {
  size_t n = 0;
  for (const auto& f : futures) {
    if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready) ++n;
  }
  return n;
}

}  // namespace share::testing
