// Domain rotation against a real MariaDB: fallbacks and shared positions, remembered misses,
// the count and time kinds, partitions, and the coroutine form on the process's shards. Each
// test keeps to its own merchant id.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/errs.h"
#include "domain/domain.h"
#include "eventually.h"
#include "on_shards.h"
#include "storage/db/db.h"
#include "test_env.h"
#include "test_pool.h"

namespace share::domain {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using share::testing::Answered;
using share::testing::Eventually;
using share::testing::OnShard;
using share::testing::ShardsServe;
using share::testing::SpawnOnShards;
using share::testing::StartOnShard;

std::shared_ptr<db::Pool> OpenPool() { return share::testing::OpenTestPool(); }

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> unix{1'700'000'000};
  std::function<Time()> Fn() {
    return [this] { return Time::FromUnix(unix.load()); };
  }
};

class RotationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = OpenPool();
    mch_ = std::string("dom-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Cleanup();
  }
  void TearDown() override { Cleanup(); }
  void Cleanup() {
    auto r = pool_->Exec(Deadline::After(5s), "DELETE FROM domain WHERE `mch_id`=?", {mch_});
    ASSERT_TRUE(r) << r.error().Text();
  }
  void AddDomain(const std::string& url, const std::string& app, const std::string& channel, int32_t region,
                 int32_t used = 1, int32_t status = 1) {
    auto r = pool_->Exec(Deadline::After(5s),
                         "INSERT INTO domain (`mch_id`,`url`,`region`,`app_id`,`channel_id`,`type`,`used`,`status`) "
                         "VALUES (?,?,?,?,?,?,?,?)",
                         {mch_, url, region, app, channel, 0, used, status});
    ASSERT_TRUE(r) << r.error().Text();
  }
  RotationOptions Opts() {
    RotationOptions o;
    o.clock = clock_.Fn();
    return o;
  }
  std::string Must(Rotation& rot, std::string_view app, std::string_view channel, int32_t region, int32_t used = 1,
                   int32_t kind = 0, int32_t period = 0) {
    auto d = rot.SelectDomain(mch_, app, channel, region, used, kind, period);
    return d ? *d : "<" + d.error().Text() + ">";
  }

  std::shared_ptr<db::Pool> pool_;
  std::string mch_;
  FakeClock clock_;
};

TEST_F(RotationTest, CountKindServesEachDomainPeriodPlusOneTimes) {
  for (auto u : {"d1", "d2", "d3"}) AddDomain(u, "A", "C", 440305);
  Rotation rot(pool_, Opts());
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) got.push_back(Must(rot, "A", "C", 440305, 1, 0, 2));
  EXPECT_EQ(got, (std::vector<std::string>{"d1", "d1", "d1", "d2", "d2", "d2", "d3", "d3", "d3", "d1"}));
  EXPECT_EQ(rot.Loads(), 1u);

  // Without rotation settings: 10001 selections per domain.
  rot.Reset(mch_);
  for (int i = 0; i < 10001; ++i) ASSERT_EQ(Must(rot, "A", "C", 440305), "d1") << i;
  EXPECT_EQ(Must(rot, "A", "C", 440305), "d2");
}

TEST_F(RotationTest, TimeKindsTurnOnlyAfterTheirIntervalHasPassed) {
  struct Case {
    int32_t kind;
    int64_t interval;
  };
  for (const Case c : {Case{1, 86400}, Case{2, 3600}, Case{7, 3600}}) {
    Cleanup();
    for (auto u : {"d1", "d2", "d3"}) AddDomain(u, "A", "C", 0);
    clock_.unix = 1'700'000'000;
    Rotation rot(pool_, Opts());  // the records' turn time is the load time
    std::string k = " kind " + std::to_string(c.kind);
    EXPECT_EQ(Must(rot, "A", "C", 0, 1, c.kind), "d1") << k;
    clock_.unix += c.interval;  // exactly the interval: no turn
    EXPECT_EQ(Must(rot, "A", "C", 0, 1, c.kind), "d1") << k;
    clock_.unix += 1;
    EXPECT_EQ(Must(rot, "A", "C", 0, 1, c.kind), "d2") << k;
    EXPECT_EQ(Must(rot, "A", "C", 0, 1, c.kind), "d2") << k;  // the turn restarted the interval
    clock_.unix += c.interval + 1;
    EXPECT_EQ(Must(rot, "A", "C", 0, 1, c.kind), "d3") << k;
    clock_.unix += 10 * c.interval;  // a long pause still moves one step
    EXPECT_EQ(Must(rot, "A", "C", 0, 1, c.kind), "d1") << k;
  }
}

