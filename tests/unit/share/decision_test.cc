// The action decision, row by row: a small configuration, the player's state and the request,
// with the expected mask of allowed actions and the decision. Draws are fixed per row; a row
// that lists draws also proves how many the decision takes (an extra draw fails the row).
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/log.h"
#include "base/time.h"
#include "share/control.h"
#include "support.h"

namespace share::engine {
namespace {

using namespace testsupport;

// A merchant that lets app 2001 show adverts on channel 1001, picks the timeline in 30% of the
// shares when both targets are allowed, and has two fission levels.
constexpr const char* kLimit = R"({"ad_channel_appid": {"1001": ["2001"]}, "allshare_timeline_prob": 30,
  "level_fission": {"1": {"min": 0, "max": 5}, "2": {"min": 6, "max": 10}}})";

// One row drives two tests: the table test checks the mask and the action, and the trace test
// replays the row with and without a trace. The mask bits, as the rows show, are 1 for timeline, 2
// for group, 4 for advert and 8 for friend.
struct Row {
  // Also the key into the decidedBy map of the trace test, so a new or renamed row needs the same
  // name there, letter for letter.
  const char* name;
  const char* func;
  const char* limit;
  // Runs on a Control just built from func and limit, so it changes only what differs from the
  // defaults of MakeControl.
  std::function<void(Control&)> request;  // request fields and player state
  // Lists the draws of a whole getAction call, including one taken while the mask is worked out.
  // An empty list states that the row is settled without chance.
  std::vector<int64_t> draws;              // fixed draws, each from 0..99, in order
  // Result of getAllowActions, after the overrides, channel list and caps have narrowed
  // allow_action_type. It can be 0 while the configuration allows something, as for an advert on
  // an unlisted channel.
  uint8_t mask;
  // Usually one of the Action constants, but a forced method comes back as the request gave it, so
  // one row expects the plain number 0x11.
  uint8_t action;
};

// For rows that need no change to the default request and player.
void None(Control&) {}

