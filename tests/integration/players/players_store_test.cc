// Player state through real Redis and MariaDB: round trips, the daily reset, the same-second
// save, a Redis that is down, hangs or refuses writes, a MySQL that fails a save, the refill of
// the Redis copy beside a save, and the player's lease. Merchant ids start with "it-pl-".
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <thread>

#include "eventually.h"
#include "player_gates.h"
#include "players/players.h"
#include "redis_server.h"
#include "storage/db/db.h"
#include "storage/redis/redis.h"
#include "test_env.h"
#include "test_pool.h"

namespace share::players {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deadline of the calls under test, and the SQL budget of a save: far above what they need, as
// MariaDB is shared with the tests that run beside this one. The daemon's own 200 ms budget is
// not what these tests are about.
constexpr auto kCall = 10s;

long Millis(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

std::shared_ptr<db::Pool> OpenPool() { return share::testing::OpenTestPool(); }

std::shared_ptr<redis::Client> OpenRedis(std::string addr = {}) {
  redis::Options o;
  o.addr = addr.empty() ? testing::RedisAddr().Text() : addr;
  o.pool_size = 4;
  o.pool_timeout_s = 1;
  return redis::Client::New(o);
}

// Yesterday at 23:59:00 local time.
Time YesterdayLate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= 1;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return Time(std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// The test Redis over its memory limit until the end of the scope: it refuses writes and still
// serves reads and deletes.
class RedisRefusesWrites {
 public:
  explicit RedisRefusesWrites(redis::Client& rc) : rc_(rc) {
    auto was = rc_.Do(Deadline::After(2s), {"CONFIG", "GET", "maxmemory"});
    if (!was || was->elements.size() != 2) throw std::runtime_error("CONFIG GET maxmemory failed");
    was_ = was->elements[1].str;
    if (!rc_.Do(Deadline::After(2s), {"CONFIG", "SET", "maxmemory", "1"})) throw std::runtime_error("CONFIG SET failed");
  }
  ~RedisRefusesWrites() { (void)rc_.Do(Deadline::After(2s), {"CONFIG", "SET", "maxmemory", was_}); }
  RedisRefusesWrites(const RedisRefusesWrites&) = delete;
  RedisRefusesWrites& operator=(const RedisRefusesWrites&) = delete;

 private:
  redis::Client& rc_;
  std::string was_;
};

class PlayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = OpenPool();
    redis_ = OpenRedis();
    repo_ = std::make_unique<Repository>(pool_, redis_, Options());
    Clean();
  }
  void TearDown() override { Clean(); }
  void Clean() {
    ASSERT_TRUE(pool_->Exec(Deadline::After(5s), "DELETE FROM players WHERE `mch_id` LIKE 'it-pl-%'"));
    // Records and leases alike.
    auto keys = redis_->Do(Deadline::After(2s), {"KEYS", "sv2:it-pl-*"});
    ASSERT_TRUE(keys) << keys.error().Text();
    for (const auto& k : keys->elements) (void)redis_->Del(Deadline::After(2s), k.str);
  }
  static RepositoryOptions Options() {
    RepositoryOptions o;
    o.save_timeout = kCall;
    return o;
  }
  int64_t Rows(const std::string& mch) {
    auto r = pool_->QueryRow(Deadline::After(2s), "SELECT COUNT(*) FROM players WHERE `mch_id`=?", {mch});
    return r ? r->Int(0).value_or(-1) : -1;
  }
  std::string Stored(const std::string& mch, const std::string& openid) {
    auto r = pool_->QueryRow(Deadline::After(2s), "SELECT `data` FROM players WHERE `mch_id`=? AND `openid`=?",
                             {mch, openid});
    return r ? r->String(0) : "";
  }
  // The Redis copy, or nothing when there is none.
  std::optional<std::string> Cached(const std::string& mch, const std::string& openid) {
    auto v = redis_->Get(Deadline::After(2s), CacheKey(mch, openid));
    if (!v) {
      EXPECT_EQ(v.error(), redis::ErrNil) << v.error().Text();
      return std::nullopt;
    }
    return *v;
  }
  // Saves `d` for the player through the test's repository: the row and its Redis copy.
  void Seed(const std::string& mch, const std::string& openid, const PlayerData& d) {
    Player p(*repo_, mch, openid);
    p.Data = d;
    ASSERT_FALSE(p.Save(Deadline::After(kCall)));
  }
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<redis::Client> redis_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(PlayersTest, NewPlayerSavesAndReadsBackThroughRedisAndMySQL) {
  Player p(*repo_, "it-pl-1", "42");
  EXPECT_EQ(p.GetPlayerData(Deadline::After(kCall)), db::ErrNoRows);
  p.Data.ShareToGroup = 3;
  p.Data.TodayShareToGroup = 2;
  p.Data.FuncStatusMap["revive"] = {1, 1700000000};
  ASSERT_FALSE(p.Save(Deadline::After(kCall)));
  EXPECT_GT(p.ID, 0);  // UPDATE matched nothing, the INSERT gave the id
  EXPECT_EQ(Rows("it-pl-1"), 1);
  auto json = Encode(p.Data).value();
  EXPECT_EQ(Stored("it-pl-1", "42"), json);
  EXPECT_EQ(redis_->Get(Deadline::After(2s), "sv2:it-pl-1:u_42").value(), json);
  auto ttl = redis_->Do(Deadline::After(2s), {"TTL", "sv2:it-pl-1:u_42"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 1790);

  Player fromCache(*repo_, "it-pl-1", "42");
  ASSERT_TRUE(fromCache.loadFromCache(Deadline::After(kCall)));
  EXPECT_EQ(fromCache.Data, p.Data);

  // Without the Redis copy the row is read, and the copy is written back.
  ASSERT_EQ(redis_->Del(Deadline::After(2s), "sv2:it-pl-1:u_42").value(), 1);
  Player fromDB(*repo_, "it-pl-1", "42");
  ASSERT_FALSE(fromDB.GetPlayerData(Deadline::After(kCall)));
  EXPECT_EQ(fromDB.ID, p.ID);
  EXPECT_EQ(fromDB.Data, p.Data);
  EXPECT_EQ(fromDB.UpdateTime, p.Data.UpdateTime.String());
  EXPECT_EQ(redis_->Get(Deadline::After(2s), "sv2:it-pl-1:u_42").value(), json);

  // A later save updates the one row.
  fromDB.Data.ShareToGroup = 4;
  ASSERT_FALSE(fromDB.Save(Deadline::After(kCall)));
  EXPECT_EQ(Rows("it-pl-1"), 1);
  EXPECT_EQ(Decode(Stored("it-pl-1", "42")).value().ShareToGroup, 4);
}

TEST_F(PlayersTest, IdenticalSaveWithinOneSecondKeepsOneRowAndNoError) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    Clean();
    Player p(*repo_, "it-pl-2", "7");
    p.Data.AD = 1;
    ASSERT_FALSE(p.Save(Deadline::After(kCall)));
    std::string first = Stored("it-pl-2", "7");
    Time before = p.Data.UpdateTime;
    auto err = p.Save(Deadline::After(kCall));
    if (p.Data.UpdateTime.String() != before.String()) continue;  // crossed a second: try again
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(Stored("it-pl-2", "7"), first);  // the very same bytes were written
    EXPECT_EQ(Rows("it-pl-2"), 1);
    return;
  }
  FAIL() << "never managed two saves within one second";
}

TEST_F(PlayersTest, RecordOfYesterdayIsResetWhenLoadedToday) {
  PlayerData old;
  old.UpdateTime = YesterdayLate();
  old.ShareToGroup = 9;
  old.ShareToGroupDays = 2;
  old.TodayShareToGroup = 4;
  old.TodayAD = 3;
  old.ShareRejectCount = 2;
  old.FissionUserShareCount = 5;
  old.FuncStatusMap["revive"] = {2, 1};
  std::string json = Encode(old).value();

  // From Redis.
  ASSERT_FALSE(redis_->Set(Deadline::After(2s), "sv2:it-pl-3:u_9", json, 60s));
  Player cached(*repo_, "it-pl-3", "9");
  ASSERT_FALSE(cached.GetPlayerData(Deadline::After(kCall)));
  EXPECT_EQ(cached.Data.TodayShareToGroup, 0);
  EXPECT_EQ(cached.Data.TodayAD, 0);
  EXPECT_EQ(cached.Data.ShareRejectCount, 0);
  EXPECT_EQ(cached.Data.ShareToGroup, 9);
  EXPECT_EQ(cached.Data.ShareToGroupDays, 2);
  EXPECT_EQ(cached.Data.FissionUserShareCount, 5);
  EXPECT_EQ(cached.Data.FuncStatusMap.at("revive").Val, 2);

  // From MySQL: the same reset, and Redis gets the bytes as stored, not the reset record.
  ASSERT_EQ(redis_->Del(Deadline::After(2s), "sv2:it-pl-3:u_9").value(), 1);
  ASSERT_TRUE(pool_->Exec(Deadline::After(2s), "INSERT INTO players(`mch_id`,`openid`,`data`,`update`) VALUES(?,?,?,?)",
                          {"it-pl-3", "9", json, old.UpdateTime.String()}));
  Player stored(*repo_, "it-pl-3", "9");
  ASSERT_FALSE(stored.GetPlayerData(Deadline::After(kCall)));
  EXPECT_EQ(stored.Data, cached.Data);
  EXPECT_EQ(redis_->Get(Deadline::After(2s), "sv2:it-pl-3:u_9").value(), json);

  // A record never saved ("up" empty) counts as not today.
  PlayerData blank;
  blank.TodayAD = 1;
  ASSERT_FALSE(redis_->Set(Deadline::After(2s), "sv2:it-pl-3:u_9", Encode(blank).value(), 60s));
  Player unstamped(*repo_, "it-pl-3", "9");
  ASSERT_FALSE(unstamped.GetPlayerData(Deadline::After(kCall)));
  EXPECT_EQ(unstamped.Data.TodayAD, 0);
}

TEST_F(PlayersTest, EmptyOpenIDIsRefusedUnlessItsKeyExists) {
  Player p(*repo_, "it-pl-1", "");
  auto err = p.GetPlayerData(Deadline::After(kCall));
  EXPECT_EQ(err, ErrEmptyOpenID);
  EXPECT_EQ(err.Text(), "openid can not be empty");
  ASSERT_FALSE(redis_->Set(Deadline::After(2s), "sv2:it-pl-1:u_", R"({"stg":1})", 60s));
  EXPECT_FALSE(p.GetPlayerData(Deadline::After(kCall)));
  EXPECT_EQ(p.Data.ShareToGroup, 1);
}

TEST_F(PlayersTest, UndecodableRowIsUncertainAndNeverSavedOver) {
  // Counts in a form this program cannot read (a later version's, a hand edit): still the
  // player's counts.
  const std::string row = R"({"ad":7,"stg":"many"})";
  ASSERT_TRUE(pool_->Exec(Deadline::After(2s), "INSERT INTO players(`mch_id`,`openid`,`data`) VALUES(?,?,?)",
                          {"it-pl-4", "1", row}));
  Player bad(*repo_, "it-pl-4", "1");
  auto err = bad.GetPlayerData(Deadline::After(kCall));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field PlayerData.stg of type int32");
  EXPECT_EQ(bad.Data, PlayerData{});
  // Like a failing store: what the caller holds is not the player, and saving it (the daily
  // reset does, at once) would wipe the counts.
  EXPECT_TRUE(bad.Uncertain);
  bad.Data.TodayAD = 1;
  EXPECT_TRUE(bad.Save(Deadline::After(kCall)));
  EXPECT_EQ(Stored("it-pl-4", "1"), row);
  EXPECT_FALSE(Cached("it-pl-4", "1").has_value());

  // Garbage in Redis: the row is read instead.
  ASSERT_TRUE(pool_->Exec(Deadline::After(2s), "UPDATE players SET `data`=? WHERE `mch_id`=?", {R"({"stg":5})", "it-pl-4"}));
  ASSERT_FALSE(redis_->Set(Deadline::After(2s), "sv2:it-pl-4:u_1", "{broken", 60s));
  Player p(*repo_, "it-pl-4", "1");
  ASSERT_FALSE(p.GetPlayerData(Deadline::After(kCall)));
  EXPECT_EQ(p.Data.ShareToGroup, 5);
  EXPECT_GT(p.ID, 0);
  EXPECT_FALSE(p.Uncertain);
}

// MySQL is written first. A save it does not take is an error (the caller answers so, and the
// client reports again) and leaves the Redis copy as it was: a copy ahead of the row would be
// a count that lives only until the copy expires.
TEST_F(PlayersTest, SaveThatMySQLRefusesIsAnErrorAndRedisStaysBehind) {
  db::PoolConfig closed;
  closed.host = "127.0.0.1";
  closed.port = testing::FreePort();
  closed.user = "nobody";
  closed.database = "none";
  closed.connect_timeout_ms = 200;
  auto unreachable = db::Pool::Open(closed);
  ASSERT_TRUE(unreachable) << unreachable.error().Text();
  auto one = testing::OpenTestPool(1, 1);

  struct Case {
    const char* name;
    std::shared_ptr<db::Pool> pool;
    bool stall;           // the pool's one connection held: a database that does not answer
    bool deadlinePassed;  // the caller's deadline over before the save
    bool leaseRunsOut;    // the statement may still be applied: nobody may change the player
                          // until the lease has run out
  } cases[] = {
      {"deadline passed", pool_, false, true, false},
      {"database unreachable", *unreachable, false, false, false},
      {"database stalled", one, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    PlayerData before;
    before.AD = 2;
    before.TodayAD = 1;
    Seed("it-pl-5", "1", before);
    const std::string row = Stored("it-pl-5", "1");
    ASSERT_EQ(Cached("it-pl-5", "1"), row);

    RepositoryOptions o = Options();
    o.save_timeout = 300ms;
    Repository repo(c.pool, redis_, o);
    Player p(repo, "it-pl-5", "1");
    ASSERT_FALSE(p.Lock(Deadline::After(kCall)));
    ASSERT_FALSE(p.GetPlayerData(Deadline::After(kCall)));  // from the Redis copy
    p.Data.AD = 3;
    p.Data.TodayAD = 2;
    std::optional<testing::PoolGate> gate;
    if (c.stall) gate.emplace(c.pool, "it-pl-5-stall");
    Deadline deadline = Deadline::After(c.deadlinePassed ? 0ms : kCall);
    while (c.deadlinePassed && !deadline.Expired()) std::this_thread::yield();
    EXPECT_TRUE(p.Save(deadline));
    gate.reset();
    EXPECT_EQ(Stored("it-pl-5", "1"), row);
    EXPECT_EQ(Cached("it-pl-5", "1"), row) << "Redis ahead of MySQL";
    // This copy of the player is not saved again.
    EXPECT_TRUE(p.Uncertain);
    p.Unlock();
    EXPECT_EQ(redis_->Get(Deadline::After(2s), LeaseKey("it-pl-5", "1")).has_value(), c.leaseRunsOut);
  }
}

// Once MySQL has the record the save stands; a Redis copy that could not be written is deleted,
// so the next load reads the row instead of an older copy and saves over it.
TEST_F(PlayersTest, SaveWhoseRedisWriteFailsLeavesNoOlderCopy) {
  struct Case {
    const char* name;
    bool lease;
    bool refuseWrites;  // Redis over its memory limit: writes refused, reads and deletes served
  } cases[] = {
      {"Redis refuses writes", false, true},
      {"Redis refuses writes, under the lease", true, true},
      {"lease passed to another request", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clean();
    PlayerData before;
    before.AD = 4;
    Seed("it-pl-9", "1", before);

    Player p(*repo_, "it-pl-9", "1");
    if (c.lease) {
      ASSERT_FALSE(p.Lock(Deadline::After(kCall)));
    }
    ASSERT_FALSE(p.GetPlayerData(Deadline::After(kCall)));
    p.Data.AD = 5;
    {
      std::optional<RedisRefusesWrites> full;
      if (c.refuseWrites) {
        full.emplace(*redis_);
      } else {
        // The lease ran out and another request took it.
        ASSERT_FALSE(redis_->Set(Deadline::After(2s), LeaseKey("it-pl-9", "1"), "another-request", 10s));
      }
      EXPECT_FALSE(p.Save(Deadline::After(kCall)));
    }
    EXPECT_EQ(Decode(Stored("it-pl-9", "1")).value().AD, 5);
    EXPECT_FALSE(Cached("it-pl-9", "1").has_value()) << "an older copy left in Redis";
    p.Unlock();
    (void)redis_->Del(Deadline::After(2s), LeaseKey("it-pl-9", "1"));
    Player next(*repo_, "it-pl-9", "1");
    ASSERT_FALSE(next.GetPlayerData(Deadline::After(kCall)));
    EXPECT_EQ(next.Data.AD, 5);
  }
}

// A load from MySQL that did not take the lease (GetLimit, share data) refills the Redis copy
// only where there is none: a save that came between its SELECT and its refill left a newer
// copy, which the refill would otherwise take back.
TEST_F(PlayersTest, RefillFromMySQLNeverReplacesANewerCopy) {
  PlayerData v1;
  v1.AD = 1;
  Seed("it-pl-7", "1", v1);
  ASSERT_EQ(redis_->Del(Deadline::After(2s), CacheKey("it-pl-7", "1")).value(), 1);

  // The reader: one Redis connection, and Redis calls that may wait for it.
  redis::Options ro;
  ro.addr = testing::RedisAddr().Text();
  ro.pool_size = 1;
  ro.pool_timeout_s = 30;
  ro.read_timeout_ms = 30000;
  auto readerRedis = redis::Client::New(ro);
  RepositoryOptions o = Options();
  o.cache_timeout = 20s;
  Repository readerRepo(pool_, readerRedis, o);
  Player reader(readerRepo, "it-pl-7", "1");

  std::optional<testing::PlayersTableLock> table(std::in_place);
  errs::Error loadErr;
  std::thread load([&] { loadErr = reader.GetPlayerData(Deadline::After(30s)); });
  const std::string select = "SELECT `id`, `data`, `update` FROM players";
  // Its GET missed; its SELECT waits for the table. Hold its Redis connection, then let the
  // SELECT read the row.
  ASSERT_TRUE(testing::Eventually([&] { return testing::PlayersTableLock::Running(*pool_, select); }));
  testing::RedisClientGate gate(*readerRedis, *redis_, "it-pl-7-gate");
  table.reset();
  ASSERT_TRUE(testing::Eventually([&] { return !testing::PlayersTableLock::Running(*pool_, select); }));

  // A save between the reader's SELECT and its refill.
  PlayerData v2 = v1;
  v2.AD = 2;
  Seed("it-pl-7", "1", v2);
  const std::string row = Stored("it-pl-7", "1");
  ASSERT_EQ(Cached("it-pl-7", "1"), row);

  gate.Release();
  load.join();
  EXPECT_FALSE(loadErr) << loadErr.Text();
  EXPECT_EQ(reader.Data.AD, 1);  // it read the row before the save
  EXPECT_EQ(Cached("it-pl-7", "1"), row) << "the refill took the save back";
}

// The lease: one holder at a time across everything that shares the Redis, given back by its
// holder only, and run out on its own when the holder is gone; a save never outlives it.
TEST_F(PlayersTest, LeaseExcludesOthersUntilGivenBackOrRunOut) {
  RepositoryOptions o = Options();
  o.lease_ttl = 500ms;
  o.lease_wait = 20s;
  Repository repo(pool_, redis_, o);
  const std::string key = LeaseKey("it-pl-8", "1");
  EXPECT_EQ(key, "sv2:it-pl-8:u_1:lease");

  auto first = Lease::Acquire(repo, "it-pl-8", "1", Deadline::After(kCall));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(first->Held());
  EXPECT_EQ(redis_->Get(Deadline::After(2s), key).value(), first->Token());
  auto ttl = redis_->Do(Deadline::After(2s), {"PTTL", key});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 0);
  EXPECT_LE(ttl->integer, 500);

  // Held: a second request waits until its deadline, then is told the player is busy.
  auto start = Clock::now();
  auto second = Lease::Acquire(repo, "it-pl-8", "1", Deadline::After(200ms));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrBusy);
  EXPECT_GE(Millis(Clock::now() - start), 150);
  // Given back: the next request takes it.
  first->Release();
  EXPECT_FALSE(first->Held());
  auto third = Lease::Acquire(repo, "it-pl-8", "1", Deadline::After(300ms));
  ASSERT_TRUE(third) << third.error().Text();
  // Never given back (its holder died): a waiter gets it once it runs out.
  third->Abandon();
  start = Clock::now();
  auto fourth = Lease::Acquire(repo, "it-pl-8", "1", Deadline::After(kCall));
  ASSERT_TRUE(fourth) << fourth.error().Text();
  EXPECT_GE(Millis(Clock::now() - start), 300);
  fourth->Release();

  // A holder whose lease ran out neither saves nor takes the lease from the request that has
  // it now.
  Player late(repo, "it-pl-8", "2");
  ASSERT_FALSE(late.Lock(Deadline::After(kCall)));
  late.Data.AD = 1;
  ASSERT_TRUE(testing::Eventually([&] { return !redis_->Get(Deadline::After(2s), LeaseKey("it-pl-8", "2")); }));
  Player now(repo, "it-pl-8", "2");
  ASSERT_FALSE(now.Lock(Deadline::After(kCall)));
  EXPECT_EQ(late.Save(Deadline::After(kCall)), ErrLeaseLost);
  EXPECT_EQ(Rows("it-pl-8"), 0);
  late.Unlock();
  EXPECT_TRUE(redis_->Get(Deadline::After(2s), LeaseKey("it-pl-8", "2")).has_value());
  now.Data.AD = 2;
  ASSERT_FALSE(now.Save(Deadline::After(kCall)));
  EXPECT_EQ(Cached("it-pl-8", "2"), Stored("it-pl-8", "2"));
  now.Unlock();
  EXPECT_FALSE(redis_->Get(Deadline::After(2s), LeaseKey("it-pl-8", "2")).has_value());
}

TEST_F(PlayersTest, RedisDownReadsFallThroughAndWritesGoOn) {
  Repository noRedis(pool_, OpenRedis("127.0.0.1:" + std::to_string(testing::FreePort())));
  Player p(noRedis, "it-pl-6", "1");
  p.Data.ShareToFriend = 2;
  ASSERT_FALSE(p.Save(Deadline::After(kCall)));
  Player q(noRedis, "it-pl-6", "1");
  ASSERT_FALSE(q.GetPlayerData(Deadline::After(kCall)));
  EXPECT_EQ(q.Data.ShareToFriend, 2);
  // Read from MySQL past a failing Redis: the row may be older than the Redis copy, so the
  // record is marked for callers that would save over it.
  EXPECT_TRUE(q.Uncertain);
  Player fine(*repo_, "it-pl-6", "1");
  ASSERT_FALSE(fine.GetPlayerData(Deadline::After(kCall)));
  EXPECT_FALSE(fine.Uncertain);
  Player fresh(*repo_, "it-pl-6", "2");
  EXPECT_EQ(fresh.GetPlayerData(Deadline::After(kCall)), db::ErrNoRows);
  EXPECT_FALSE(fresh.Uncertain);  // a player never seen is known to be new

  // Neither store takes the record (Redis gone, the caller's deadline passed before the SQL):
  // the save is an error, so the caller does not answer a count that is nowhere.
  q.Data.ShareToFriend = 3;
  Deadline gone = Deadline::After(0ms);
  while (!gone.Expired()) std::this_thread::yield();
  EXPECT_TRUE(q.Save(gone));
  EXPECT_EQ(Decode(Stored("it-pl-6", "1")).value().ShareToFriend, 2);

  // Nor can a request that would change the player take its lease: it must not save.
  Player r(noRedis, "it-pl-6", "1");
  EXPECT_TRUE(r.Lock(Deadline::After(kCall)));
  EXPECT_TRUE(r.Uncertain);
  EXPECT_FALSE(r.Locked());
  EXPECT_EQ(r.Save(Deadline::After(kCall)), ErrUncertain);
}

TEST_F(PlayersTest, HangingRedisLeavesTheBudgetToMySQL) {
  Player seed(*repo_, "it-pl-6", "1");
  seed.Data.ShareToTimeline = 1;
  ASSERT_FALSE(seed.Save(Deadline::After(kCall)));
  ASSERT_TRUE(redis_->Ping(Deadline::After(1s)).Ok());
  // Each Redis call gives up after cache_timeout (100 ms), whatever the caller's deadline: a
  // Redis call bounded by the caller's 20 s alone would hang until MySQL had no time left, so
  // the load would fail and both calls would last 20 s.
  const auto deadline = 20s;
  const long bound = 10'000;
  {
    testing::RedisPause pause;
    Player p(*repo_, "it-pl-6", "1");
    auto start = Clock::now();
    ASSERT_FALSE(p.GetPlayerData(Deadline::After(deadline)));
    EXPECT_LT(Millis(Clock::now() - start), bound);
    EXPECT_EQ(p.Data.ShareToTimeline, 1);

    // That load may have missed a newer copy: it is not saved.
    EXPECT_TRUE(p.Uncertain);

    Player w(*repo_, "it-pl-6", "1");
    w.Data = p.Data;
    w.Data.ShareToTimeline = 2;
    start = Clock::now();
    EXPECT_FALSE(w.Save(Deadline::After(deadline)));
    EXPECT_LT(Millis(Clock::now() - start), bound);
    EXPECT_EQ(Decode(Stored("it-pl-6", "1")).value().ShareToTimeline, 2);
  }
  // Resumed: the copy's write and its repair, sent while Redis hung and served once it goes on,
  // leave the row's record or none, never the older copy.
  EXPECT_TRUE(testing::Eventually([&] {
    auto copy = Cached("it-pl-6", "1");
    return !copy || *copy == Stored("it-pl-6", "1");
  }, 5s));
  // Resumed: the Redis path works again.
  Player later(*repo_, "it-pl-6", "1");
  later.Data.ShareToTimeline = 3;
  ASSERT_FALSE(later.Save(Deadline::After(kCall)));
  Player check(*repo_, "it-pl-6", "1");
  EXPECT_TRUE(check.loadFromCache(Deadline::After(kCall)));
  EXPECT_EQ(check.Data.ShareToTimeline, 3);
}

}  // namespace
}  // namespace share::players