TEST_F(RotationTest, SingleDomainAlwaysServed) {
  AddDomain("only", "A", "C", 0);
  Rotation rot(pool_, Opts());
  for (int32_t kind : {0, 1, 2}) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(Must(rot, "A", "C", 0, 1, kind, 1), "only");
      clock_.unix += 90000;
    }
  }
}

TEST_F(RotationTest, FallbackSharesTheRecordItFound) {
  AddDomain("p1", "A", "", 440000);
  AddDomain("p2", "A", "", 440000);
  Rotation rot(pool_, Opts());
  // Period 1: two selections per domain, counted over both keys together.
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(Must(rot, "A", "C", 440305, 1, 0, 1));  // falls back to (A, "", 440000)
    got.push_back(Must(rot, "A", "", 440000, 1, 0, 1));   // the record's own key
  }
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "p1", "p2", "p2", "p1", "p1"}));
  EXPECT_EQ(rot.Loads(), 1u);
}

TEST_F(RotationTest, FallbackOrder) {
  AddDomain("A-any-city", "A", "", 440300);
  AddDomain("any-C-prov", "", "C", 440000);
  AddDomain("any-any-0", "", "", 0);
  AddDomain("A-any-own", "A", "", 440305);  // the request's own region is not a fallback
  AddDomain("A-C-city", "A", "C", 440300);  // nor are coarser regions with both app and channel
  AddDomain("root", "", "", 0, 2);
  Rotation rot(pool_, Opts());

  struct Case {
    std::string app, channel;
    int32_t region;
    std::string want;
  };
  const Case cases[] = {
      {"A", "C", 440305, "A-any-city"},  // app with any channel wins over channel with any app
      {"B", "C", 440305, "any-C-prov"},
      {"B", "D", 440305, "any-any-0"},
      {"A", "C", 440300, "A-C-city"},    // direct
      {"B", "C", 440000, "any-any-0"},   // ("", C, 440000) sits at the request's own region: not a fallback
      {"", "", 0, "any-any-0"},          // direct
      {"B", "D", 0, "any-any-0"},        // unknown region: the broadest records of region 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Must(rot, c.app, c.channel, c.region), c.want) << c.app << " " << c.channel << " " << c.region;
  }
}

TEST_F(RotationTest, NoDomainIsRememberedUntilReset) {
  AddDomain("b", "B", "", 0);
  Rotation rot(pool_, Opts());
  for (int i = 0; i < 2; ++i) {
    auto d = rot.SelectDomain(mch_, "A", "C", 440305, 1);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), errs::NoDomain);
    // A domain that appears later is not seen: the miss is remembered, nothing is queried.
    AddDomain("a", "A", "C", 440305);
  }
  auto empty = rot.SelectDomain(mch_, "", "", 0, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), errs::NoDomain);
  EXPECT_EQ(rot.Loads(), 1u);

  rot.Reset(mch_);
  EXPECT_EQ(Must(rot, "A", "C", 440305), "a");
  EXPECT_EQ(rot.Loads(), 2u);
}

TEST_F(RotationTest, PartitionsAndDisabledRowsNeverLeak) {
  AddDomain("u2", "A", "C", 440305, 2);
  AddDomain("u1", "", "", 0, 1);
  AddDomain("off", "A", "C", 440305, 1, 0);
  AddDomain("", "A", "C", 440305, 1);
  Rotation rot(pool_, Opts());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Must(rot, "A", "C", 440305, 1), "u1");
    EXPECT_EQ(Must(rot, "A", "C", 440305, 2), "u2");
  }
  auto none = rot.SelectDomain(mch_, "A", "C", 440305, 3);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), errs::NoDomain);
}

TEST_F(RotationTest, LoadFailureIsNoDomainWithTheCauseAndRetried) {
  AddDomain("x", "A", "C", 0);
  auto broken = OpenPool();
  broken->Close();
  Rotation rot(broken, Opts());
  for (uint64_t i = 1; i <= 2; ++i) {
    auto d = rot.SelectDomain(mch_, "A", "C", 0, 1);
    ASSERT_FALSE(d);
    EXPECT_EQ(errs::Root(d.error()), errs::NoDomain);
    EXPECT_NE(d.error().Text().find("database is closed"), std::string::npos) << d.error().Text();
    EXPECT_EQ(rot.Loads(), i);
  }
}