// The table is built on the first call and shared by both tests that walk it. They get a const
// reference, so neither can alter a row for the other.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // --- the ordinary draw: advert in half of the requests, then timeline 30% / group 70%
      {"advert draw hits", R"({"allow_action_type": 7})", kLimit, None, {49}, 7, ActionAD},
      {"advert draw misses, timeline draw hits", R"({"allow_action_type": 7})", kLimit, None, {50, 29}, 7,
       ActionTimeline},
      {"advert draw misses, timeline draw misses", R"({"allow_action_type": 7})", kLimit, None, {50, 30}, 7,
       ActionGroup},
      {"friend wins every share", R"({"allow_action_type": 15})", kLimit, None, {99}, 15, ActionFriend},
      {"share only: no advert draw", R"({"allow_action_type": 3})", kLimit, None, {80}, 3, ActionGroup},
      {"level extra advert percent", R"({"allow_action_type": 6})",
       R"({"ad_channel_appid": {"1001": ["2001"]}, "level_ad_prob": {"3": 30}})",
       [](Control& c) { c.PlayerLevel = 3; }, {79}, 6, ActionAD},
      {"advert first", R"({"allow_action_type": 7, "ad_first": true})", kLimit, None, {}, 7, ActionAD},

      // --- advert channel list and the recharge rule
      {"channel not listed, advert only: nothing", R"({"allow_action_type": 4})", kLimit,
       [](Control& c) { c.ChannelID = "1002"; }, {}, 0, ActionNone},
      {"app not listed on the channel", R"({"allow_action_type": 6})", kLimit,
       [](Control& c) { c.AppID = "2009"; }, {}, 2, ActionGroup},
      {"paying player past the recharge level keeps the advert", R"({"allow_action_type": 4})",
       R"({"app_recharge_no_ad": 3, "app_recharge_no_ad_prob": 0})",
       [](Control& c) { c.RechargeLevel = 5; }, {}, 4, ActionAD},
      {"paying player, list applied by chance", R"({"allow_action_type": 4})",
       R"({"app_recharge_no_ad": 3, "app_recharge_no_ad_prob": 40})",
       [](Control& c) { c.RechargeLevel = 3; }, {39}, 0, ActionNone},
      {"player below the recharge level: list applies", R"({"allow_action_type": 4})",
       R"({"app_recharge_no_ad": 3, "app_recharge_no_ad_prob": 0})",
       [](Control& c) { c.RechargeLevel = 2; }, {}, 0, ActionNone},

      // --- app, level and mini-game overrides
      {"app override for the channel", R"({"allow_action_type": 15, "app_action": {"2001": {"1001": 3, "0": 8}}})",
       kLimit, None, {29}, 3, ActionTimeline},
      {"app override falls back to channel 0", R"({"allow_action_type": 15, "app_action": {"2001": {"0": 6}}})",
       kLimit, None, {50}, 6, ActionGroup},
      {"app override of another app", R"({"allow_action_type": 6, "app_action": {"2002": {"0": 4}}})", kLimit,
       None, {50}, 6, ActionGroup},
      {"level override by fission level", R"({"allow_action_type": 7, "level_action": {"2": 5}})", kLimit,
       [](Control& c) { c.player.Data.FissionUserShareCount = 7; }, {50}, 5, ActionTimeline},
      {"mini-game: no timeline", R"({"allow_action_type": 7})", kLimit,
       [](Control& c) { c.appType = "minigame"; }, {50}, 6, ActionGroup},
      {"mini-game: friend only", R"({"allow_action_type": 8})", kLimit,
       [](Control& c) { c.appType = "minigame"; }, {}, 8, ActionFriend},
      {"mini-game: advert app in an advert city", R"({"allow_action_type": 6})",
       R"({"ad_channel_appid": {"1001": ["2001"]}, "mini_ad_apps": ["2001"], "mini_ad_regions": [440300]})",
       [](Control& c) {
         // 440305 is not itself in mini_ad_regions, yet it counts as inside the listed 440300,
         // from which it differs only in the last two digits. The mask then shrinks from 6 to 4
         // and no draw is needed.
         c.appType = "minigame";
         c.Region = 440305;
       },
       {}, 4, ActionAD},
      {"mini-game: advert app elsewhere", R"({"allow_action_type": 6})",
       R"({"ad_channel_appid": {"1001": ["2001"]}, "mini_ad_apps": ["2001"], "mini_ad_regions": [440300]})",
       [](Control& c) {
         // 440105 does not match 440300, so the mask stays 6 and the ordinary advert draw runs. 50
         // misses, and group is the only share target left, so there is no second draw.
         c.appType = "minigame";
         c.Region = 440105;
       },
       {50}, 6, ActionGroup},
      {"other case of minigame is not a mini-game", R"({"allow_action_type": 3})", kLimit,
       [](Control& c) { c.appType = "MiniGame"; }, {10}, 3, ActionTimeline},

      // --- shares of the day and the advert caps
      {"channel share threshold beats the advert cap", R"({"allow_action_type": 6})",
       R"({"ad_channel_appid": {"c1": ["2001"]}, "app_channel_daily_share": {"c1": 3}, "daily_ad_app": 2})",
       [](Control& c) {
         // Four shares are more than the threshold of 3, so only the advert stays allowed. The
         // advert count of 2 has already reached daily_ad_app, which would otherwise clear the
         // advert, so this row fixes which rule goes first.
         c.ChannelID = "c1";
         c.player.Data.TodayShareToGroup = 4;
         c.player.Data.TodayAppAD = 2;
       },
       {}, 4, ActionAD},
      {"channel share threshold not passed", R"({"allow_action_type": 6})",
       R"({"ad_channel_appid": {"c1": ["2001"]}, "app_channel_daily_share": {"c1": 3}, "daily_ad_app": 2})",
       [](Control& c) {
         // Three shares equal the threshold but do not pass it, since the comparison is strict.
         // The cap of 2 adverts then applies, clears the advert bit and turns mask 6 into 2.
         c.ChannelID = "c1";
         c.player.Data.TodayShareToGroup = 3;
         c.player.Data.TodayAppAD = 2;
       },
       {}, 2, ActionGroup},
      {"merchant share threshold", R"({"allow_action_type": 7})",
       R"({"ad_channel_appid": {"1001": ["2001"]}, "daily_success_share_threshold": 2})",
       [](Control& c) {
         // Shares to different targets are added up: 1 to the timeline and 2 to a friend make 3,
         // which passes the threshold of 2. Neither count passes it alone.
         c.player.Data.TodayShareToTimeline = 1;
         c.player.Data.TodayShareToFriend = 2;
       },
       {}, 4, ActionAD},
      {"app advert cap reached", R"({"allow_action_type": 6})",
       R"({"ad_channel_appid": {"1001": ["2001"]}, "daily_ad_app": 3, "daily_ad": 100})",
       [](Control& c) { c.player.Data.TodayAppAD = 3; }, {}, 2, ActionGroup},
      {"mini-game counts the other advert cap", R"({"allow_action_type": 6})",
       R"({"ad_channel_appid": {"1001": ["2001"]}, "daily_ad_app": 3, "daily_ad": 5})",
       [](Control& c) {
         // TodayAppAD of 9 is far over daily_ad_app of 3, but a mini-game is held to daily_ad
         // instead. TodayAD of 4 is still under 5, so the advert stays and draw 49 hits.
         c.appType = "minigame";
         c.player.Data.TodayAppAD = 9;
         c.player.Data.TodayAD = 4;
       },
       {49}, 6, ActionAD},

      // --- overrides of the decision
      {"address override returned as configured", R"({"allow_action_type": 4, "ip_action": {"10.0.0.1": 2}})",
       kLimit, [](Control& c) { c.ClientIP = "10.0.0.1"; }, {}, 4, ActionGroup},
      {"address override of another address", R"({"allow_action_type": 4, "ip_action": {"10.0.0.1": 2}})",
       kLimit, [](Control& c) { c.ClientIP = "10.0.0.2"; }, {}, 4, ActionAD},
      {"address override not reached when nothing is allowed",
       R"({"allow_action_type": 4, "ip_action": {"10.0.0.1": 2}})", kLimit,
       [](Control& c) {
         // The address matches ip_action, but channel 1002 is not in the advert list, so the mask
         // is already 0. An empty mask ends the decision before the address is looked at.
         c.ClientIP = "10.0.0.1";
         c.ChannelID = "1002";
       },
       {}, 0, ActionNone},
      {"forced advert", R"({"allow_action_type": 7})", kLimit, [](Control& c) { c.ForceType = "ad"; }, {}, 7,
       ActionAD},
      {"forced advert without advert: share target", R"({"allow_action_type": 3})", kLimit,
       [](Control& c) { c.ForceType = "ad"; }, {70}, 3, ActionGroup},
      {"forced type ignored by the point", R"({"allow_action_type": 7, "ignore_force_type": true})", kLimit,
       [](Control& c) { c.ForceType = "ad"; }, {50, 0}, 7, ActionTimeline},
      {"forced share method", R"({"allow_action_type": 7})", kLimit,
       [](Control& c) {
         // Method 2 is within mask 7, so it is returned at once and neither the advert nor the
         // timeline draw is taken.
         c.ForceType = "share";
         c.ForceMethod = 2;
       },
       {}, 7, ActionGroup},
      {"forced share method outside the mask", R"({"allow_action_type": 7})", kLimit,
       [](Control& c) {
         // Method 8 shares no bit with mask 7, so the method is dropped but the forced share still
         // holds. The advert draw is skipped and the single draw, 0, is the timeline one, a hit
         // below 30.
         c.ForceType = "share";
         c.ForceMethod = 8;
       },
       {0}, 7, ActionTimeline},
      {"forced share when only adverts are allowed", R"({"allow_action_type": 4})", kLimit,
       [](Control& c) {
         // A forced share never falls back to the advert: with mask 4 no share target exists, so
         // the answer is ActionNone although the mask is not empty.
         c.ForceType = "share";
         c.ForceMethod = 1;
       },
       {}, 4, ActionNone},
      {"forced share with the advert method", R"({"allow_action_type": 7})", kLimit,
       [](Control& c) {
         // Method 4 is in mask 7 but names the advert, not a share target. Unlike method 8 above,
         // it does not lead to the share draw; the result is ActionNone with no draw taken.
         c.ForceType = "share";
         c.ForceMethod = 4;
       },
       {}, 7, ActionNone},
      {"forced share method with foreign bits", R"({"allow_action_type": 7})", kLimit,
       [](Control& c) {
         // 0x11 overlaps mask 7 in bit 1 only. That overlap is enough for the method to be
         // accepted, and it is returned whole, with bit 0x10 still set.
         c.ForceType = "share";
         c.ForceMethod = 0x11;
       },
       {}, 7, 0x11},
      {"order: share turn", R"({"allow_action_type": 6, "force_action_order": ["share", "ad"]})", kLimit, None,
       {}, 6, ActionGroup},
      {"order: advert turn", R"({"allow_action_type": 6, "force_action_order": ["share", "ad"]})", kLimit,
       [](Control& c) { c.player.Data.FuncStatusMap["signin"] = {1, 0}; }, {}, 6, ActionAD},
      {"order: past the end, ordinary draw", R"({"allow_action_type": 6, "force_action_order": ["share", "ad"]})",
       kLimit, [](Control& c) { c.player.Data.FuncStatusMap["signin"] = {2, 0}; }, {60}, 6, ActionGroup},
      {"order: read under the bare tag of a mini-game",
       R"({"allow_action_type": 6, "force_action_order": ["share", "ad"]})", kLimit,
       [](Control& c) {
         // The function tag has the prefix while the counter sits under the bare tag. One recorded
         // use selects the second entry, "ad"; a lookup under "m-signin" would find no uses and
         // give the share turn, ActionGroup.
         c.appType = "minigame";
         c.funcTag = "m-signin";
         c.player.Data.FuncStatusMap["signin"] = {1, 0};
       },
       {}, 6, ActionAD},
      {"order: share turn skips advert first", R"({"allow_action_type": 6, "ad_first": true,
        "force_action_order": ["share"]})", kLimit, None, {}, 6, ActionGroup},

      // --- share target restrictions
      {"group disabled on the channel", R"({"allow_action_type": 7})",
       R"({"ad_channel_appid": {"1001": ["2001"]}, "disable_group_channelds": ["1001"]})", None, {50}, 7,
       ActionTimeline},
      {"group disabled, group only: nothing", R"({"allow_action_type": 2})",
       R"({"disable_group_channelds": ["1001"]})", None, {}, 2, ActionNone},
      {"app restricted to groups", R"({"allow_action_type": 7})",
       R"({"ad_channel_appid": {"1001": ["2001"]}, "app_share_group_ids": ["2001"]})", None, {50}, 7,
       ActionGroup},
  };
  return rows;
}

