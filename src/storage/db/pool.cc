// The MariaDB pool: where connections live, how callers get one, and the blocking API as a thin
// wrapper over the coroutines of conn.cc (each statement exists once).
//
// Connections live in homes: one per shard of the pool's runtime, and one for the blocking
// callers (tools, tests, cold loads on the blocking pool). A coroutine on shard i takes and
// returns shard i's idle connections without a lock; the blocking set's are under mu_.
// max_open bounds the connections of all homes together (one shared count, changed under mu_
// when a connection is dialled or closed, never per statement), max_idle the idle ones of all
// homes together (a shared atomic count). When max_open are out, a caller queues (one queue for
// the whole pool, in arrival order) and is handed either a connection that a release frees, from
// any home (it is unregistered from the shard it leaves and registered with the one it joins),
// or the slot of one that closed, to dial with. Idle connections of other homes are handed to
// waiters too, so that a burst on one shard is not refused while another shard sits on idle
// connections. A coroutine waits for its turn on a timer of its own shard set to its deadline:
// the shard keeps serving meanwhile.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mysql.h>

#include "base/log.h"
#include "shards/runtime.h"
#include "storage/db/conn.h"
#include "storage/db/db.h"

namespace share::db {
namespace {

namespace asio = boost::asio;
using detail::Attempt;
using detail::Conn;
using detail::Want;
using Clock = std::chrono::steady_clock;

// Where connections live: one shard, or the blocking set.
struct Home {
  shards::Shard* shard = nullptr;  // null: the blocking set
  // A shard's idle connections are touched only on that shard's thread; the blocking set's only
  // under Core::mu_. The most recently used is at the back.
  std::vector<std::unique_ptr<Conn>> idle;
  std::atomic<int> idle_n{0};  // idle.size(), for readers on other threads
  std::atomic<bool> shed_queued{false};
  asio::io_context* Io() const { return shard != nullptr ? &shard->Io() : nullptr; }
};

// A caller queued while max_open connections are out.
struct Waiter {
  Home* home = nullptr;
  std::optional<asio::steady_timer> timer;  // a coroutine's, on its shard
  std::condition_variable cv;               // a blocking caller's (with Core::mu_); one each, so a
                                            // hand-over wakes only the caller it is for
  // Under Core::mu_:
  bool queued = true;
  std::unique_ptr<Conn> conn;  // handed over by a release
  bool slot = false;           // a connection closed: dial one
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(PoolConfig cfg) : cfg_(std::move(cfg)), runtime_(cfg_.runtime) {
    max_open_ = cfg_.max_open > 0 ? cfg_.max_open : 0;
    max_idle_ = cfg_.max_idle;
  }

  Home& Blocking() { return blocking_; }

  // The home of a caller running on `cur`: its shard's when `cur` is a shard of the pool's
  // runtime, else the blocking set.
  Home& HomeOf(shards::Shard* cur) {
    if (cur == nullptr) return blocking_;
    std::call_once(homes_once_, [this] {
      if (runtime_ == nullptr) runtime_ = &shards::Runtime::Default();
      for (unsigned i = 0; i < runtime_->Size(); ++i) {
        auto h = std::make_unique<Home>();
        h->shard = &runtime_->At(i);
        shard_homes_.push_back(std::move(h));
      }
      homes_built_.store(true, std::memory_order_release);
    });
    unsigned i = cur->Index();
    if (i < shard_homes_.size() && shard_homes_[i]->shard == cur) return *shard_homes_[i];
    return blocking_;
  }

  // One statement with its connection: acquired in `h`, run, given back (or discarded). Once
  // more on another connection when the first turned out dead before the statement could have
  // reached the server.
  asio::awaitable<errs::Error> Run(Home& h, Deadline dl, std::string_view sql, const Params& params, Want want,
                                   std::vector<Row>& rows, ExecResult& res) {
    auto self = shared_from_this();  // a pool closed and dropped meanwhile stays valid until the end
    for (int attempt = 0;; ++attempt) {
      auto c = co_await acquire(h, dl);
      if (!c) co_return c.error();
      rows.clear();
      Lease lease(*this, h, std::move(*c));
      Attempt a = co_await detail::RunOn(*lease.conn, dl, sql, params, want, rows, res);
      release(h, std::move(lease.conn), a);
      if (a.err && a.conn_bad && a.retry_safe && attempt == 0 && !dl.Expired()) continue;
      co_return a.err;
    }
  }

