// The pool against the real MariaDB started by scripts/test.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "eventually.h"
#include "storage/db/db.h"
#include "test_env.h"
#include "thread_state.h"

namespace share::db {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using share::testing::Eventually;

PoolConfig TestConfig(int maxOpen = 0, int maxIdle = 2) {
  auto addr = share::testing::MysqlAddr();
  PoolConfig cfg;
  cfg.host = addr.host;
  cfg.port = addr.port;
  cfg.user = share::testing::MysqlUser();
  cfg.password = share::testing::MysqlPassword();
  cfg.database = share::testing::MysqlDatabase();
  cfg.max_open = maxOpen;
  cfg.max_idle = maxIdle;
  return cfg;
}

std::shared_ptr<Pool> OpenPool(int maxOpen = 0, int maxIdle = 2) {
  auto pool = Pool::Open(TestConfig(maxOpen, maxIdle));
  EXPECT_TRUE(pool.has_value());
  if (!pool) return nullptr;
  auto err = (*pool)->Ping(Deadline::After(5s));
  EXPECT_FALSE(err) << err.Text();
  return *pool;
}

int64_t MustInt(const errs::Result<Row>& row, size_t col = 0) {
  EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().Text());
  if (!row) return -1;
  auto v = row->Int(col);
  EXPECT_TRUE(v.has_value());
  return v.value_or(-1);
}

int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A named server lock taken on a connection of its own: Hold() statements run on other
// connections block on it until Release(), so a test decides when they end, not a SLEEP racing
// the machine's load. The name is per process so parallel test runs do not share it.
class ServerGate {
 public:
  static constexpr const char* kHold = "SELECT GET_LOCK(?, 60), RELEASE_LOCK(?)";
  explicit ServerGate(std::shared_ptr<Pool> own) : pool_(std::move(own)) {
    name_ = fmt::format("it_db_pool_gate_{}", ::getpid());
    held_ = MustInt(pool_->QueryRow(Deadline::After(5s), "SELECT GET_LOCK(?, 5)", {name_})) == 1;
  }
  ~ServerGate() { Release(); }
  bool held() const { return held_; }
  const std::string& name() const { return name_; }
  // Runs a statement on `p` that holds its connection until the gate is released.
  errs::Result<Row> Hold(Pool& p) const { return p.QueryRow(Deadline::After(90s), kHold, {name_, name_}); }
  void Release() {
    if (!held_) return;
    held_ = false;
    EXPECT_EQ(MustInt(pool_->QueryRow(Deadline::After(5s), "SELECT RELEASE_LOCK(?)", {name_})), 1);
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::string name_;
  bool held_ = false;
};

// A table of its own per test run, dropped afterwards.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = OpenPool();
    ASSERT_TRUE(pool_);
    auto r = pool_->Exec(Deadline::After(5s), "DROP TABLE IF EXISTS `db_pool_test_kinds`");
    ASSERT_TRUE(r) << r.error().Text();
    r = pool_->Exec(Deadline::After(5s),
                    "CREATE TABLE `db_pool_test_kinds` (`id` BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,"
                    " `i` BIGINT NULL, `u` BIGINT UNSIGNED NULL, `d` DOUBLE NULL, `s` VARCHAR(255) NULL,"
                    " `b` MEDIUMTEXT NULL, `t` DATETIME NULL) DEFAULT CHARSET=utf8mb4");
    ASSERT_TRUE(r) << r.error().Text();
  }
  void TearDown() override {
    if (pool_) {
      (void)pool_->Exec(Deadline::After(5s), "DROP TABLE IF EXISTS `db_pool_test_kinds`");
      pool_->Close();
    }
  }
  std::shared_ptr<Pool> pool_;
};

