// Player state through real Redis and MariaDB: round trips, the daily reset, the same-second
// save, and a Redis that is down or hangs. Merchant ids start with "it-pl-".
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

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
    for (const char* k : {"sv2:it-pl-1:u_42", "sv2:it-pl-1:u_", "sv2:it-pl-2:u_7", "sv2:it-pl-3:u_9",
                          "sv2:it-pl-4:u_1", "sv2:it-pl-5:u_1", "sv2:it-pl-6:u_1"}) {
      (void)redis_->Del(Deadline::After(2s), k);
    }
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

TEST_F(PlayersTest, UndecodableDataIsAnErrorAndBadCacheFallsThrough) {
  ASSERT_TRUE(pool_->Exec(Deadline::After(2s), "INSERT INTO players(`mch_id`,`openid`,`data`) VALUES(?,?,?)",
                          {"it-pl-4", "1", R"({"stg":"many"})"}));
  Player bad(*repo_, "it-pl-4", "1");
  auto err = bad.GetPlayerData(Deadline::After(kCall));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "json: cannot unmarshal string into field PlayerData.stg of type int32");
  EXPECT_EQ(bad.Data, PlayerData{});

  // Garbage in Redis: the row is read instead.
  ASSERT_TRUE(pool_->Exec(Deadline::After(2s), "UPDATE players SET `data`=? WHERE `mch_id`=?", {R"({"stg":5})", "it-pl-4"}));
  ASSERT_FALSE(redis_->Set(Deadline::After(2s), "sv2:it-pl-4:u_1", "{broken", 60s));
  Player p(*repo_, "it-pl-4", "1");
  ASSERT_FALSE(p.GetPlayerData(Deadline::After(kCall)));
  EXPECT_EQ(p.Data.ShareToGroup, 5);
  EXPECT_GT(p.ID, 0);
}

TEST_F(PlayersTest, SaveAfterTheDeadlineKeepsTheCountsInRedis) {
  Player p(*repo_, "it-pl-5", "1");
  p.Data.AD = 2;
  p.Data.TodayAD = 1;
  Deadline gone = Deadline::After(0ms);
  while (!gone.Expired()) std::this_thread::yield();
  EXPECT_FALSE(p.Save(gone));  // the failed UPDATE is not reported
  // The SQL ran under the caller's deadline: no row. The Redis copy was written on its own
  // budget, so the request's counts are not lost.
  EXPECT_EQ(Rows("it-pl-5"), 0);
  auto cached = redis_->Get(Deadline::After(2s), "sv2:it-pl-5:u_1");
  ASSERT_TRUE(cached.has_value()) << cached.error().Text();
  auto data = Decode(*cached).value();
  EXPECT_EQ(data.AD, 2);
  EXPECT_EQ(data.TodayAD, 1);
  Player later(*repo_, "it-pl-5", "1");
  ASSERT_FALSE(later.GetPlayerData(Deadline::After(kCall)));
  EXPECT_EQ(later.Data, p.Data);
  // A live deadline writes both.
  ASSERT_FALSE(p.Save(Deadline::After(kCall)));
  EXPECT_EQ(Rows("it-pl-5"), 1);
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

    p.Data.ShareToTimeline = 2;
    start = Clock::now();
    EXPECT_FALSE(p.Save(Deadline::After(deadline)));
    EXPECT_LT(Millis(Clock::now() - start), bound);
    EXPECT_EQ(Decode(Stored("it-pl-6", "1")).value().ShareToTimeline, 2);
  }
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