  asio::awaitable<errs::Error> Ping(Home& h, Deadline dl) {
    auto self = shared_from_this();
    auto c = co_await acquire(h, dl);
    if (!c) co_return c.error();
    Lease lease(*this, h, std::move(*c));
    Attempt a = co_await detail::PingOn(*lease.conn, dl);
    release(h, std::move(lease.conn), a);
    co_return a.err;
  }

  void SetMaxIdle(int n) {
    max_idle_ = n;
    trim(blocking_);
    onShardHomes([](Core& core, Home& h) { core.trim(h); });
  }

  void SetMaxOpen(int n) {
    {
      std::lock_guard lock(mu_);
      max_open_ = n > 0 ? n : 0;
      // A raised bound lets queued callers dial at once.
      while (!waiters_.empty() && (max_open_ == 0 || open_ < max_open_)) {
        ++open_;
        auto w = takeWaiterLocked(nullptr);
        w->slot = true;
        wakeLocked(w);
      }
    }
    trim(blocking_);
    onShardHomes([](Core& core, Home& h) { core.trim(h); });
  }

  PoolStats Stats() const {
    return PoolStats{open_.load(), idle_total_.load(), discarded_.load()};
  }

  void Close() {
    std::vector<std::unique_ptr<Conn>> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      while (!waiters_.empty()) {
        auto w = takeWaiterLocked(nullptr);
        wakeLocked(w);  // with nothing: it finds the pool closed
      }
      idle = takeIdleLocked(blocking_);
      open_ -= static_cast<int>(idle.size());
    }
    idle.clear();
    onShardHomes([](Core& core, Home& h) {
      auto gone = core.takeIdle(h);
      std::lock_guard lock(core.mu_);
      core.open_ -= static_cast<int>(gone.size());
    });
  }

 private:
  // A connection out of the pool. Should the statement's coroutine end early (an exception, or
  // its frame destroyed with its io_context), the connection is discarded and its slot freed.
  struct Lease {
    Lease(Core& core, Home& home, std::unique_ptr<Conn> c) : core(core), home(home), conn(std::move(c)) {}
    ~Lease() {
      if (conn) {
        Attempt a;
        a.err = errs::Error::New("mysql: statement abandoned");
        a.conn_bad = true;
        core.release(home, std::move(conn), a);
      }
    }
    Core& core;
    Home& home;
    std::unique_ptr<Conn> conn;
  };

  int idleLimit() const {
    int n = max_idle_ > 0 ? max_idle_.load() : 0;
    int mo = max_open_;
    if (mo > 0 && n > mo) n = mo;
    return n;
  }
  bool overOpen() const {
    int mo = max_open_;
    return mo > 0 && open_ > mo;
  }

  asio::awaitable<errs::Result<std::unique_ptr<Conn>>> acquire(Home& h, Deadline dl) {
    for (;;) {
      if (closed_) co_return errs::Unexpected(ErrPoolClosed);
      if (dl.Expired()) co_return errs::Unexpected(ErrDeadline);
      std::unique_ptr<Conn> c;
      bool dial = false;
      std::shared_ptr<Waiter> w;
      if (h.shard != nullptr) c = popIdle(h);
      if (!c) {
        std::lock_guard lock(mu_);
        if (closed_) continue;
        // The blocking set's idle connections (under mu_): its own callers', and a shard takes
        // one rather than dial when it has none of its own.
        c = popIdle(blocking_);
        if (!c && (max_open_ == 0 || open_ < max_open_)) {
          ++open_;
          dial = true;
        } else if (!c) {
          w = std::make_shared<Waiter>();
          w->home = &h;
          if (h.shard != nullptr) w->timer.emplace(h.shard->Io(), dl.IsSet() ? dl.When() : Clock::time_point::max());
          waiters_.push_back(w);
          ++waiting_;
        }
      }
      if (w) {
        requestShed(h);
        co_await park(w, dl);
        std::lock_guard lock(mu_);
        if (w->queued) dropWaiterLocked(w);
        c = std::move(w->conn);
        dial = w->slot;
      }
      if (dial) {
        if (dl.Expired() || closed_) {
          slotFreed();
          continue;  // the loop head says which
        }
        auto r = co_await detail::Dial(cfg_, h.Io(), dl);
        if (!r) slotFreed();
        co_return r;
      }
      if (!c) continue;  // woken by Close, or the wait timed out
      if (c->shard != h.Io()) c->MoveIn(h.Io());
      if (dl.Expired()) {
        release(h, std::move(c), Attempt{});
        co_return errs::Unexpected(ErrDeadline);
      }
      if (detail::StillAlive(*c)) co_return std::move(c);
      c->broken = true;
      c.reset();
      log::Warn("mysql connection closed by the server, dropped", "db", cfg_.database);
      ++discarded_;
      slotFreed();
    }
  }

