// Many request threads selecting contents and domains for one merchant while change events
// keep dropping its caches: every answer must be one the configuration allows, and no request
// may be told "nothing there" for something that is configured.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errs.h"
#include "content/content.h"
#include "domain/domain.h"
#include "eventually.h"
#include "storage/db/db.h"
#include "test_env.h"
#include "test_pool.h"

namespace share {
namespace {

using namespace std::chrono_literals;

// Runs eight selecting threads and one resetting thread against a single content::Catalogue and a
// single domain::Rotation, both reading through one pool. The fixture inserts the merchant's rows
// before the first selection and nothing changes them until the threads are joined, so the
// acceptable answers to each request are known sets, and the checks ask for membership, not for a
// particular member. Workers only record mismatches; the main thread waits for enough work, raises
// the stop flag, joins the others and then reports.
std::shared_ptr<db::Pool> OpenPool() { return share::testing::OpenTestPool(); }

class ConcurrencyTest : public ::testing::Test {
 protected:
  const std::string mch_ = "conc-catalogue";
  std::shared_ptr<db::Pool> pool_;

  // Throws on failure because ASSERT macros cannot be used in a function that returns a value;
  // gtest turns the exception into a test failure.
  uint64_t Exec(std::string_view sql, const db::Params& params) {
    auto r = pool_->Exec(Deadline::After(5s), sql, params);
    if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().Text());
    return r->last_insert_id;
  }
  void Cleanup() {
    // Access rows are found only through their relation's merchant id, so they go first: with the
    // relations already deleted, this join would match nothing and leave them behind.
    Exec("DELETE a FROM share_access a JOIN share_relation r ON a.`relation_id`=r.`id` WHERE r.`mch_id`=?", {mch_});
    Exec("DELETE FROM share_relation WHERE `mch_id`=?", {mch_});
    Exec("DELETE FROM share_content WHERE `mch_id`=?", {mch_});
    Exec("DELETE FROM special_channel WHERE `mch_id`=?", {mch_});
    Exec("DELETE FROM domain WHERE `mch_id`=?", {mch_});
  }
  void Attach(const std::string& title, const std::string& tag, const std::string& app, const std::string& channel,
              int32_t region, int32_t weight) {
    auto id = Exec("INSERT INTO share_content (`mch_id`,`title`) VALUES (?,?)", {mch_, title});
    auto rel = Exec("INSERT INTO share_relation (`mch_id`,`tag`,`app_id`,`channel_id`,`region`) VALUES (?,?,?,?,?)",
                    {mch_, tag, app, channel, region});
    Exec("INSERT INTO share_access (`relation_id`,`content_id`,`weight`) VALUES (?,?,?)",
         {static_cast<int64_t>(rel), static_cast<int64_t>(id), weight});
  }
  void AddDomain(const std::string& url, const std::string& app, const std::string& channel, int32_t region) {
    Exec("INSERT INTO domain (`mch_id`,`url`,`region`,`app_id`,`channel_id`,`used`) VALUES (?,?,?,?,?,1)",
         {mch_, url, region, app, channel});
  }
  void SetUp() override {
    pool_ = OpenPool();
    // Rows left by a run that died before TearDown would add answers outside the expected sets.
    Cleanup();
  }
  void TearDown() override { Cleanup(); }
};

TEST_F(ConcurrencyTest, SelectionsDuringResetsStayInsideTheConfiguration) {
  Attach("t1-a", "t1", "A", "C", 0, 3);
  Attach("t1-b", "t1", "A", "C", 440300, 1);
  Attach("t1-c", "t1", "A", "C", 440305, 2);
  Attach("t2-a", "t2", "", "C", 440000, 1);
  Attach("t2-b", "t2", "", "C", 0, 5);
  Attach("self", "", "", "", 0, 1);
  Exec("INSERT INTO special_channel (`mch_id`,`channel_id`,`rel_type`) VALUES (?,?,?)", {mch_, "C", 2});
  const std::set<std::string> t1{"t1-a", "t1-b", "t1-c"}, t2{"t2-a", "t2-b"};

  // Direct keys and keys that reach their records only by fallback.
  AddDomain("x1", "A", "C", 440305);
  AddDomain("x2", "A", "C", 440305);
  AddDomain("y1", "A", "", 440000);
  AddDomain("y2", "A", "", 440000);
  AddDomain("y3", "A", "", 440000);
  AddDomain("z1", "", "", 0);
  struct Want {
    std::string app, channel;
    int32_t region;
    std::set<std::string> urls;
  };
  // Each entry lists every url its key may yield. For example (A, D, 440305) has no record of its
  // own and falls back to (A, any channel, 440000), hence y1 to y3; (B, C, 440101) matches nothing
  // narrower than the merchant-wide z1.
  const std::vector<Want> domains = {
      {"A", "C", 440305, {"x1", "x2"}},
      {"A", "D", 440305, {"y1", "y2", "y3"}},
      {"A", "", 440000, {"y1", "y2", "y3"}},
      {"B", "C", 440101, {"z1"}},
      {"", "", 0, {"z1"}},
  };

  // Atomic because the rotation's clock reads it on all the worker threads while one of them
  // advances it.
  std::atomic<int64_t> now{1'700'000'000};
  content::Catalogue cat(pool_);
  domain::RotationOptions opts;
  opts.clock = [&] { return Time::FromUnix(now.load(std::memory_order_relaxed)); };
  domain::Rotation rot(pool_, opts);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> failures;
  // Keeps the first 20 messages, so one persistent fault cannot flood the report.
  auto fail = [&](std::string what) {
    std::lock_guard lock(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };
  std::atomic<uint64_t> selections{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop changes it while the thread runs.
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        auto c1 = cat.SelectContent(mch_, "A", "C", "t1", 440305, 1);
        if (!c1 || !t1.contains((*c1)->Title)) fail("t1: " + (c1 ? (*c1)->Title : c1.error().Text()));
        auto c2 = cat.SelectContent(mch_, "A", "C", "t2", 440305);
        if (!c2 || !t2.contains((*c2)->Title)) fail("t2: " + (c2 ? (*c2)->Title : c2.error().Text()));
        auto self = cat.SelectSelfContent(mch_, "A", "C", 0, 3);
        if (!self || self->Title != "self") fail("self content missing");
        if (cat.SelectSelfContent(mch_, "A", "C", 0, 2)) fail("self content shown to round 2 on channel C");

        // The offset t makes the threads ask for different keys at the same i. With 5 keys and 3
        // kinds, 15 rounds take a thread through every pairing.
        const Want& w = domains[(i + static_cast<uint64_t>(t)) % domains.size()];
        int32_t kind = static_cast<int32_t>(i % 3);
        auto d = rot.SelectDomain(mch_, w.app, w.channel, w.region, 1, kind, 1);
        if (!d || !w.urls.contains(*d)) {
          fail(w.app + "/" + w.channel + "/" + std::to_string(w.region) + ": " + (d ? *d : d.error().Text()));
        }
        // One thread moves the clock, 1800 s every 16 rounds. An hourly turn needs more than 3600
        // s, so it comes due at the third step.
        if (t == 0 && i % 16 == 0) now.fetch_add(1800, std::memory_order_relaxed);
        selections.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::thread resetter([&] {
    for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      switch (i % 4) {
        case 0: cat.ResetContentCache(mch_, "t1", false); break;
        case 1: cat.ResetContentCache(mch_, "", true); break;
        case 2: cat.ResetSpecialChannelCache(mch_); break;
        case 3: rot.Reset(mch_); break;
      }
      // Pauses run from 300 to 1100 microseconds in a cycle of five against four resets, so each
      // reset meets every pause length.
      std::this_thread::sleep_for(std::chrono::microseconds(300 + 200 * (i % 5)));
    }
  });

  // At least 3 s of it, and on a slow machine as long as it takes the resets to force enough
  // reloads under enough selections: what the checks below need is work done, not time spent.
  const auto started = std::chrono::steady_clock::now();
  // EXPECT, not ASSERT: returning here would destroy joinable threads, which terminates the
  // process.
  EXPECT_TRUE(share::testing::Eventually(
      [&] {
        return std::chrono::steady_clock::now() - started >= 3s && selections.load() > 100 && rot.Loads() > 10;
      },
      120s, 50ms));
  stop = true;
  resetter.join();
  for (auto& th : threads) th.join();

  // Read without the mutex, as every writer has been joined.
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(selections.load(), 100u);
  EXPECT_GT(rot.Loads(), 10u);  // the resets really forced reloads under the selections

  // Nothing wrong was left behind in the caches either.
  for (const auto& w : domains) {
    auto d = rot.SelectDomain(mch_, w.app, w.channel, w.region, 1);
    EXPECT_TRUE(d && w.urls.contains(*d)) << w.app << "/" << w.channel << "/" << w.region;
  }
}

}  // namespace
}  // namespace share