// Checks the mask and the action separately, so a failing row shows whether the narrowing of the
// mask or the choice made from it went wrong.
TEST(Decision, Table) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    Control c = MakeControl(row.func, row.limit);
    row.request(c);

    // The mask and the action each get their own source that starts at the first draw, because
    // getAction works out the mask again. With one shared source, the recharge row with the single
    // draw 39 would have nothing left for the second call.
    FixedDraws maskDraws(row.draws);
    uint8_t mask;
    {
      // The block limits the fixed draws to this call, so the next source is installed only after
      // this one is gone.
      UseRandom use(maskDraws);
      mask = c.getAllowActions();
    }
    FixedDraws actionDraws(row.draws);
    uint8_t action;
    {
      UseRandom use(actionDraws);
      action = c.getAction();
    }
    // Compared as int because gtest prints a uint8_t as a character, which would make a failure
    // hard to read.
    EXPECT_EQ(int(mask), int(row.mask));
    EXPECT_EQ(int(action), int(row.action));
    // Only the action run is counted. The mask run normally leaves draws over: the row with 50 and
    // 29 uses none for the mask and both for the action.
    EXPECT_EQ(actionDraws.used(), row.draws.size()) << "draws left unused";
  }
}

// The same rows with a trace: the trace changes neither the mask, nor the decision, nor the draws
// taken, and it names the rule that settled each row (by the configuration key an operator would
// change), with the percentage and value of every draw.
TEST(Decision, TraceNamesTheDecidingRule) {
  // The value is the rule that settled the row, not each rule that shaped the mask. The app
  // override to mask 3, for example, ends under allshare_timeline_prob, because draw 29 made the
  // choice. The ordinary advert draw is listed under level_ad_prob even where the limits do not
  // set that key.
  const std::map<std::string, std::string> decidedBy = {
      {"advert draw hits", "level_ad_prob"},
      {"advert draw misses, timeline draw hits", "allshare_timeline_prob"},
      {"advert draw misses, timeline draw misses", "allshare_timeline_prob"},
      {"friend wins every share", "friend_first"},
      {"share only: no advert draw", "allshare_timeline_prob"},
      {"level extra advert percent", "level_ad_prob"},
      {"advert first", "ad_first"},
      {"channel not listed, advert only: nothing", "ad_channel_appid"},
      {"app not listed on the channel", "ad_channel_appid"},
      {"paying player past the recharge level keeps the advert", "allow_action_type"},
      {"paying player, list applied by chance", "ad_channel_appid"},
      {"player below the recharge level: list applies", "ad_channel_appid"},
      {"app override for the channel", "allshare_timeline_prob"},
      {"app override falls back to channel 0", "level_ad_prob"},
      {"app override of another app", "level_ad_prob"},
      {"level override by fission level", "level_ad_prob"},
      {"mini-game: no timeline", "level_ad_prob"},
      {"mini-game: friend only", "friend_first"},
      {"mini-game: advert app in an advert city", "mini_ad_apps"},
      {"mini-game: advert app elsewhere", "level_ad_prob"},
      {"other case of minigame is not a mini-game", "allshare_timeline_prob"},
      {"channel share threshold beats the advert cap", "app_channel_daily_share"},
      {"channel share threshold not passed", "daily_ad_app"},
      {"merchant share threshold", "daily_success_share_threshold"},
      {"app advert cap reached", "daily_ad_app"},
      {"mini-game counts the other advert cap", "level_ad_prob"},
      {"address override returned as configured", "ip_action"},
      {"address override of another address", "allow_action_type"},
      {"address override not reached when nothing is allowed", "ad_channel_appid"},
      {"forced advert", "force_type"},
      {"forced advert without advert: share target", "allshare_timeline_prob"},
      {"forced type ignored by the point", "allshare_timeline_prob"},
      {"forced share method", "force_type"},
      {"forced share method outside the mask", "allshare_timeline_prob"},
      {"forced share when only adverts are allowed", "force_type"},
      {"forced share with the advert method", "force_type"},
      {"forced share method with foreign bits", "force_type"},
      {"order: share turn", "force_action_order"},
      {"order: advert turn", "force_action_order"},
      {"order: past the end, ordinary draw", "level_ad_prob"},
      {"order: read under the bare tag of a mini-game", "force_action_order"},
      {"order: share turn skips advert first", "force_action_order"},
      {"group disabled on the channel", "disable_group_channelds"},
      {"group disabled, group only: nothing", "disable_group_channelds"},
      {"app restricted to groups", "app_share_group_ids"},
  };
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    // Two Controls are built the same way, so the traced decision cannot depend on anything the
    // plain one left behind.
    Control plain = MakeControl(row.func, row.limit);
    row.request(plain);
    Control traced = MakeControl(row.func, row.limit);
    row.request(traced);

    // Each run has its own copy of the draws, which makes the two used() counts comparable.
    FixedDraws plainDraws(row.draws), tracedDraws(row.draws);
    uint8_t a, b;
    Trace trace;
    {
      UseRandom use(plainDraws);
      a = plain.getAction();
    }
    {
      UseRandom use(tracedDraws);
      b = traced.getAction(&trace);
    }
    EXPECT_EQ(int(a), int(b));
    EXPECT_EQ(plainDraws.used(), tracedDraws.used());
    EXPECT_EQ(trace.action, int(b));
    EXPECT_EQ(trace.mask, int(row.mask));

    auto want = decidedBy.find(row.name);
    // ASSERT leaves the whole test, so a row missing from the map also stops the rows after it. It
    // must stand before want is dereferenced.
    ASSERT_NE(want, decidedBy.end()) << "no deciding rule listed for this row";
    EXPECT_EQ(trace.decidedBy, want->second) << trace.Text();

    // Every draw the decision took is in the trace with its value, in order.
    std::vector<int64_t> drawn;
    for (const auto& s : trace.steps) {
      // A step may describe a draw without holding a drawn value; such steps are left out, as they
      // consumed nothing from the source.
      if (s.hasDraw && s.drawn) drawn.push_back(*s.drawn);
    }
    // Compared with just the part of row.draws that was consumed, so a draw that is missing,
    // repeated or out of order in the trace fails here.
    EXPECT_EQ(drawn, std::vector<int64_t>(row.draws.begin(), row.draws.begin() + tracedDraws.used()));
  }
}

