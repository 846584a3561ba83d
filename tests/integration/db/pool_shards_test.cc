// The pool's coroutine calls on the shards, against the real MariaDB started by scripts/test:
// the same answers as the blocking calls, each shard on connections of its own, a stuck server
// ending in the time-out and a fresh connection, callers queued for a connection that leave
// their shard serving, and the blocking calls refused on a shard.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eventually.h"
#include "mysql_server.h"
#include "shards/runtime.h"
#include "storage/db/db.h"
#include "test_env.h"

namespace share::db {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using share::testing::Eventually;

PoolConfig ConfigOn(shards::Runtime* rt, int maxOpen, int maxIdle) {
  auto addr = share::testing::MysqlAddr();
  PoolConfig cfg;
  cfg.host = addr.host;
  cfg.port = addr.port;
  cfg.user = share::testing::MysqlUser();
  cfg.password = share::testing::MysqlPassword();
  cfg.database = share::testing::MysqlDatabase();
  cfg.max_open = maxOpen;
  cfg.max_idle = maxIdle;
  cfg.runtime = rt;
  return cfg;
}

// A pool whose coroutine calls run on `rt`; no connection yet.
std::shared_ptr<Pool> OpenOn(shards::Runtime* rt, int maxOpen = 0, int maxIdle = 4) {
  auto pool = Pool::Open(ConfigOn(rt, maxOpen, maxIdle));
  EXPECT_TRUE(pool.has_value());
  return pool ? *pool : nullptr;
}

// Runs `coro` on `shard` and waits (on the test's thread) for its result.
template <class T>
T RunOn(shards::Shard& shard, asio::awaitable<T> coro) {
  return asio::co_spawn(shard.Io(), std::move(coro), asio::use_future).get();
}

int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

int64_t IntOf(const errs::Result<Row>& row, size_t col = 0) {
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().Text());
  if (!row) return -1;
  return row->Int(col).value_or(-1);
}

// The server connection a coroutine's statement ran on.
asio::awaitable<int64_t> ConnectionId(Pool& pool) {
  co_return IntOf(co_await pool.QueryRowAsync(Deadline::After(10s), "SELECT CONNECTION_ID()"));
}

struct Timed {
  errs::Error err;
  int64_t ms = 0;
};
asio::awaitable<Timed> TimedRow(Pool& pool, Deadline dl, std::string_view sql) {
  auto t0 = Clock::now();
  auto r = co_await pool.QueryRowAsync(dl, sql);
  co_return Timed{r ? errs::Error() : r.error(), ElapsedMs(t0)};
}

// A named server lock held on a blocking connection of its own: statements of kHold wait for
// it at the server, holding their connection, until Release().
class ServerGate {
 public:
  static constexpr const char* kHold = "SELECT GET_LOCK(?, 60), RELEASE_LOCK(?), CONNECTION_ID()";
  ServerGate() : pool_(OpenOn(nullptr, 1, 1)), name_(fmt::format("it_db_shards_gate_{}", ::getpid())) {
    held_ = IntOf(pool_->QueryRow(Deadline::After(5s), "SELECT GET_LOCK(?, 5)", {name_})) == 1;
  }
  ~ServerGate() { Release(); }
  bool held() const { return held_; }
  // kHold on `pool` from a coroutine: the connection id it held, or -1.
  asio::awaitable<int64_t> Hold(Pool& pool, Deadline dl) const {
    Params args{name_, name_};
    auto r = co_await pool.QueryRowAsync(dl, kHold, std::move(args));
    EXPECT_TRUE(r) << r.error().Text();
    co_return r ? r->Int(2).value_or(-1) : -1;
  }
  void Release() {
    if (!held_) return;
    held_ = false;
    EXPECT_EQ(IntOf(pool_->QueryRow(Deadline::After(5s), "SELECT RELEASE_LOCK(?)", {name_})), 1);
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::string name_;
  bool held_ = false;
};

// ---- The same answers either way ----

enum class Call { Query, QueryRow, Exec };

struct Case {
  const char* what;
  Call call;
  std::string sql;
  Params params;
  bool expired = false;  // the deadline is over before the call
};

std::string Render(const Row& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); ++i) {
    out += row.IsNull(i) ? "NULL" : row.String(i);
    out += i + 1 < row.size() ? "|" : ";";
  }
  return out;
}
std::string Render(const errs::Result<std::vector<Row>>& r) {
  if (!r) return "error: " + r.error().Text();
  std::string out;
  for (const auto& row : *r) out += Render(row);
  return out;
}
std::string Render(const errs::Result<Row>& r) {
  if (!r) return "error: " + r.error().Text();
  return Render(*r);
}
std::string Render(const errs::Result<ExecResult>& r) {
  if (!r) return "error: " + r.error().Text();
  return fmt::format("affected={}", r->affected_rows);
}