  // Parks a queued caller until a connection or a slot is handed to it, the pool closes, or the
  // deadline passes. A coroutine waits on its timer (the hand-over cancels it); a blocking caller
  // on its condition variable.
  asio::awaitable<void> park(const std::shared_ptr<Waiter>& w, Deadline dl) {
    if (w->timer) {
      // A hand-over posts the timer's cancel to this shard, so it runs only once this coroutine
      // has started the wait below: it cannot be missed.
      co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return;
    }
    std::unique_lock lock(mu_);
    while (w->queued) {
      if (!dl.IsSet()) {
        w->cv.wait(lock);
      } else if (w->cv.wait_until(lock, dl.When()) == std::cv_status::timeout) {
        break;
      }
    }
  }

  // Gives a connection back from `h` (on h's thread, or any thread for the blocking set).
  void release(Home& h, std::unique_ptr<Conn> c, const Attempt& a) {
    if (a.conn_bad) {
      c->broken = true;
      log::Warn("mysql connection discarded", "db", cfg_.database, "error", a.err);
      c.reset();
      ++discarded_;
      slotFreed();
      return;
    }
    // The common case on a shard: nobody waits, the connection idles there, no lock.
    if (h.shard != nullptr && waiting_ == 0 && !closed_ && !overOpen() && keepIdle(h, c)) return;
    {
      std::unique_lock lock(mu_);
      if (!closed_ && !overOpen()) {
        if (auto w = takeWaiterLocked(&h)) {
          handOverLocked(h, std::move(c), w);
          return;
        }
        if (h.shard == nullptr) {
          if (keepIdle(h, c)) return;
        } else {
          lock.unlock();
          if (keepIdle(h, c)) return;
        }
      }
    }
    c.reset();  // not kept: closed outside the lock
    slotFreed();
  }

  // Keeps `c` idle in `h` when the idle bound allows (for the blocking set under mu_).
  bool keepIdle(Home& h, std::unique_ptr<Conn>& c) {
    if (idle_total_.fetch_add(1) >= idleLimit()) {
      --idle_total_;
      return false;
    }
    h.idle.push_back(std::move(c));
    ++h.idle_n;
    // A caller may have queued between the check of waiting_ and the push without seeing this
    // connection: look again now that it is counted, and hand it over if so.
    if (h.shard != nullptr && waiting_ > 0) shedHere(h);
    return true;
  }

  // A shard's idle connection, or null (for the blocking set the caller holds mu_).
  std::unique_ptr<Conn> popIdle(Home& h) {
    if (h.idle.empty()) return nullptr;
    auto c = std::move(h.idle.back());
    h.idle.pop_back();
    --h.idle_n;
    --idle_total_;
    return c;
  }

  std::vector<std::unique_ptr<Conn>> takeIdleLocked(Home& h) {
    std::vector<std::unique_ptr<Conn>> all;
    all.swap(h.idle);
    h.idle_n = 0;
    idle_total_ -= static_cast<int>(all.size());
    return all;
  }
  std::vector<std::unique_ptr<Conn>> takeIdle(Home& h) { return takeIdleLocked(h); }  // on h's shard

  // Closes the oldest idle connections of `h` (on its shard, or any thread for the blocking set)
  // past the idle bound, or while more than max_open are open.
  void trim(Home& h) {
    std::vector<std::unique_ptr<Conn>> extra;
    {
      std::lock_guard lock(mu_);
      const int mo = max_open_;
      auto overOpen = [&] { return mo > 0 && open_ - static_cast<int>(extra.size()) > mo; };
      while (!h.idle.empty() && (idle_total_ > idleLimit() || overOpen())) {
        extra.push_back(std::move(h.idle.front()));
        h.idle.erase(h.idle.begin());
        --h.idle_n;
        --idle_total_;
      }
    }
    for (auto& c : extra) {
      c.reset();  // outside the lock; its slot may let a queued caller dial
      slotFreed();
    }
  }