// The daily use limit names the limit that applied, the VIP one for paying players.
TEST(Decision, TraceOfTheDailyLimit) {
  struct Case {
    int32_t recharge;
    bool reached;
    const char* rule;
  };
  // Both cases have four uses. Recharge level 1 is measured against the VIP limit of 5 and may go
  // on; level 0 is measured against 3 and is stopped.
  for (const Case& k : {Case{1, false, "daily_limit_vip"}, Case{0, true, "daily_limit"}}) {
    Control c = MakeControl(R"({"allow_action_type": 7, "daily_limit": 3, "daily_limit_vip": 5})", kLimit);
    c.RechargeLevel = k.recharge;
    // Four uses stamped with the current time, so that they count towards today's limit.
    c.player.Data.FuncStatusMap["signin"] = {4, Time::Now().Unix()};
    Trace trace;
    EXPECT_EQ(c.checkFuncLimitSavingReset(&trace), k.reached);
    // The limit check leaves one step whether or not the limit is reached. ASSERT protects the
    // index below.
    ASSERT_EQ(trace.steps.size(), 1u);
    EXPECT_EQ(trace.steps[0].rule, k.rule);
  }
}

// The decision reads and never writes: the same Control decides again the same way.
TEST(Decision, ChangesNothing) {
  // The order list makes the decision look up the use count of the tag, the place where a write
  // would be easiest to make by accident.
  Control c = MakeControl(R"({"allow_action_type": 6, "force_action_order": ["share", "ad"]})", kLimit);
  auto before = c.player.Data;
  EXPECT_EQ(c.getAction(), ActionGroup);
  EXPECT_EQ(c.player.Data, before);
  // The lookup must not create an entry for the tag, as operator[] on the map would.
  EXPECT_TRUE(c.player.Data.FuncStatusMap.empty());
}

