// The daily use limit of a function point, the judgement of reported shares and the rejection
// message.
#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "base/errs.h"
#include "base/time.h"
#include "share/control.h"

#include "support.h"

namespace share::engine {
namespace {

using namespace testsupport;

// Yesterday at 23:59:00, local time.
int64_t YesterdayLate() {
  // Going back one day may leave tm_mday at 0, on the first of a month; mktime normalises that to
  // the last day of the month before. The -1 in tm_isdst makes mktime work out daylight saving for
  // that day instead of taking over today's setting.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= 1;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// ---- checkFuncLimitSavingReset ----

TEST(FuncLimit, DailyLimitOrVIPLimit) {
  // The recharge level picks the limit that applies: with level 1 the count is held against 5,
  // with level 0 against 3. Reaching the limit is enough, so 5 of 5 counts as reached while 4 of 5
  // does not.
  struct Case {
    const char* name;
    int32_t recharge;
    int32_t val;
    bool reached;
  } cases[] = {
      {"vip below the vip limit", 1, 4, false},
      {"vip at the vip limit", 1, 5, true},
      {"ordinary player past the ordinary limit", 0, 4, true},
      {"ordinary player below it", 0, 2, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Control c = MakeControl(R"({"daily_limit": 3, "daily_limit_vip": 5})", "{}");
    c.RechargeLevel = tc.recharge;
    // The status is stamped with the current time, so the check sees a count of today and must
    // leave both the count and the record alone.
    c.player.Data.FuncStatusMap["signin"] = {tc.val, Time::Now().Unix()};
    EXPECT_EQ(c.checkFuncLimitSavingReset(), tc.reached);
    EXPECT_EQ(c.player.Data.FuncStatusMap["signin"].Val, tc.val) << "a status of today is not reset";
    EXPECT_TRUE(c.player.Data.UpdateTime.IsZero()) << "no save without a reset";
  }

  // No limit configured: never reached; the VIP limit alone does not count for ordinary players.
  Control none = MakeControl(R"({"daily_limit": 0, "daily_limit_vip": 5})", "{}");
  // One Control serves both checks. With 100 uses the ordinary limit of 0 never triggers, and
  // raising only the recharge level brings the VIP limit of 5 into play.
  none.player.Data.FuncStatusMap["signin"] = {100, Time::Now().Unix()};
  EXPECT_FALSE(none.checkFuncLimitSavingReset());
  none.RechargeLevel = 1;
  EXPECT_TRUE(none.checkFuncLimitSavingReset());
}

// The count of 7 is above the limit of 3, so a result of false proves that the old count is
// cleared before the comparison and not after it.
TEST(FuncLimit, FirstCheckOfTheDayResetsAndSaves) {
  struct Case {
    const char* name;
    bool hasStatus;
    int64_t lastTime;
  } cases[] = {
      {"status of yesterday 23:59", true, YesterdayLate()},
      {"status never reset", true, 0},
      {"no status at all", false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Control c = MakeControl(R"({"daily_limit": 3})", "{}");
    // In the row without a status the map stays empty here, so the lookup with at() further down
    // also proves that the check creates the entry; at() would throw if it were absent.
    if (tc.hasStatus) c.player.Data.FuncStatusMap["signin"] = {7, tc.lastTime};
    // Taken before the call, so that the new LastTime can be compared with >= even when the clock
    // moves on to the next second in between.
    int64_t before = Time::Now().Unix();
    EXPECT_FALSE(c.checkFuncLimitSavingReset());
    const auto& st = c.player.Data.FuncStatusMap.at("signin");
    EXPECT_EQ(st.Val, 0);
    EXPECT_GE(st.LastTime, before);
    // Save stamps the record before it writes: the stamp shows the save ran.
    EXPECT_FALSE(c.player.Data.UpdateTime.IsZero());
  }
}

// The use is stored under "shake_in_game" only. Reaching the limit of 1 shows that the prefix was
// dropped for the lookup, and the count of 0 shows that no second entry appeared under the full
// tag.
TEST(FuncLimit, MiniGameStatusUnderTheBareTag) {
  Control c = MakeControl(R"({"daily_limit": 1})", "{}");
  c.appType = "minigame";
  c.funcTag = "m-shake_in_game";
  c.player.Data.FuncStatusMap["shake_in_game"] = {1, Time::Now().Unix()};
  EXPECT_TRUE(c.checkFuncLimitSavingReset());
  EXPECT_EQ(c.player.Data.FuncStatusMap.count("m-shake_in_game"), 0u);

  // Any other app type keeps the tag as configured, "m-" included.
  Control other = MakeControl(R"({"daily_limit": 1})", "{}");
  // The app type is compared with its case: "MiniGame" is not "minigame", so the prefix stays.
  other.appType = "MiniGame";
  other.funcTag = "m-x";
  EXPECT_EQ(other.bareTag(), "m-x");
}

// Extreme configuration gives an extreme percentage, never one that wrapped around.
TEST(Probabilities, SumsDoNotOverflow) {
  // The success value is the start plus rejections times step plus the level extra: 40 + 2 x 10 +
  // 5 = 65. The advert value ignores start and step in these rows: 50 + 7 = 57. With the largest
  // step, 50 + 2 x 2147483647 must stop at kMax, and with the smallest one at kMin.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    const char* func;
    const char* limit;
    int32_t rejects;
    int32_t success;
    int32_t ad;
  } cases[] = {
      {R"({"start_prob": 40, "prob_step": 10})", R"({"level_extra_prob": {"0": 5}, "level_ad_prob": {"0": 7}})", 2, 65,
       57},
      {R"({"start_prob": 50, "prob_step": 2147483647})", "{}", 2, kMax, 50},
      {R"({"start_prob": 50, "prob_step": -2147483648})", "{}", 2, kMin, 50},
      {R"({"start_prob": 2147483647})", R"({"level_extra_prob": {"0": 2147483647}, "level_ad_prob": {"0": 2147483647}})",
       0, kMax, kMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.func);
    Control ctl = MakeControl(c.func, c.limit);
    ctl.player.Data.ShareRejectCount = c.rejects;
    EXPECT_EQ(ctl.getSuccessProbability(), c.success);
    EXPECT_EQ(ctl.getADProbability(), c.ad);
  }
}

// ---- reportShare ----

TEST(ReportShare, Judgement) {
  auto none = [](Control&) {};
  // A row lists exactly the draws its decision may take, so an empty list states that the outcome
  // is settled without chance. An empty want stands for an accepted share.
  struct Case {
    const char* name;
    const char* func;
    int32_t result;
    uint8_t method;
    std::function<void(Control&)> setup;
    std::vector<int64_t> draws;
    errs::Error want;
  } cases[] = {
      {"failed share", R"({"start_prob": 50})", -1, 2, none, {}, errs::ShareFailed},
      {"friend share accepted at once", R"({"start_prob": 50, "reject_limit": {"min": 3, "max": 5}})", 1, 8, none,
       {}, {}},
      {"friend share with another result is judged", R"({"start_prob": 50, "reject_limit": {"min": 3, "max": 5}})",
       0, 8, none, {}, errs::ShareReject},
      {"below the minimum: rejected", R"({"start_prob": 50, "reject_limit": {"min": 2, "max": 5}})", 1, 2,
       [](Control& c) { c.player.Data.ShareRejectCount = 1; }, {}, errs::ShareReject},
      {"between the bounds, draw fails", R"({"start_prob": 40, "prob_step": 10, "reject_limit": {"min": 2, "max": 5}})",
       1, 2, [](Control& c) { c.player.Data.ShareRejectCount = 2; }, {60}, errs::ShareReject},
      {"between the bounds, draw passes", R"({"start_prob": 40, "prob_step": 10, "reject_limit": {"min": 2, "max": 5}})",
       1, 2, [](Control& c) { c.player.Data.ShareRejectCount = 2; }, {59}, {}},
      {"at the maximum: accepted", R"({"start_prob": 1, "reject_limit": {"min": 2, "max": 5}})", 1, 2,
       [](Control& c) { c.player.Data.ShareRejectCount = 5; }, {}, {}},
      {"start 100: never rejected", R"({"start_prob": 100, "reject_limit": {"min": 9, "max": 9}})", 0, 1, none, {},
       {}},
      {"start 0: never rejected", R"({"reject_limit": {"min": 9, "max": 9}})", 3, 1, none, {}, {}},
      {"system share on platform 1", R"({"start_prob": 50, "reject_limit": {"min": 9, "max": 9}})", 1, 2,
       [](Control& c) {
         // With a minimum of 9 and no rejections so far this report would be turned down; it
         // passes because a system share on this platform skips the judgement.
         c.platform = 1;
         c.IsSysShare = 1;
       },
       {}, {}},
      {"system share on platform 11", R"({"start_prob": 50, "reject_limit": {"min": 9, "max": 9}})", 1, 2,
       [](Control& c) {
         c.platform = 11;
         c.IsSysShare = 1;
       },
       {}, {}},
      {"system share on platform 2 is judged", R"({"start_prob": 50, "reject_limit": {"min": 9, "max": 9}})", 1, 2,
       [](Control& c) {
         // The same flag on platform 2 gives no exemption, so 0 rejections against a minimum of 9
         // means a rejection, and no draw is taken.
         c.platform = 2;
         c.IsSysShare = 1;
       },
       {}, errs::ShareReject},
      {"level minimum", R"({"start_prob": 50})", 1, 2,
       [](Control& c) { c.player.Data.FissionUserShareCount = 7; }, {}, errs::ShareReject},
      {"level maximum, draw fails (level extra counted)", R"({"start_prob": 50, "prob_step": 5})", 1, 2,
       [](Control& c) {
         // One rejection lies below the level maximum of 2, so a draw decides. The chance is 50 +
         // 1 x 5 + 10 for player level 4, which is 65, and a draw must be below it: 65 fails.
         c.player.Data.ShareRejectCount = 1;
         c.PlayerLevel = 4;
       },
       {65}, errs::ShareReject},
      {"level maximum, draw passes", R"({"start_prob": 50, "prob_step": 5})", 1, 2,
       [](Control& c) {
         // Same chance of 65 as in the row before; 64 is the highest draw that still passes, so
         // the two rows pin the exact border.
         c.player.Data.ShareRejectCount = 1;
         c.PlayerLevel = 4;
       },
       {64}, {}},
      {"level maximum reached", R"({"start_prob": 50})", 1, 2,
       [](Control& c) { c.player.Data.ShareRejectCount = 2; }, {}, {}},
  };
  // Level 1 (fission 0..5): at most 2 rejections, drawn; level 2 (6..10): at least 1.
  const char* lim = R"({"level_fission": {"1": {"min": 0, "max": 5}, "2": {"min": 6, "max": 10}},
    "level_min_reject": {"2": 1}, "level_max_reject": {"1": 2}, "level_extra_prob": {"4": 10}})";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Control c = MakeControl(tc.func, lim);
    c.ReportMethod = tc.method;
    tc.setup(c);
    // The whole player record is copied, so that the comparisons below also catch a change to a
    // counter no row thinks of.
    auto before = c.player.Data;
    FixedDraws fixed(tc.draws);
    errs::Error err;
    {
      // The inner scope takes the fixed source out again as soon as the report is judged, before
      // the assertions run.
      UseRandom use(fixed);
      err = c.reportShare(tc.result, tc.method);
    }
    // FixedDraws already fails on a draw too many; this catches the opposite, a listed draw that
    // was never asked for.
    EXPECT_EQ(fixed.used(), tc.draws.size());
    EXPECT_TRUE(err == tc.want) << err.Text();
    if (err == errs::ShareReject) {
      auto want = before;
      want.ShareRejectCount++;
      EXPECT_EQ(c.player.Data, want) << "a rejection counts only itself";
    } else if (err) {
      // A failed share is not a rejection: it must not add to the streak or touch anything else.
      EXPECT_EQ(c.player.Data, before);
    } else {
      // Acceptance ends the streak, also in the rows that started with 2 or 5 rejections.
      EXPECT_EQ(c.player.Data.ShareRejectCount, 0);
    }
  }
}

// No start_prob is configured, so no report here is ever rejected and no random source has to be
// installed.
TEST(ReportShare, AcceptedSharesAreCounted) {
  Control c = MakeControl(R"({"is_award": true})", "{}");
  auto report = [&](uint8_t method) {
    c.ReportMethod = method;
    EXPECT_TRUE(c.reportShare(1, method).Ok());
  };
  // Two timeline reports on one day raise the totals to 2 but the day counter only to 1, since it
  // moves with the first share of a day.
  report(1);
  report(1);
  report(2);
  report(8);
  report(4);  // an advert method counts no share, the award still counts
  const auto& d = c.player.Data;
  EXPECT_EQ(d.TodayShareToTimeline, 2);
  EXPECT_EQ(d.ShareToTimeline, 2);
  EXPECT_EQ(d.ShareToTimelineDays, 1);
  EXPECT_EQ(d.TodayShareToGroup, 1);
  EXPECT_EQ(d.ShareToGroup, 1);
  EXPECT_EQ(d.ShareToGroupDays, 1);
  EXPECT_EQ(d.TodayShareToFriend, 1);
  EXPECT_EQ(d.ShareToFriend, 1);
  EXPECT_EQ(d.ShareToFriendDays, 1);
  EXPECT_EQ(d.TodayAwardShares, 5);
  EXPECT_EQ(d.FissionUserShareCount, 5);

  // Without IsAward the award counters stay.
  Control plain = MakeControl("{}", "{}");
  plain.ReportMethod = 2;
  // A count of 3 for today marks the day as already counted, so the report lifts it to 4 and
  // leaves the 4 days as they are.
  plain.player.Data.TodayShareToGroup = 3;
  plain.player.Data.ShareToGroupDays = 4;
  EXPECT_TRUE(plain.reportShare(1, 2).Ok());
  EXPECT_EQ(plain.player.Data.ShareToGroupDays, 4) << "not the first group share of the day";
  EXPECT_EQ(plain.player.Data.TodayShareToGroup, 4);
  EXPECT_EQ(plain.player.Data.TodayAwardShares, 0);
  EXPECT_EQ(plain.player.Data.FissionUserShareCount, 0);
}

// A fresh player with RejectLimit {2, 5}: two sure rejections, then accepted with the growing
// probability, and never more than five rejections in a row.
TEST(ReportShare, RejectLimitOverManyPlayers) {
  // The fixed seed makes the run repeatable, so the statistical check below gives the same result
  // each time.
  SeededDraws seeded(99);
  UseRandom use(seeded);
  const char* func = R"({"start_prob": 40, "prob_step": 10, "reject_limit": {"min": 2, "max": 5}})";
  constexpr int kN = 20000;
  int acceptedThird = 0;
  int worst = 0;
  for (int i = 0; i < kN; ++i) {
    // Each round starts with a new Control and so with a streak of 0; nothing carries over but the
    // position in the random stream.
    Control c = MakeControl(func, R"({"level_extra_prob": {"3": 5}})");
    c.PlayerLevel = 3;
    c.ReportMethod = 2;
    EXPECT_EQ(c.reportShare(1, 2), errs::ShareReject);
    EXPECT_EQ(c.reportShare(1, 2), errs::ShareReject);
    int reports = 3;
    bool third = c.reportShare(1, 2).Ok();
    acceptedThird += third;
    // The counter holds the reports made so far, the accepted one included. A player refused at
    // the third and accepted at the fourth skips the loop body and ends with 3 + 1 = 4.
    if (!third) {
      while (!c.reportShare(1, 2).Ok()) reports++;
      reports++;
    }
    worst = std::max(worst, reports);
  }
  // 40 + 2 x 10 + 5 = 65%.
  EXPECT_NEAR(double(acceptedThird) / kN, 0.65, 0.03);
  // Five rejections and the accepted report after them make 6.
  EXPECT_LE(worst, 6) << "five rejections in a row at most";
}

// ---- GetRejectMsg ----

TEST(RejectMsg, Choice) {
  // The round is used as an index from 0, so round 2 gives the third message. Round 3 equals the
  // list size and falls back to a draw, where 1 gives the second message.
  const char* three = R"({"reject_msg": ["一", "二", "三"]})";
  struct Case {
    const char* name;
    const char* func;
    const char* lim;
    uint8_t action;
    int32_t round;
    std::vector<int64_t> draws;
    std::string want;
  } cases[] = {
      {"game round picks", three, "{}", 2, 2, {}, "三"},
      {"round past the end: drawn", three, "{}", 2, 3, {1}, "二"},
      {"negative round: drawn", three, "{}", 2, -1, {0}, "一"},
      {"timeline message first", three, R"({"reject_msg_timeline": "朋友圈"})", 1, 0, {}, "朋友圈"},
      {"timeline message only for the timeline", three, R"({"reject_msg_timeline": "朋友圈"})", 2, 0, {}, "一"},
      {"merchant messages when the point has none", "{}", R"({"reject_msg": ["甲", "乙"]})", 8, 1, {}, "乙"},
      {"no messages", "{}", "{}", 2, 0, {}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Control c = MakeControl(tc.func, tc.lim);
    c.GameRound = tc.round;
    FixedDraws fixed(tc.draws);
    // Declared after the draws and so destroyed before them: the global source never points at a
    // FixedDraws that is gone.
    UseRandom use(fixed);
    EXPECT_EQ(c.GetRejectMsg(tc.action), tc.want);
    EXPECT_EQ(fixed.used(), tc.draws.size());
  }
}

}  // namespace
}  // namespace share::engine
