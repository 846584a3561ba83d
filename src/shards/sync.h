#pragma once
// Waiting without a thread: the two primitives a request's coroutine waits on when the thing it
// waits for is finished by someone else (another shard, a library's own thread, the blocking
// pool).
//
//   OneShot<T>   a result set once from any thread, awaited with a deadline by one coroutine
//                (a delivery report, an answer read by another shard's connection).
//   AsyncMutex   mutual exclusion between coroutines on any shards, waited for with a deadline.
//
// Both park the waiting coroutine on a steady_timer of its own executor set to its deadline; the
// side that finishes the wait posts the timer's cancel to that executor. So a wake-up is one post,
// a time-out needs nobody's help, and no std::mutex is ever held across a suspension (the inner
// mutex only guards a few fields).
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace shards {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// A value delivered once. Set may be called from any thread, before or during the wait; the
// first Set wins. Shared through std::shared_ptr by the waiter and the setter, so a setter that
// comes after the waiter gave up touches nothing that is gone.
template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  static std::shared_ptr<OneShot> Make() { return std::make_shared<OneShot>(); }

  // False when a value was already set.
  bool Set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    if (timer_) {
      asio::post(timer_->get_executor(), [self = this->shared_from_this()] {
        std::lock_guard l(self->mu_);
        if (self->timer_) self->timer_->cancel();
      });
    }
    return true;
  }

  bool IsSet() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

  // The value, or nullopt when `deadline` passed first. One waiter at a time.
  asio::awaitable<std::optional<T>> Wait(Clock::time_point deadline = Clock::time_point::max()) {
    // The executor is awaited on a line of its own: g++ 12 miscompiles some co_await
    // expressions inside a call's arguments.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    {
      std::lock_guard lock(mu_);
      if (value_) co_return std::move(value_);
      timer_ = &timer;
    }
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    timer_ = nullptr;
    co_return std::exchange(value_, std::nullopt);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  asio::steady_timer* timer_ = nullptr;  // the waiter's, while it waits
};

// A mutex for coroutines. Lock waits by suspending, never by blocking the thread; the lock is
// handed to the first waiter in arrival order when its holder unlocks.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }
    bool Owns() const { return m_ != nullptr; }
    explicit operator bool() const { return Owns(); }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The lock, or an empty guard when `deadline` passed first.
  asio::awaitable<Guard> Lock(Clock::time_point deadline = Clock::time_point::max()) {
    if (TryLock()) co_return Guard(this);
    auto ex = co_await asio::this_coro::executor;  // on its own line, see OneShot::Wait
    auto w = std::make_shared<Waiter>(ex, deadline);
    {
      std::lock_guard lock(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      waiters_.push_back(w);
    }
    co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (w->granted) co_return Guard(this);
    std::erase(waiters_, w);
    co_return Guard();
  }

  bool TryLock() {
    std::lock_guard lock(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void Unlock() {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Handed over, not released: nobody can slip in between.
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }

 private:
  struct Waiter {
    Waiter(asio::any_io_executor ex, Clock::time_point deadline) : timer(std::move(ex), deadline) {}
    asio::steady_timer timer;
    bool granted = false;  // under mu_
  };

  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace shards
