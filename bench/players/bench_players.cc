// Player loads and saves against the bare round trips they need, in one process on one machine:
//   FromRedis  GetPlayerData served by Redis        vs  hiredis GET
//   FromMySQL  GetPlayerData served by MySQL        vs  hiredis GET (miss) + SELECT + SET EX
//   Save       Save of an existing player           vs  UPDATE + hiredis SET EX
//   LockedSave Lock, Save and Unlock (the player's   vs  hiredis SET NX PX (lease) + UPDATE +
//              lease around a save, as Report)           SET EX + DEL (lease)
// (FromMySQL deletes the Redis copy after each load, in both loops alike.) Each iteration runs
// the unit and its reference back to back, in alternating order, so drift hits both; the counters
// show the mean microseconds of each and their ratio. Target: ratio <= 1.2.
//
// Needs SHARE_TEST_MYSQL_* and SHARE_TEST_REDIS_ADDR (scripts/bench sets them).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>
#include <mysql.h>

#include "players/players.h"
#include "storage/db/db.h"
#include "storage/redis/redis.h"
#include "test_pool.h"

namespace {

using namespace std::chrono_literals;
using share::Deadline;
using Clock = std::chrono::steady_clock;

const char* kMch = "bench-pl";
const char* kOpenID = "p1";
const char* kKey = "sv2:bench-pl:u_p1";
const char* kLeaseKey = "sv2:bench-pl:u_p1:lease";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "bench_players: %s is not set (run through scripts/bench)\n", name);
    std::exit(2);
  }
  return v;
}

void Die(const std::string& what) {
  std::fprintf(stderr, "bench_players: %s\n", what.c_str());
  std::exit(2);
}

std::pair<std::string, int> HostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  return {addr.substr(0, colon), std::stoi(addr.substr(colon + 1))};
}

// The unit under test, with its own pools.
struct Unit {
  std::shared_ptr<share::db::Pool> pool;
  std::shared_ptr<share::redis::Client> redis;
  std::unique_ptr<share::players::Repository> repo;
  Unit() {
    pool = share::testing::OpenTestPool(4, 4);
    share::redis::Options ro;
    ro.addr = Env("SHARE_TEST_REDIS_ADDR");
    ro.pool_size = 4;
    redis = share::redis::Client::New(ro);
    repo = std::make_unique<share::players::Repository>(pool, redis);
  }
};

// The references: one bare hiredis connection, one bare Connector/C connection.
struct Bare {
  redisContext* rc = nullptr;
  MYSQL* my = nullptr;
  std::string select;
  std::string update[2];  // two payloads, alternated, so that every UPDATE changes the row as Save's do
  int turn = 0;
  Bare() {
    auto [rh, rp] = HostPort(Env("SHARE_TEST_REDIS_ADDR"));
    rc = redisConnect(rh.c_str(), rp);
    if (!rc || rc->err) Die("redis connect");
    auto [mh, mp] = HostPort(Env("SHARE_TEST_MYSQL_ADDR"));
    my = mysql_init(nullptr);
    if (!mysql_real_connect(my, mh.c_str(), Env("SHARE_TEST_MYSQL_USER").c_str(),
                            Env("SHARE_TEST_MYSQL_PASSWORD").c_str(), Env("SHARE_TEST_MYSQL_DB").c_str(),
                            static_cast<unsigned>(mp), nullptr, CLIENT_FOUND_ROWS)) {
      Die(std::string("mysql connect: ") + mysql_error(my));
    }
    select = std::string("SELECT `id`, `data`, `update` FROM players WHERE `mch_id`='") + kMch + "' AND `openid`='" +
             kOpenID + "' LIMIT 1";
  }
  ~Bare() {
    redisFree(rc);
    mysql_close(my);
  }
  void SetUpdate(int i, const std::string& json) {
    std::string esc(json.size() * 2 + 1, '\0');
    esc.resize(mysql_real_escape_string(my, esc.data(), json.data(), json.size()));
    update[i] = "UPDATE players SET `data`='" + esc + "', `update`=NOW() WHERE `mch_id`='" + kMch +
                "' AND `openid`='" + kOpenID + "'";
  }
  std::string Get() {
    auto* r = static_cast<redisReply*>(redisCommand(rc, "GET %s", kKey));
    if (!r) Die("redis GET");
    std::string v = r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : std::string();
    freeReplyObject(r);
    return v;
  }
  void Set(const std::string& v) {
    auto* r = static_cast<redisReply*>(redisCommand(rc, "SET %s %b EX 1800", kKey, v.data(), v.size()));
    if (!r) Die("redis SET");
    freeReplyObject(r);
  }
  void Del(const char* key = kKey) {
    auto* r = static_cast<redisReply*>(redisCommand(rc, "DEL %s", key));
    if (!r) Die("redis DEL");
    freeReplyObject(r);
  }
  void TakeLease() {
    auto* r = static_cast<redisReply*>(redisCommand(rc, "SET %s bench-token NX PX 2000", kLeaseKey));
    if (!r || r->type != REDIS_REPLY_STATUS) Die("redis SET NX");
    freeReplyObject(r);
  }
  std::string Select() {
    if (mysql_real_query(my, select.data(), select.size()) != 0) Die(mysql_error(my));
    MYSQL_RES* res = mysql_store_result(my);
    MYSQL_ROW row = mysql_fetch_row(res);
    unsigned long* lens = mysql_fetch_lengths(res);
    std::string data = row ? std::string(row[1], lens[1]) : std::string();
    mysql_free_result(res);
    return data;
  }
  void Update() {
    const std::string& sql = update[turn ^= 1];
    if (mysql_real_query(my, sql.data(), sql.size()) != 0) Die(mysql_error(my));
    if (mysql_affected_rows(my) != 1) Die("bare UPDATE matched no row");
  }
};