Deadline DeadlineOf(const Case& c) { return c.expired ? Deadline::After(0ms) : Deadline::After(10s); }

std::string Blocking(Pool& pool, const Case& c) {
  switch (c.call) {
    case Call::Query: return Render(pool.Query(DeadlineOf(c), c.sql, c.params));
    case Call::QueryRow: return Render(pool.QueryRow(DeadlineOf(c), c.sql, c.params));
    case Call::Exec: return Render(pool.Exec(DeadlineOf(c), c.sql, c.params));
  }
  return {};
}

asio::awaitable<std::string> OnShard(Pool& pool, const Case& c, shards::Shard& shard) {
  std::string out;
  switch (c.call) {
    case Call::Query: out = Render(co_await pool.QueryAsync(DeadlineOf(c), c.sql, c.params)); break;
    case Call::QueryRow: out = Render(co_await pool.QueryRowAsync(DeadlineOf(c), c.sql, c.params)); break;
    case Call::Exec: out = Render(co_await pool.ExecAsync(DeadlineOf(c), c.sql, c.params)); break;
  }
  // Whatever the statement waited on, the coroutine is back on its own shard.
  if (shards::Current() != &shard) out += " (resumed off its shard)";
  co_return out;
}

class PoolOnShards : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = OpenOn(&rt_);
    ASSERT_TRUE(pool_);
    for (const char* sql :
         {"DROP TABLE IF EXISTS `db_shards_test`",
          "CREATE TABLE `db_shards_test` (`id` BIGINT NOT NULL PRIMARY KEY, `s` MEDIUMTEXT NULL, `n` INT NULL)"
          " DEFAULT CHARSET=utf8mb4"}) {
      auto r = pool_->Exec(Deadline::After(5s), sql);
      ASSERT_TRUE(r) << r.error().Text();
    }
    auto r = pool_->Exec(Deadline::After(5s), "INSERT INTO `db_shards_test` VALUES (1,?,7),(2,NULL,NULL),(3,?,-1)",
                         {"中文 ' OR 1=1 --", std::string(70000, 'x')});
    ASSERT_TRUE(r) << r.error().Text();
  }
  void TearDown() override {
    if (pool_) {
      (void)pool_->Exec(Deadline::After(5s), "DROP TABLE IF EXISTS `db_shards_test`");
      pool_->Close();
    }
  }
  shards::Runtime rt_{2, 1};
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolOnShards, CoroutinesGetTheAnswersOfTheBlockingCalls) {
  const std::string db = share::testing::MysqlDatabase();
  const std::vector<Case> cases = {
      {"rows with NULLs and text past the first buffer", Call::Query,
       "SELECT `id`,`s`,`n` FROM `db_shards_test` ORDER BY `id`", {}},
      {"bound parameter", Call::Query, "SELECT `n` FROM `db_shards_test` WHERE `id`>? ORDER BY `id`", {1}},
      {"hostile text is a value", Call::Query, "SELECT `id` FROM `db_shards_test` WHERE `s`=?", {"' OR 1=1 --"}},
      {"no rows", Call::Query, "SELECT `id` FROM `db_shards_test` WHERE `id`=?", {-1}},
      {"first row only", Call::QueryRow, "SELECT `id` FROM `db_shards_test` ORDER BY `id` DESC", {}},
      {"no row", Call::QueryRow, "SELECT `id` FROM `db_shards_test` WHERE `id`=?", {-1}},
      {"found rows count matched rows", Call::Exec, "UPDATE `db_shards_test` SET `n`=`n` WHERE `id`<=?", {2}},
      {"duplicate key", Call::Exec, "INSERT INTO `db_shards_test` (`id`) VALUES (?)", {1}},
      {"missing table", Call::Query, "SELECT * FROM `db_shards_test_none` WHERE `id`=?", {1}},
      {"syntax error", Call::Exec, "UPDATE WHERE", {}},
      {"wrong arity", Call::QueryRow, "SELECT `id` FROM `db_shards_test` WHERE `id`=? AND `n`=?", {1}},
      {"deadline already over", Call::QueryRow, "SELECT 1", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want = Blocking(*pool_, c);
    for (unsigned s = 0; s < rt_.Size(); ++s) {
      EXPECT_EQ(RunOn(rt_.At(s), OnShard(*pool_, c, rt_.At(s))), want) << "shard " << s;
    }
  }
  // The error values keep their identity, and the server's errors their texts.
  auto none = RunOn(rt_.At(0), pool_->QueryRowAsync(Deadline::After(5s), "SELECT 1 FROM DUAL WHERE 1=0"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoRows);
  auto late = RunOn(rt_.At(1), pool_->ExecAsync(Deadline::After(0ms), "DO 1"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrDeadline);
  auto missing = RunOn(rt_.At(1), pool_->QueryAsync(Deadline::After(5s), "SELECT * FROM `db_shards_test_none`"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), fmt::format("Error 1146 (42S02): Table '{}.db_shards_test_none' doesn't exist", db));
  EXPECT_EQ(ErrorNumber(missing.error()), 1146u);
  EXPECT_EQ(pool_->Stats().discarded, 0u);

  pool_->Close();
  auto closed = RunOn(rt_.At(0), pool_->QueryRowAsync(Deadline::After(5s), "SELECT 1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), ErrPoolClosed);
  EXPECT_EQ(pool_->Stats().open, 0);
}

TEST_F(PoolOnShards, EachShardKeepsItsOwnConnections) {
  pool_->SetMaxIdle(8);
  std::vector<int64_t> ids;
  for (unsigned s = 0; s < rt_.Size(); ++s) {
    // Three statements in a row on one shard land on one connection, prepared once on it.
    ids.push_back(RunOn(rt_.At(s), [](Pool& pool) -> asio::awaitable<int64_t> {
      const char* prepares = "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'";
      int64_t first = co_await ConnectionId(pool);
      auto before = co_await pool.QueryRowAsync(Deadline::After(5s), prepares);
      for (int i = 0; i < 2; ++i) EXPECT_EQ(co_await ConnectionId(pool), first);
      auto after = co_await pool.QueryRowAsync(Deadline::After(5s), prepares);
      EXPECT_TRUE(before && after);
      if (before && after) {
        EXPECT_EQ(after->Int(1).value() - before->Int(1).value(), 0);  // nothing prepared again
      }
      co_return first;
    }(*pool_)));
  }
  auto blocking = pool_->QueryRow(Deadline::After(5s), "SELECT CONNECTION_ID()");
  ASSERT_TRUE(blocking) << blocking.error().Text();
  ids.push_back(blocking->Int(0).value());
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size()) << "a connection shared between homes";
  auto st = pool_->Stats();
  EXPECT_EQ(st.open, static_cast<int>(ids.size()));
  EXPECT_EQ(st.idle, st.open);
}

// ---- A stuck server ----

TEST(PoolOnShardsFrozen, AStatementOnAStuckServerTimesOutAndTheShardDialsAfresh) {
  shards::Runtime rt(2, 1);
  auto pool = OpenOn(&rt, 4, 4);
  ASSERT_TRUE(pool);
  auto& shard = rt.At(0);
  const int64_t before = RunOn(shard, ConnectionId(*pool));  // an idle connection on the shard now
  ASSERT_GT(before, 0);
  {
    share::testing::MysqlPause pause;
    auto t = RunOn(shard, TimedRow(*pool, Deadline::After(300ms), "SELECT 1"));
    EXPECT_EQ(t.err, ErrDeadline) << t.err.Text();
    EXPECT_GE(t.ms, 295);
    EXPECT_LT(t.ms, 300 + 3000);  // the deadline ended it, not the server
    auto st = pool->Stats();
    EXPECT_EQ(st.discarded, 1u);
    EXPECT_EQ(st.open, 0);

    // A dial to the stuck server (the kernel accepts, nobody greets) ends at its deadline too.
    t = RunOn(shard, TimedRow(*pool, Deadline::After(200ms), "SELECT 1"));
    EXPECT_EQ(t.err, ErrDeadline) << t.err.Text();
    EXPECT_GE(t.ms, 195);
    EXPECT_LT(t.ms, 200 + 3000);
    EXPECT_EQ(pool->Stats().open, 0);
  }
  // Resumed: the shard's next statement works, on a new connection.
  auto after = RunOn(shard, ConnectionId(*pool));
  EXPECT_GT(after, 0);
  EXPECT_NE(after, before);
  auto st = pool->Stats();
  EXPECT_EQ(st.discarded, 1u);
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.idle, 1);
}

// ---- Waiting for a connection ----

TEST(PoolOnShardsWaiting, CallersQueuedForAConnectionLeaveTheShardServing) {
  shards::Runtime rt(1, 1);
  auto pool = OpenOn(&rt, 2, 2);
  ASSERT_TRUE(pool);
  ServerGate gate;
  ASSERT_TRUE(gate.held());
  auto& shard = rt.At(0);

  // Other work of the shard: a timer that ticks every 5 ms.
  std::atomic<int> ticks{0};
  std::atomic<bool> stop{false};
  auto ticker = asio::co_spawn(
      shard.Io(),
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (!stop) {
          t.expires_after(5ms);
          co_await t.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::use_future);

  // Ten callers on the one shard, two connections: two hold theirs at the gate, eight queue.
  constexpr int kCallers = 10;
  std::vector<std::future<int64_t>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(asio::co_spawn(
        shard.Io(), [&]() { return gate.Hold(*pool, Deadline::After(30s)); }, asio::use_future));
  }
  ASSERT_TRUE(Eventually([&] { auto st = pool->Stats(); return st.open == 2 && st.idle == 0; }));

  // A queued caller whose deadline ends gets the time-out on time, on the same shard.
  auto late = RunOn(shard, TimedRow(*pool, Deadline::After(150ms), "SELECT 1"));
  EXPECT_EQ(late.err, ErrDeadline) << late.err.Text();
  EXPECT_GE(late.ms, 145);
  EXPECT_LT(late.ms, 150 + 3000);
  // And the shard's other work goes on while they wait.
  const int seen = ticks;
  EXPECT_TRUE(Eventually([&] { return ticks >= seen + 20; }));
  for (auto& c : callers) EXPECT_EQ(c.wait_for(0s), std::future_status::timeout) << "ran past the gate";

  gate.Release();
  std::set<int64_t> used;
  for (auto& c : callers) used.insert(c.get());
  EXPECT_EQ(used.size(), 2u) << "every caller ran on one of the two connections";
  EXPECT_FALSE(used.contains(-1));
  stop = true;
  ticker.get();
  auto st = pool->Stats();
  EXPECT_EQ(st.open, 2);
  EXPECT_EQ(st.idle, 2);
  EXPECT_EQ(st.discarded, 0u);
}

// max_open bounds the connections of all shards and the blocking callers together. A shard that
// needs more than it has gets the idle connections of the others, not a time-out.
TEST(PoolOnShardsWaiting, IdleConnectionsMoveToTheShardThatNeedsThem) {
  shards::Runtime rt(2, 1);
  auto pool = OpenOn(&rt, 2, 2);
  ASSERT_TRUE(pool);
  const int64_t onShard1 = RunOn(rt.At(1), ConnectionId(*pool));
  auto blocking = pool->QueryRow(Deadline::After(5s), "SELECT CONNECTION_ID()");
  ASSERT_TRUE(blocking) << blocking.error().Text();
  const int64_t inBlockingSet = blocking->Int(0).value();
  ASSERT_NE(onShard1, inBlockingSet);
  ASSERT_EQ(pool->Stats().open, 2);
  ASSERT_EQ(pool->Stats().idle, 2);

  ServerGate gate;
  ASSERT_TRUE(gate.held());
  std::vector<std::future<int64_t>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(asio::co_spawn(
        rt.At(0).Io(), [&]() { return gate.Hold(*pool, Deadline::After(15s)); }, asio::use_future));
  }
  // Both of shard 0's callers hold a connection at once: the pool's two, none idle elsewhere.
  EXPECT_TRUE(Eventually([&] { auto st = pool->Stats(); return st.open == 2 && st.idle == 0; }, 10s));
  gate.Release();
  std::set<int64_t> used{holders[0].get(), holders[1].get()};
  EXPECT_EQ(used, (std::set<int64_t>{onShard1, inBlockingSet}));
  // Registered on shard 0 now: it goes on using them.
  const int64_t again = RunOn(rt.At(0), ConnectionId(*pool));
  EXPECT_TRUE(used.contains(again)) << again;
  auto st = pool->Stats();
  EXPECT_EQ(st.open, 2);
  EXPECT_EQ(st.discarded, 0u);
}

// ---- Blocking calls on a shard ----

TEST(PoolOnShardsDeathTest, BlockingCallsAbortOnAShard) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        shards::Runtime rt(1, 1);
        auto pool = OpenOn(&rt);
        RunOn(rt.At(0), [](Pool& p) -> asio::awaitable<int> {
          (void)p.QueryRow(Deadline::After(1s), "SELECT 1");
          co_return 0;
        }(*pool));
      },
      "blocking call on shard 0: mysql QueryRow");
  // A coroutine on a shard of some other runtime has no connections of its own in this pool:
  // it would block that shard.
  EXPECT_DEATH(
      {
        shards::Runtime mine(1, 1);
        shards::Runtime other(1, 1);
        auto pool = OpenOn(&mine);
        RunOn(other.At(0), pool->QueryRowAsync(Deadline::After(1s), "SELECT 1"));
      },
      "blocking call on shard 0: mysql QueryRowAsync off the pool's shards");
}

}  // namespace
}  // namespace share::db