TEST_F(PoolTest, EveryParameterKindRoundTrips) {
  const std::string longText(70000, 'x');  // past the first fetch buffer and past the kept size
  const std::string hostile = "中文 ' OR 1=1 -- \\ \"";
  const Time when = Time::Parse("2024-03-05 14:07:09");
  ASSERT_FALSE(when.IsZero());

  const char* insert = "INSERT INTO `db_pool_test_kinds` (`i`,`u`,`d`,`s`,`b`,`t`) VALUES (?,?,?,?,?,?)";
  auto first = pool_->Exec(Deadline::After(5s), insert,
                           {int64_t{-42}, uint64_t{18446744073709551615ull}, 2.5, hostile, longText, when});
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->affected_rows, 1u);
  EXPECT_GT(first->last_insert_id, 0u);
  auto second = pool_->Exec(Deadline::After(5s), insert, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->last_insert_id, first->last_insert_id + 1);
  auto third = pool_->Exec(Deadline::After(5s), insert, {true, 7u, -0.125, std::string_view("sv"), "", Param()});
  ASSERT_TRUE(third) << third.error().Text();

  // Twice, so the second read runs on the buffers the first one grew.
  for (int round = 0; round < 2; ++round) {
    auto rows = pool_->Query(Deadline::After(5s),
                             "SELECT `i`,`u`,`d`,`s`,`b`,`t` FROM `db_pool_test_kinds` WHERE `id`>=? ORDER BY `id`",
                             {first->last_insert_id});
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_EQ(rows->size(), 3u);
    const Row& a = (*rows)[0];
    EXPECT_EQ(a.Int(0).value(), -42);
    EXPECT_EQ(a.Uint(1).value(), 18446744073709551615ull);
    EXPECT_DOUBLE_EQ(a.Double(2).value(), 2.5);
    EXPECT_EQ(a.Str(3), hostile);
    EXPECT_EQ(a.Str(4).size(), longText.size());
    EXPECT_EQ(a.Str(4), longText);
    EXPECT_EQ(a.Str(5), "2024-03-05 14:07:09");
    EXPECT_EQ(a.TimeAt(5), when);

    const Row& b = (*rows)[1];
    ASSERT_EQ(b.size(), 6u);
    for (size_t i = 0; i < b.size(); ++i) EXPECT_TRUE(b.IsNull(i)) << i;
    EXPECT_FALSE(b.Int(0).has_value());
    EXPECT_TRUE(b.TimeAt(5).IsZero());

    const Row& c = (*rows)[2];
    EXPECT_EQ(c.Int(0).value(), 1);
    EXPECT_EQ(c.Uint(1).value(), 7u);
    EXPECT_DOUBLE_EQ(c.Double(2).value(), -0.125);
    EXPECT_EQ(c.Str(3), "sv");
    EXPECT_FALSE(c.IsNull(4));
    EXPECT_EQ(c.Str(4), "");
    EXPECT_TRUE(c.IsNull(5));
  }

  // The hostile text is a value, never SQL.
  EXPECT_EQ(MustInt(pool_->QueryRow(Deadline::After(5s), "SELECT COUNT(*) FROM `db_pool_test_kinds` WHERE `s`=?", {hostile})), 1);
  EXPECT_EQ(MustInt(pool_->QueryRow(Deadline::After(5s), "SELECT COUNT(*) FROM `db_pool_test_kinds` WHERE `s`=?",
                                    {"' OR 1=1 -- "})), 0);

  // Found rows: an UPDATE that rewrites identical values still counts the row it matched.
  auto same = pool_->Exec(Deadline::After(5s), "UPDATE `db_pool_test_kinds` SET `i`=? WHERE `id`=?",
                          {-42, first->last_insert_id});
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(same->affected_rows, 1u);

  auto none = pool_->QueryRow(Deadline::After(5s), "SELECT `id` FROM `db_pool_test_kinds` WHERE `id`=?", {-1});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoRows);
  auto empty = pool_->Query(Deadline::After(5s), "SELECT `id` FROM `db_pool_test_kinds` WHERE `id`=?", {-1});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(PoolTest, ErrorsKeepTheConnection) {
  auto missing = pool_->Query(Deadline::After(5s), "SELECT * FROM `db_pool_test_no_such_table` WHERE `id`=?", {1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            fmt::format("Error 1146 (42S02): Table '{}.db_pool_test_no_such_table' doesn't exist",
                        share::testing::MysqlDatabase()));
  EXPECT_EQ(ErrorNumber(errs::Wrap(missing.error(), "load")), 1146u);

  auto dup = pool_->Exec(Deadline::After(5s), "INSERT INTO `db_pool_test_kinds` (`id`) VALUES (?),(?)", {5, 5});
  ASSERT_FALSE(dup);
  EXPECT_EQ(ErrorNumber(dup.error()), 1062u) << dup.error().Text();

  auto arity = pool_->Exec(Deadline::After(5s), "UPDATE `db_pool_test_kinds` SET `i`=? WHERE `id`=?", {1});
  ASSERT_FALSE(arity);
  EXPECT_EQ(arity.error().Text(), "sql: expected 2 arguments, got 1");

  EXPECT_EQ(pool_->Stats().discarded, 0u);
  EXPECT_EQ(MustInt(pool_->QueryRow(Deadline::After(5s), "SELECT ?+1", {41})), 42);
}

TEST(Pool, PreparesEachStatementOncePerConnection) {
  auto pool = OpenPool(1, 1);  // one connection: every call lands on it
  ASSERT_TRUE(pool);
  const char* status = "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'";
  auto before = pool->QueryRow(Deadline::After(5s), status);
  ASSERT_TRUE(before) << before.error().Text();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(MustInt(pool->QueryRow(Deadline::After(5s), "SELECT ?*2", {i})), i * 2);
  auto after = pool->QueryRow(Deadline::After(5s), status);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Int(1).value() - before->Int(1).value(), 1);
}