TEST_F(RotationTest, AnswerDependsOnTheConfigurationNotOnEarlierRequests) {
  AddDomain("any-C-city", "", "C", 440300);
  AddDomain("B-any-prov", "B", "", 440000);
  Rotation fresh(pool_, Opts());
  Rotation warm(pool_, Opts());
  // Earlier requests leave answers under keys that later requests pass in their fallback walk:
  // "no domain" under (A, "", 440000), the (B, "", 440000) record under (B, "", 440300).
  ASSERT_EQ(Must(warm, "A", "", 440000), "<" + errs::NoDomain.Text() + ">");
  ASSERT_EQ(Must(warm, "B", "", 440300), "B-any-prov");
  struct Case {
    std::string app, channel;
    int32_t region;
    std::string want;
  };
  const Case cases[] = {
      {"A", "C", 440305, "any-C-city"},  // walks past (A, "", 440000)
      {"B", "C", 440305, "B-any-prov"},  // walks past (B, "", 440300) to the record itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Must(fresh, c.app, c.channel, c.region), c.want) << c.app;
    EXPECT_EQ(Must(warm, c.app, c.channel, c.region), c.want) << c.app;
  }
}

TEST_F(RotationTest, RequestKeysAreBoundedAndADroppedKeyAnswersAsBefore) {
  AddDomain("p1", "A", "", 440000);
  AddDomain("p2", "A", "", 440000);
  RotationOptions o = Opts();
  o.keys_per_merchant = 8;
  Rotation rot(pool_, o);
  // Period 1: the record serves each domain twice in a row, counted over every key that shares
  // it; the n-th selection of the record (from 0) is therefore p1, p1, p2, p2, p1...
  int n = 0;
  auto next = [&] { return (n++ / 2) % 2 == 0 ? "p1" : "p2"; };

  EXPECT_EQ(Must(rot, "A", "first", 440305, 1, 0, 1), next());  // falls back to (A, "", 440000)
  ASSERT_EQ(Must(rot, "B", "first", 440305, 1, 0, 1), "<" + errs::NoDomain.Text() + ">");
  // Clients vary channel ids: many keys that fall back to the record, many that find nothing.
  for (int i = 0; i < 100; ++i) {
    const std::string ch = "c" + std::to_string(i);
    ASSERT_EQ(Must(rot, "A", ch, 440305, 1, 0, 1), next()) << ch;
    ASSERT_EQ(Must(rot, "B", ch, 440305, 1, 0, 1), "<" + errs::NoDomain.Text() + ">") << ch;
    ASSERT_LE(rot.RequestKeys(mch_), 8u);
  }
  EXPECT_EQ(rot.RequestKeys(mch_), 8u);
  // The first keys were dropped long ago; they answer as before: the shared record at its
  // current position, and "no domain", without loading the merchant again.
  EXPECT_EQ(Must(rot, "A", "first", 440305, 1, 0, 1), next());
  EXPECT_EQ(Must(rot, "A", "", 440000, 1, 0, 1), next());  // the record's own key, never dropped
  EXPECT_EQ(Must(rot, "B", "first", 440305, 1, 0, 1), "<" + errs::NoDomain.Text() + ">");
  EXPECT_EQ(rot.Loads(), 1u);
}

// ---- The coroutine form, on the shards ----

// One selection, made by either form.
struct Pick {
  std::string app, channel;
  int32_t region = 0;
  int32_t used = 1;
  int32_t kind = 0;
  int32_t period = 0;
};

std::string Text(const errs::Result<std::string>& d) { return d ? *d : "<" + d.error().Text() + ">"; }

asio::awaitable<std::string> PickAsync(Rotation& rot, std::string mch, Pick p) {
  auto d = co_await rot.SelectDomainAsync(std::move(mch), p.app, p.channel, p.region, p.used, p.kind, p.period);
  co_return Text(d);
}