  // A connection of this pool closed: its slot goes to the first queued caller, if the bound
  // still allows one more, else it is given up.
  void slotFreed() {
    std::lock_guard lock(mu_);
    lockedSlotFreed();
  }
  void lockedSlotFreed() {
    if (!closed_ && (max_open_ == 0 || open_ <= max_open_)) {
      if (auto w = takeWaiterLocked(nullptr)) {
        w->slot = true;
        wakeLocked(w);
        return;
      }
    }
    --open_;
  }

  // The first queued caller of `prefer` (saves moving a connection between shards), else the
  // first of all; removed from the queue.
  std::shared_ptr<Waiter> takeWaiterLocked(const Home* prefer) {
    if (waiters_.empty()) return nullptr;
    auto it = waiters_.begin();
    if (prefer != nullptr) {
      auto same = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w->home == prefer; });
      if (same != waiters_.end()) it = same;
    }
    auto w = std::move(*it);
    waiters_.erase(it);
    --waiting_;
    w->queued = false;
    return w;
  }
  void dropWaiterLocked(const std::shared_ptr<Waiter>& w) {
    if (auto it = std::find(waiters_.begin(), waiters_.end(), w); it != waiters_.end()) {
      waiters_.erase(it);
      --waiting_;
    }
    w->queued = false;
  }

  // Hands `c` (of `from`, on from's thread) to a caller taken off the queue.
  void handOverLocked(Home& from, std::unique_ptr<Conn> c, const std::shared_ptr<Waiter>& w) {
    if (w->home != &from) c->MoveOut();  // unregistered here; the waiter registers it on its shard
    w->conn = std::move(c);
    wakeLocked(w);
  }

  void wakeLocked(const std::shared_ptr<Waiter>& w) {
    if (w->timer) {
      // The timer belongs to the waiter's shard: cancelled there.
      asio::post(w->timer->get_executor(), [w] { w->timer->cancel(); });
    } else {
      w->cv.notify_one();
    }
  }

  // Asks the other shards that hold idle connections to hand them to the queued callers.
  void requestShed(Home& h) {
    if (!homes_built_.load(std::memory_order_acquire)) return;
    for (auto& s : shard_homes_) {
      if (s.get() == &h || s->idle_n == 0 || s->shed_queued.exchange(true)) continue;
      asio::post(s->shard->Io(), [self = shared_from_this(), home = s.get()] {
        home->shed_queued = false;
        self->shedHere(*home);
      });
    }
  }

  // On h's shard: its idle connections go to queued callers while there are any.
  void shedHere(Home& h) {
    while (!h.idle.empty() && waiting_ > 0) {
      std::lock_guard lock(mu_);
      auto w = takeWaiterLocked(&h);
      if (!w) return;
      handOverLocked(h, popIdle(h), w);
    }
  }

  // Runs `fn` on every shard home, on its shard; waits for them unless the caller is on a shard
  // (which must not block) or a shard no longer runs.
  template <class Fn>
  void onShardHomes(Fn fn) {
    if (!homes_built_.load(std::memory_order_acquire)) return;
    std::vector<std::future<void>> done;
    for (auto& s : shard_homes_) {
      Home* home = s.get();
      if (home->shard->IsCurrent()) {
        fn(*this, *home);
        continue;
      }
      if (home->shard->Io().stopped()) continue;
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      asio::post(home->shard->Io(), [self = shared_from_this(), home, fn, p] {
        fn(*self, *home);
        p->set_value();
      });
    }
    if (shards::Current() != nullptr) return;
    for (auto& f : done) f.wait();
  }

  const PoolConfig cfg_;
  shards::Runtime* runtime_;  // written once, in homes_once_
  std::once_flag homes_once_;
  std::atomic<bool> homes_built_{false};
  std::vector<std::unique_ptr<Home>> shard_homes_;
  Home blocking_;

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Waiter>> waiters_;  // under mu_
  std::atomic<int> waiting_{0};                   // waiters_.size(); changed under mu_
  std::atomic<int> open_{0};                      // dialling, in use or idle; changed under mu_
  std::atomic<int> idle_total_{0};
  std::atomic<int> max_open_{0};
  std::atomic<int> max_idle_{2};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> discarded_{0};
};