TEST(Pool, MaxOpenMakesCallersWaitWithinTheirDeadline) {
  auto pool = OpenPool(1, 1);
  ASSERT_TRUE(pool);
  ServerGate gate(OpenPool(1, 1));
  ASSERT_TRUE(gate.held());
  std::thread holder([&] {
    auto r = gate.Hold(*pool);
    EXPECT_TRUE(r) << r.error().Text();
  });
  // The holder has the only connection once it is open and not idle.
  ASSERT_TRUE(Eventually([&] { auto st = pool->Stats(); return st.open == 1 && st.idle == 0; }));

  auto t0 = Clock::now();
  auto late = pool->QueryRow(Deadline::After(200ms), "SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrDeadline);
  EXPECT_GE(ElapsedMs(t0), 190);
  EXPECT_LT(ElapsedMs(t0), 10000);  // the holder keeps its connection for a minute

  // A caller with time to spare waits for the holder to hand the connection back. Once it is
  // asleep inside the pool it has decided: waiting for the connection, or dialling a second one
  // (which counts as open before the dial starts).
  std::atomic<bool> done{false};
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = share::testing::ThreadId();
    EXPECT_EQ(MustInt(pool->QueryRow(Deadline::After(60s), "SELECT 7")), 7);
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return done || (tid != 0 && share::testing::StaysAsleep(tid)); }));
  EXPECT_FALSE(done.load()) << "ran beside the holder on a pool of one";
  EXPECT_EQ(pool->Stats().open, 1) << "dialled beside the holder on a pool of one";
  gate.Release();
  holder.join();
  waiter.join();
  EXPECT_TRUE(done.load());
  auto st = pool->Stats();
  EXPECT_EQ(st.open, 1);
  EXPECT_EQ(st.discarded, 0u);
}

TEST(Pool, StatementPastItsDeadlineDiscardsTheConnection) {
  auto pool = OpenPool(2, 2);
  ASSERT_TRUE(pool);
  auto t0 = Clock::now();
  auto slow = pool->QueryRow(Deadline::After(200ms), "SELECT SLEEP(20)");
  auto took = ElapsedMs(t0);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), ErrDeadline);
  EXPECT_GE(took, 190);
  EXPECT_LT(took, 10000);  // the deadline ended it, not the statement

  auto st = pool->Stats();
  EXPECT_EQ(st.discarded, 1u);
  EXPECT_EQ(st.open, 0);
  EXPECT_EQ(MustInt(pool->QueryRow(Deadline::After(5s), "SELECT 3")), 3);

  // An Exec past its deadline likewise.
  auto slowExec = pool->Exec(Deadline::After(100ms), "DO SLEEP(20)");
  ASSERT_FALSE(slowExec);
  EXPECT_EQ(slowExec.error(), ErrDeadline);
  EXPECT_EQ(pool->Stats().discarded, 2u);
  EXPECT_EQ(MustInt(pool->QueryRow(Deadline::After(5s), "SELECT 4")), 4);

  // A deadline that is already over sends nothing and keeps the connection.
  auto over = pool->QueryRow(Deadline::After(0ms), "SELECT 5");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ErrDeadline);
  EXPECT_EQ(pool->Stats().discarded, 2u);
}

