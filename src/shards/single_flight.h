#pragma once
// One cold load per key at a time, for coroutines. The first coroutine that asks for a key runs
// the load (a merchant's configuration, through Offload on the blocking pool); the coroutines
// that ask for the same key meanwhile suspend until it ends and share its outcome.
//
//   shards::SingleFlight<errs::Error> loads;
//   errs::Error err = co_await loads.Do(mchID, [this, mchID]() -> asio::awaitable<errs::Error> {
//     auto e = co_await shards::Offload([this, mchID] { return loadBlocking(mchID); });
//     co_return e;
//   });
//
// A waiter holds no thread, neither its shard's nor one of the blocking pool's: a burst of first
// requests for one merchant takes one blocking thread, and the few threads of that pool stay free
// for the other merchants' loads (were every request to wait on the pool, the first merchant's
// waiters alone could fill it while its query stalls).
//
// The load bounds itself (the stores run their query under the leader's deadline, capped by a
// time-out of their own). A waiter may give a deadline of its own too (`until`): when it passes
// before the load ends, that waiter gets `late` and the load goes on for the others. Should the
// load throw, or the leader's coroutine be destroyed before it ends
// (its shard stopped), the waiters start over: one of them leads a new load. Nothing is
// remembered once a load has ended: caching what it found is the caller's business.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shards/runtime.h"
#include "shards/sync.h"

namespace shards {

template <class V>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs `load()` (an asio::awaitable<V>) unless a load of `key` is running, in which case it
  // waits for that one and returns its value. `load` is kept in this call's frame until it ends.
  template <class F>
  asio::awaitable<V> Do(std::string key, F load) {
    auto task = run(std::move(key), std::move(load), Clock::time_point::max(), std::nullopt);
    co_return co_await std::move(task);
  }
  // Do, for a caller that waits for another's load only until `until`, and is then answered
  // `late`.
  template <class F>
  asio::awaitable<V> Do(std::string key, F load, Clock::time_point until, V late) {
    std::optional<V> orLate(std::move(late));
    auto task = run(std::move(key), std::move(load), until, std::move(orLate));
    co_return co_await std::move(task);
  }

  // Do for a blocking load: `fn()` runs on `pool` (shards::Offload) while the callers that ask
  // for `key` meanwhile wait without a thread.
  template <class F>
  asio::awaitable<V> Offload(std::string key, asio::thread_pool& pool, F fn) {
    auto start = [&pool, &fn] { return shards::Offload(pool, std::move(fn)); };
    V value = co_await Do(std::move(key), start);
    co_return value;
  }
  template <class F>
  asio::awaitable<V> Offload(std::string key, asio::thread_pool& pool, F fn, Clock::time_point until, V late) {
    auto start = [&pool, &fn] { return shards::Offload(pool, std::move(fn)); };
    V value = co_await Do(std::move(key), start, until, std::move(late));
    co_return value;
  }

  // Keys being loaded now.
  size_t Running() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

 private:
  template <class F>
  asio::awaitable<V> run(std::string key, F load, Clock::time_point until, std::optional<V> late) {
    for (;;) {
      std::shared_ptr<Shot> shot;
      {
        std::lock_guard lock(mu_);
        auto placed = calls_.try_emplace(key);
        if (!placed.second) {
          shot = Shot::Make();
          placed.first->second.push_back(shot);
        }
      }
      if (!shot) break;
      const Clock::time_point giveUp = late ? until : Clock::time_point::max();
      std::optional<Outcome> shared = co_await shot->Wait(giveUp);
      if (shared && *shared) co_return std::move(**shared);
      if (!shared && late) co_return std::move(*late);
      // The load ended without a value: look again, and lead if nobody does.
    }
    Leader leader(*this, key);
    auto task = load();
    V value = co_await std::move(task);
    leader.Finish(value);
    co_return value;
  }

  using Outcome = std::optional<V>;  // nullopt: the load ended without a value
  using Shot = OneShot<Outcome>;
  using Waiters = std::vector<std::shared_ptr<Shot>>;

  // The leader's side: hands the outcome to the waiters once, on every way out of Do.
  class Leader {
   public:
    Leader(SingleFlight& flight, std::string key) : flight_(flight), key_(std::move(key)) {}
    Leader(const Leader&) = delete;
    Leader& operator=(const Leader&) = delete;
    ~Leader() {
      if (!done_) flight_.finish(key_, std::nullopt);
    }
    void Finish(const V& value) {
      done_ = true;
      flight_.finish(key_, value);
    }

   private:
    SingleFlight& flight_;
    std::string key_;
    bool done_ = false;
  };

  void finish(const std::string& key, const Outcome& value) {
    Waiters waiters;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) return;
      waiters = std::move(it->second);
      calls_.erase(it);
    }
    for (auto& w : waiters) w->Set(value);
  }

  mutable std::mutex mu_;  // guards calls_ only; never held across a suspension
  std::unordered_map<std::string, Waiters> calls_;
};

}  // namespace shards