// Runs a coroutine of the pool to its end on the calling thread. For the blocking set nothing
// in it suspends (poll() and the condition variable wait in place), so this is one pass of a
// private io_context kept with the thread.
template <class T>
T RunHere(asio::awaitable<T> work) {
  thread_local asio::io_context io(1);
  thread_local bool running = false;
  std::optional<asio::io_context> nested;  // a blocking call made from inside another (not ours)
  asio::io_context& ctx = running ? nested.emplace(1) : io;
  bool outer = !running;
  running = true;
  std::optional<T> out;
  std::exception_ptr failed;
  asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
    failed = e;
    if (!e) out.emplace(std::move(v));
  });
  ctx.restart();
  ctx.run();
  if (outer) running = false;
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

class MariaPool final : public Pool {
 public:
  explicit MariaPool(PoolConfig cfg) : core_(std::make_shared<Core>(std::move(cfg))) {}
  ~MariaPool() override { core_->Close(); }

  errs::Error Ping(Deadline dl) override {
    shards::MayBlock("mysql Ping");
    return RunHere(core_->Ping(core_->Blocking(), dl));
  }

  errs::Result<std::vector<Row>> Query(Deadline dl, std::string_view sql, const Params& params) override {
    shards::MayBlock("mysql Query");
    std::vector<Row> rows;
    ExecResult res;
    if (auto err = RunHere(core_->Run(core_->Blocking(), dl, sql, params, Want::Rows, rows, res))) {
      return errs::Unexpected(err);
    }
    return rows;
  }

  errs::Result<Row> QueryRow(Deadline dl, std::string_view sql, const Params& params) override {
    shards::MayBlock("mysql QueryRow");
    std::vector<Row> rows;
    ExecResult res;
    if (auto err = RunHere(core_->Run(core_->Blocking(), dl, sql, params, Want::FirstRow, rows, res))) {
      return errs::Unexpected(err);
    }
    if (rows.empty()) return errs::Unexpected(ErrNoRows);
    return std::move(rows.front());
  }

  errs::Result<ExecResult> Exec(Deadline dl, std::string_view sql, const Params& params) override {
    shards::MayBlock("mysql Exec");
    std::vector<Row> rows;
    ExecResult res;
    if (auto err = RunHere(core_->Run(core_->Blocking(), dl, sql, params, Want::Exec, rows, res))) {
      return errs::Unexpected(err);
    }
    return res;
  }

  asio::awaitable<errs::Result<std::vector<Row>>> QueryAsync(Deadline dl, std::string_view sql,
                                                              Params params) override {
    auto core = core_;
    Home& h = here(*core, "mysql QueryAsync off the pool's shards");
    std::vector<Row> rows;
    ExecResult res;
    if (auto err = co_await core->Run(h, dl, sql, params, Want::Rows, rows, res)) co_return errs::Unexpected(err);
    co_return std::move(rows);
  }

  asio::awaitable<errs::Result<Row>> QueryRowAsync(Deadline dl, std::string_view sql, Params params) override {
    auto core = core_;
    Home& h = here(*core, "mysql QueryRowAsync off the pool's shards");
    std::vector<Row> rows;
    ExecResult res;
    if (auto err = co_await core->Run(h, dl, sql, params, Want::FirstRow, rows, res)) co_return errs::Unexpected(err);
    if (rows.empty()) co_return errs::Unexpected(ErrNoRows);
    co_return std::move(rows.front());
  }

  asio::awaitable<errs::Result<ExecResult>> ExecAsync(Deadline dl, std::string_view sql, Params params) override {
    auto core = core_;
    Home& h = here(*core, "mysql ExecAsync off the pool's shards");
    std::vector<Row> rows;
    ExecResult res;
    if (auto err = co_await core->Run(h, dl, sql, params, Want::Exec, rows, res)) co_return errs::Unexpected(err);
    co_return res;
  }

  void SetMaxIdle(int n) override { core_->SetMaxIdle(n); }
  void SetMaxOpen(int n) override { core_->SetMaxOpen(n); }
  PoolStats Stats() const override { return core_->Stats(); }
  void Close() override { core_->Close(); }

 private:
  // The caller's home. Off the pool's shards a coroutine uses the blocking set and blocks its
  // thread: fine on the blocking pool, a fault on a shard of some other runtime.
  static Home& here(Core& core, const char* what) {
    Home& h = core.HomeOf(shards::Current());
    if (h.shard == nullptr) shards::MayBlock(what);
    return h;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace

errs::Result<std::shared_ptr<Pool>> Pool::Open(const PoolConfig& config) {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  if (config.host.empty()) return errs::Unexpected(errs::Error::New("mysql: no host given"));
  return std::shared_ptr<Pool>(std::make_shared<MariaPool>(config));
}

}  // namespace share::db
