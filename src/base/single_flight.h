#pragma once
// One call per key at a time, the callers that arrive meanwhile sharing its outcome. The
// merchant caches load a merchant this way, so that a burst of first requests runs one query
// and nobody is answered from a half-finished load.
//
//   SingleFlight<errs::Error> loads;
//   errs::Error err = loads.Do(mchID, [&] { return load(mchID); });
//
// Thread-safe. A caller that waits is not bounded by a deadline of its own: the leader's call
// must bound itself (the loads run their query under a deadline).
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace share {

template <class V>
class SingleFlight {
 public:
  // Runs fn unless a call for `key` is running, in which case it waits for that call and
  // returns its value. Should the leader's fn throw, the waiters get a default V and the
  // exception goes to the leader's caller.
  template <class Fn>
  V Do(const std::string& key, Fn&& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      auto call = it->second;
      lock.unlock();
      std::unique_lock wait(call->mu);
      call->cv.wait(wait, [&] { return call->done; });
      return call->value ? *call->value : V{};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    std::optional<V> value;
    std::exception_ptr failure;
    try {
      value.emplace(fn());
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard g(mu_);
      calls_.erase(key);
    }
    {
      std::lock_guard g(call->mu);
      call->value = value;
      call->done = true;
    }
    call->cv.notify_all();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<V> value;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace share