share::players::PlayerData Sample() {
  share::players::PlayerData d;
  d.UpdateTime = share::Time::Now();
  d.LastFissionTime = share::Time::Now();
  d.FissionUsers = 12;
  d.ShareToGroup = 340;
  d.ShareToGroupDays = 41;
  d.AD = 77;
  d.TodayShareToGroup = 3;
  d.TodayAD = 2;
  d.FissionUserShareCount = 5;
  for (const char* tag : {"revive", "double", "shake_in_game", "sign", "box"}) d.FuncStatusMap[tag] = {2, 1700000000};
  return d;
}

struct Fixture {
  Unit unit;
  Bare bare;
  Fixture() {
    unit.pool->Exec(Deadline::After(5s), "DELETE FROM players WHERE `mch_id`=?", {kMch});
    share::players::Player p(*unit.repo, kMch, kOpenID);
    p.Data = Sample();
    if (auto err = p.Save(Deadline::After(5s))) Die(err.Text());
    for (int i = 0; i < 2; ++i) {
      p.Data.ShareToGroup += i;
      bare.SetUpdate(i, share::players::Encode(p.Data).value());
    }
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(benchmark::State& state, Clock::duration unit, Clock::duration bare) {
  double n = static_cast<double>(state.iterations());
  state.counters["unit_us"] = Micros(unit) / n;
  state.counters["bare_us"] = Micros(bare) / n;
  state.counters["ratio"] = Micros(unit) / Micros(bare);
}

// Runs the unit's operation and its reference once per iteration, alternating which goes first:
// on a busy machine the call that follows a database round trip pays for the server's own
// after-work, and alternating spreads that evenly.
template <class UnitOp, class BareOp>
void Pair(benchmark::State& state, UnitOp unitOp, BareOp bareOp) {
  Clock::duration unit{}, bare{};
  bool unitFirst = true;
  for (auto _ : state) {
    if (unitFirst) {
      auto t0 = Clock::now();
      unitOp();
      auto t1 = Clock::now();
      bareOp();
      auto t2 = Clock::now();
      unit += t1 - t0;
      bare += t2 - t1;
    } else {
      auto t0 = Clock::now();
      bareOp();
      auto t1 = Clock::now();
      unitOp();
      auto t2 = Clock::now();
      bare += t1 - t0;
      unit += t2 - t1;
    }
    unitFirst = !unitFirst;
  }
  Report(state, unit, bare);
}

void BM_FromRedis(benchmark::State& state) {
  auto& f = F();
  share::players::Player warm(*f.unit.repo, kMch, kOpenID);
  if (auto err = warm.GetPlayerData(Deadline::After(5s))) Die(err.Text());
  Pair(
      state,
      [&] {
        share::players::Player p(*f.unit.repo, kMch, kOpenID);
        if (p.GetPlayerData(Deadline::After(500ms)) || p.Data.ShareToGroup == 0) Die("expected the Redis copy");
        benchmark::DoNotOptimize(p.Data);
      },
      [&] {
        if (f.bare.Get().empty()) Die("expected the Redis copy");
      });
}

void BM_FromMySQL(benchmark::State& state) {
  auto& f = F();
  f.bare.Del();
  Pair(
      state,
      [&] {
        share::players::Player p(*f.unit.repo, kMch, kOpenID);
        auto err = p.GetPlayerData(Deadline::After(500ms));
        f.bare.Del();  // so that the next load misses Redis again
        if (err || p.ID == 0) Die("expected the row");
      },
      [&] {
        f.bare.Get();
        auto data = f.bare.Select();
        f.bare.Set(data);
        f.bare.Del();
        if (data.empty()) Die("expected the row");
      });
}

void BM_Save(benchmark::State& state) {
  auto& f = F();
  share::players::Player p(*f.unit.repo, kMch, kOpenID);
  if (auto err = p.GetPlayerData(Deadline::After(5s))) Die(err.Text());
  std::string json = share::players::Encode(p.Data).value();
  Pair(
      state,
      [&] {
        p.Data.ShareToGroup++;
        if (auto err = p.Save(Deadline::After(500ms))) Die(err.Text());
      },
      [&] {
        f.bare.Update();
        f.bare.Set(json);
      });
}

void BM_LockedSave(benchmark::State& state) {
  auto& f = F();
  share::players::Player p(*f.unit.repo, kMch, kOpenID);
  if (auto err = p.GetPlayerData(Deadline::After(5s))) Die(err.Text());
  std::string json = share::players::Encode(p.Data).value();
  Pair(
      state,
      [&] {
        if (auto err = p.Lock(Deadline::After(500ms))) Die(err.Text());
        p.Data.ShareToGroup++;
        if (auto err = p.Save(Deadline::After(500ms))) Die(err.Text());
        p.Unlock();
      },
      [&] {
        f.bare.TakeLease();
        f.bare.Update();
        f.bare.Set(json);
        f.bare.Del(kLeaseKey);
      });
}

BENCHMARK(BM_FromRedis)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_FromMySQL)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_Save)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_LockedSave)->MinTime(1.0)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
