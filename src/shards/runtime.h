#pragma once
// The sharded I/O runtime every request runs on.
//
// N shards (the container's CPU quota when visible, else the processors; SHARE_SHARDS overrides),
// each an io_context driven by exactly one thread of its own. A connection is placed on one shard
// for its life and a request's coroutine runs on that shard from its first byte to its answer:
// nothing on the request path changes thread, and what a shard owns (its Redis pipeline, its
// MariaDB connections, its connections to other services) needs no lock. Every wait is a
// co_await; what must block (a merchant's cold configuration load, award administration, the
// tools) goes to the small blocking pool through Offload and is awaited from the coroutine.
//
//   auto& rt = shards::Runtime::Default();
//   asio::co_spawn(rt.Next().Io(), serve(socket), asio::detached);   // a new connection
//   auto rows = co_await shards::Offload([&] { return loadColdConfig(); });
//
// A call that blocks its thread says so with MayBlock("what"): in the test build that call
// aborts the process when it is made on a shard, naming the call site.
#include <atomic>
#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>

namespace shards {

namespace asio = boost::asio;

class Runtime;

// One shard: an io_context and the one thread that runs it.
class Shard {
 public:
  asio::io_context& Io() { return io_; }
  asio::io_context::executor_type Executor() { return io_.get_executor(); }
  unsigned Index() const { return index_; }
  // True when the calling thread is this shard's.
  bool IsCurrent() const;

 private:
  friend class Runtime;
  explicit Shard(unsigned index) : io_(1), index_(index), guard_(asio::make_work_guard(io_)) {}

  // An io_context whose pending handlers the runtime can destroy before any shard's services go:
  // a handler queued on one shard may own objects bound to another shard's (a connection's
  // timer), and those must go while every shard's services still exist.
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };

  Context io_;
  unsigned index_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class Runtime {
 public:
  // `shards` I/O threads (at least 1) and `blocking` threads for what must block (at least 1).
  Runtime(unsigned shards, unsigned blocking);
  // Stops every shard and the blocking pool, and joins their threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned Size() const { return static_cast<unsigned>(shards_.size()); }
  Shard& At(unsigned i) { return *shards_[i % shards_.size()]; }
  // The shard for a new connection: round robin.
  Shard& Next() { return At(next_.fetch_add(1, std::memory_order_relaxed)); }
  asio::thread_pool& Blocking() { return blocking_; }

  // The process-wide runtime, created on first use and kept until exit. Its size: SHARE_SHARDS,
  // else the CPU quota, else the processors; the blocking pool: SHARE_BLOCKING_THREADS, else 4.
  static Runtime& Default();

 private:
  std::vector<std::unique_ptr<Shard>> shards_;
  std::atomic<unsigned> next_{0};
  asio::thread_pool blocking_;
};

// The shard whose thread is calling, or null (a blocking-pool thread, main, a tool's thread).
Shard* Current() noexcept;

// Declares that the caller is about to block its thread (a blocking socket call, a condition
// variable, a sleep). On a shard this is a fault: in the test build the process aborts with a
// line naming `what` and the call site; in a release build it is a no-op.
void MayBlock(const char* what, std::source_location where = std::source_location::current());

// The CPU quota of the container (cgroup v2 cpu.max, else v1 cfs files), rounded up; 0 when not
// limited or not visible.
unsigned CpuQuota();
// The same rule over the text of those files (empty text: the file is not there); text that does
// not parse is no limit.
unsigned CpuQuotaOf(const std::string& cpu_max, const std::string& cfs_quota, const std::string& cfs_period);

// Runs `fn` on the blocking pool and resumes the calling coroutine on its own executor with the
// result (or the exception `fn` threw).
namespace detail {
// `fn` is a parameter, so it lives in the coroutine's own frame (a capturing lambda coroutine
// keeps its captures in the lambda object, which co_spawn's frame would have to own).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> Call(F fn) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    fn();
    co_return;
  } else {
    co_return fn();
  }
}
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Offload(asio::thread_pool& pool, F fn) {
  // Each step on a line of its own: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  auto task = detail::Call(std::move(fn));
  auto done = asio::co_spawn(pool, std::move(task), asio::use_awaitable);
  co_return co_await std::move(done);
}
template <class F>
asio::awaitable<std::invoke_result_t<F&>> Offload(F fn) {
  co_return co_await Offload(Runtime::Default().Blocking(), std::move(fn));
}

// Runs a coroutine to its end for a caller that may block (a tool, a test, a blocking-pool task):
// on a private io_context driven by the calling thread, which waits until the coroutine is done,
// whatever other executors it passes through meanwhile. Not on a shard: it blocks.
template <class T>
T Wait(asio::awaitable<T> coro) {
  MayBlock("shards::Wait");
  asio::io_context ctx(1);
  auto guard = asio::make_work_guard(ctx);
  std::exception_ptr failed;
  std::optional<T> out;
  // co_spawn of an awaitable<T> needs a default-constructible T (it makes one for the failure
  // path); the value is taken inside a void coroutine instead, so any movable T can come back.
  auto run = [](asio::awaitable<T> c, std::optional<T>& into) -> asio::awaitable<void> {
    T v = co_await std::move(c);
    into.emplace(std::move(v));
  };
  asio::co_spawn(ctx, run(std::move(coro), out), [&](std::exception_ptr e) {
    failed = e;
    guard.reset();
  });
  ctx.run();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}
inline void Wait(asio::awaitable<void> coro) {
  MayBlock("shards::Wait");
  asio::io_context ctx(1);
  auto guard = asio::make_work_guard(ctx);
  std::exception_ptr failed;
  asio::co_spawn(ctx, std::move(coro), [&](std::exception_ptr e) {
    failed = e;
    guard.reset();
  });
  ctx.run();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace shards