// On a shard the coroutine form answers what the blocking form answers, selection for selection:
// the cold load, the count and time rotations from memory, a fallback, no domain, after a Reset,
// and with the database gone (after the same number of loads). A third rotation alternates the
// forms: they share one cache and one position. An answer from memory that blocked would abort
// the test.
TEST_F(RotationTest, CoroutineFormAnswersAsTheBlockingForm) {
  AddDomain("d1", "A", "C", 440305);
  AddDomain("d2", "A", "C", 440305);
  AddDomain("d3", "", "", 0);
  auto closed = OpenPool();
  closed->Close();
  const std::string none = "<" + errs::NoDomain.Text() + ">";
  const std::string down = "<" + errs::Wrap(errs::NoDomain, db::ErrPoolClosed.Text()).Text() + ">";
  const Pick counted{"A", "C", 440305, 1, 0, 1}, daily{"A", "C", 440305, 1, 1, 0};
  enum Extra { kNone, kTick, kReset };
  struct Step {
    Pick pick;
    std::string want;  // with the database up
    Extra extra = kNone;  // instead of the pick: a day passes, or the merchant is reset
  };
  const Step steps[] = {
      {counted, "d1"}, {counted, "d1"}, {counted, "d2"}, {counted, "d2"}, {counted, "d1"},
      {{"B", "X", 440305}, "d3"},            // by fallback to the merchant-wide record
      {{"A", "C", 0, 2}, none},              // nothing in that partition
      {{"A", "C", 0, 2}, none},              // remembered
      {daily, "d1"},
      {{}, "tick", kTick},
      {daily, "d2"},
      {{}, "reset", kReset},
      {counted, "d1"},                       // loaded again, from the first domain
      {{"B", "X", 440305}, "d3"},
  };
  for (bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "database closed" : "database up");
    clock_.unix = 1'700'000'000;
    auto pool = gone ? closed : pool_;
    Rotation blocking(pool, Opts()), coro(pool, Opts()), mixed(pool, Opts());
    std::vector<std::string> byBlocking, byCoroutine, byTurns;
    for (unsigned i = 0; i < std::size(steps); ++i) {
      const Step& s = steps[i];
      if (s.extra != kNone) {
        if (s.extra == kTick) clock_.unix += 86401;
        for (Rotation* r : {&blocking, &coro, &mixed}) {
          if (s.extra == kReset) r->Reset(mch_);
        }
        for (auto* seq : {&byBlocking, &byCoroutine, &byTurns}) seq->push_back(s.want);
        continue;
      }
      const Pick& p = s.pick;
      byBlocking.push_back(Text(blocking.SelectDomain(mch_, p.app, p.channel, p.region, p.used, p.kind, p.period)));
      byCoroutine.push_back(OnShard(i, PickAsync(coro, mch_, p)));
      byTurns.push_back(i % 2 ? Text(mixed.SelectDomain(mch_, p.app, p.channel, p.region, p.used, p.kind, p.period))
                              : OnShard(i, PickAsync(mixed, mch_, p)));
      EXPECT_EQ(byBlocking.back(), gone ? down : s.want) << "step " << i;
    }
    EXPECT_EQ(byCoroutine, byBlocking);
    EXPECT_EQ(byTurns, byBlocking);
    EXPECT_EQ(coro.Loads(), blocking.Loads());
    EXPECT_EQ(mixed.Loads(), blocking.Loads());
  }
}

// Coroutines on every shard selecting for a merchant whose first load is held up at the
// database share that one load; meanwhile the shards serve on and another rotation's load finds
// a blocking thread (the waiters hold none).
TEST_F(RotationTest, ColdLoadAwaitedOnTheShardsIsOneLoadAndBlocksNoThread) {
  AddDomain("burst", "A", "C", 440305);
  auto gated = share::testing::OpenTestPool(1, 1);
  RotationOptions held = Opts();
  held.query_timeout = 60s;
  Rotation rot(gated, held);
  Rotation beside(pool_, Opts());
  const Pick pick{"A", "C", 440305};
  std::vector<std::future<std::string>> answers;
  std::future<std::string> other;
  {
    share::testing::PoolGate gate(gated, mch_);  // the load's query waits here
    answers = SpawnOnShards(32, [&](unsigned) { return PickAsync(rot, mch_, pick); });
    EXPECT_TRUE(Eventually([&] { return rot.Loads() == 1; }));
    EXPECT_TRUE(ShardsServe());
    other = StartOnShard(1, PickAsync(beside, mch_, pick));
    EXPECT_TRUE(other.wait_for(20s) == std::future_status::ready) << "no blocking thread for another load";
    EXPECT_EQ(Answered(answers), 0u);  // all of them wait for the held load
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), "burst");
  EXPECT_EQ(other.get(), "burst");
  EXPECT_EQ(rot.Loads(), 1u);
}

}  // namespace
}  // namespace share::domain