// Many draws through a seeded source: the advert comes up in about half of the requests, and
// of the shares about 30% go to the timeline.
TEST(DecisionStatistics, AdvertHalfTimelineThirty) {
  // A fixed seed gives the same sequence on each run, so the shares below do not vary from run to
  // run.
  SeededDraws seeded(20240305);
  UseRandom use(seeded);
  Control c = MakeControl(R"({"allow_action_type": 7})", kLimit);
  // With 20000 requests the standard deviation of the advert share is about 0.0035, so the
  // tolerance of 0.03 is wide for chance but still catches a wrong percentage.
  constexpr int kN = 20000;
  int ads = 0, timeline = 0, group = 0;
  for (int i = 0; i < kN; ++i) {
    switch (c.getAction()) {
      case ActionAD: ads++; break;
      case ActionTimeline: timeline++; break;
      case ActionGroup: group++; break;
      // Mask 7 has no friend bit and is never empty here, so a friend or ActionNone ends the test.
      default: FAIL() << "unexpected decision";
    }
  }
  EXPECT_NEAR(double(ads) / kN, 0.50, 0.03);
  // Measured among the shares only. Over all requests the timeline would come to about 0.15, half
  // of 0.30.
  EXPECT_NEAR(double(timeline) / (timeline + group), 0.30, 0.03);

  // With the friend allowed every share goes to the friend.
  Control f = MakeControl(R"({"allow_action_type": 15})", kLimit);
  int friends = 0, fads = 0;
  for (int i = 0; i < kN; ++i) {
    uint8_t a = f.getAction();
    if (a == ActionFriend) friends++;
    if (a == ActionAD) fads++;
  }
  // Timeline and group are allowed by mask 15 too, so a full sum proves that neither was ever
  // chosen.
  EXPECT_EQ(friends + fads, kN);
  EXPECT_NEAR(double(fads) / kN, 0.50, 0.03);
}