TEST(Pool, KilledConnectionIsReplacedTransparently) {
  auto pool = OpenPool(1, 1);
  auto killer = OpenPool(1, 1);
  ASSERT_TRUE(pool && killer);
  int64_t id = MustInt(pool->QueryRow(Deadline::After(5s), "SELECT CONNECTION_ID()"));
  ASSERT_GT(id, 0);
  // The id comes from the server itself; KILL takes no placeholder.
  auto k = killer->Exec(Deadline::After(5s), fmt::format("KILL CONNECTION {}", id));
  ASSERT_TRUE(k) << k.error().Text();
  // KILL returns before the server has closed the socket; wait until the connection is gone.
  ASSERT_TRUE(Eventually([&] {
    return MustInt(killer->QueryRow(Deadline::After(5s),
                                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id})) == 0;
  }));

  auto again = pool->QueryRow(Deadline::After(5s), "SELECT CONNECTION_ID()");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(again->Int(0).value(), id);
  EXPECT_EQ(pool->Stats().discarded, 1u);
  EXPECT_EQ(pool->Stats().open, 1);
}

TEST(Pool, ClosedPoolRefusesWork) {
  auto pool = OpenPool();
  ASSERT_TRUE(pool);
  pool->Close();
  auto r = pool->QueryRow(Deadline::After(1s), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrPoolClosed);
  EXPECT_EQ(pool->Stats().open, 0);
}

TEST(Pool, MaxIdleBoundsTheKeptConnections) {
  auto pool = OpenPool(0, 3);
  ASSERT_TRUE(pool);
  // Five callers held at the gate at once need five connections; all come back together.
  auto burst = [&](int wantOpen) {
    ServerGate gate(OpenPool(1, 1));
    ASSERT_TRUE(gate.held());
    std::vector<std::thread> ts;
    for (int i = 0; i < 5; ++i) {
      ts.emplace_back([&] {
        auto r = gate.Hold(*pool);
        EXPECT_TRUE(r) << r.error().Text();
      });
    }
    EXPECT_TRUE(Eventually([&] { auto st = pool->Stats(); return st.open == wantOpen && st.idle == 0; }));
    gate.Release();
    for (auto& t : ts) t.join();
  };
  burst(5);
  auto st = pool->Stats();
  EXPECT_EQ(st.idle, 3);
  EXPECT_EQ(st.open, 3);
  pool->SetMaxOpen(1);  // also bounds the idle connections
  EXPECT_EQ(pool->Stats().open, 1);
  burst(1);
  EXPECT_EQ(pool->Stats().open, 1);
  pool->SetMaxIdle(0);
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(pool->Stats().discarded, 0u);
}

// Many callers, few connections, deadlines that end while waiting for a connection and while a
// statement runs: every connection is accounted for afterwards and the pool still serves.
TEST(Pool, AccountingSurvivesContentionAndTimeouts) {
  auto pool = OpenPool(3, 2);
  ASSERT_TRUE(pool);
  std::atomic<int> ok{0}, late{0}, other{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        bool slow = (i + t) % 5 == 0;
        auto dl = Deadline::After(slow ? 15ms : 2s);
        auto r = slow ? pool->QueryRow(dl, "SELECT SLEEP(?)", {0.05}) : pool->QueryRow(dl, "SELECT ?", {i});
        if (r) ++ok;
        else if (r.error() == ErrDeadline) ++late;
        else {
          ++other;
          ADD_FAILURE() << r.error().Text();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok + late + other, 200);
  EXPECT_GT(late.load(), 0);
  EXPECT_GT(ok.load(), 100);
  auto st = pool->Stats();
  EXPECT_LE(st.open, 3);
  EXPECT_EQ(st.open, st.idle);  // nothing is still checked out
  EXPECT_LE(st.idle, 2);
  EXPECT_EQ(MustInt(pool->QueryRow(Deadline::After(5s), "SELECT 9")), 9);

  // Closing while callers are busy: their connections are closed as they come back.
  ServerGate gate(OpenPool(1, 1));
  ASSERT_TRUE(gate.held());
  std::thread busy([&] { (void)gate.Hold(*pool); });
  ASSERT_TRUE(Eventually([&] { auto s = pool->Stats(); return s.open > s.idle; }));
  pool->Close();
  EXPECT_EQ(pool->Stats().open, 1);  // the busy one is still out
  gate.Release();
  busy.join();
  EXPECT_EQ(pool->Stats().open, 0);
}

}  // namespace
}  // namespace share::db