// Tests the mask alone, as the recharge draw is taken in getAllowActions. A draw under 25 applies
// the channel list, and any other keeps the advert.
TEST(DecisionStatistics, RechargeRuleAppliesTheChannelListByChance) {
  SeededDraws seeded(7);
  UseRandom use(seeded);
  // Channel not listed: when the list applies the advert is cleared and nothing remains.
  Control c = MakeControl(R"({"allow_action_type": 4})", R"({"app_recharge_no_ad": 2, "app_recharge_no_ad_prob": 25})");
  c.ChannelID = "nolist";
  // Equal to app_recharge_no_ad, the lowest level at which chance decides; below it the list
  // applies without a draw.
  c.RechargeLevel = 2;
  constexpr int kN = 20000;
  int none = 0;
  // Each cleared advert logs its warning; thousands of them say nothing more than one.
  auto level = log::GetLevel();
  // The level is global to the process, so it is put back after the loop. Nothing in between may
  // leave the test early, or later tests would run with warnings silenced.
  log::SetLevel(log::Level::Error);
  // Adds 1 for each empty mask, since the comparison yields a bool.
  for (int i = 0; i < kN; ++i) none += c.getAllowActions() == 0;
  log::SetLevel(level);
  EXPECT_NEAR(double(none) / kN, 0.25, 0.03);
}

}  // namespace
}  // namespace share::engine
