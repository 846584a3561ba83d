/*
 * Checks how a Limit maps a count to a level and how its JSON record is read and written. Level
 * looks the count up in the LevelFission bands, with fallbacks for counts outside them, and the
 * JSON tests fill the same bands through Decode before asking Level again. Decode reports a badly
 * typed value as an error, and Encode must give text that reads back to an equal record.
 */
#include <gtest/gtest.h>

#include "limit/limit.h"

namespace share::limit {
namespace {

TEST(Level, BandsAndFallbacks) {
  // Both ends of a band belong to it, so 6 and 10 are level 2; 11 is past the largest Max and
  // gives 2 + 1 = 3.
  Limit two;
  two.LevelFission = {{1, {0, 5}}, {2, {6, 10}}};
  Limit gap;  // levels out of order and a hole between the bands
  // Level 3 is listed first, so the answer must not depend on the order in which bands are given.
  gap.LevelFission = {{3, {20, 30}}, {1, {0, 4}}};
  Limit none;
  struct Case {
    const Limit* lim;
    int32_t n;
    int32_t want;
  } cases[] = {
      {&two, 3, 1}, {&two, 0, 1}, {&two, 6, 2}, {&two, 10, 2}, {&two, 11, 3}, {&two, 1000, 3},
      {&gap, 10, 3},   // in no band, below the largest Max: the level of the largest band
      {&gap, 31, 4},   // past the largest Max: one more
      {&none, 1, 1}, {&none, 7, 1}, {&none, 0, 0}, {&none, -2, 0},
  };
  // With no bands at all, a positive count is level 1, and zero or less is level 0.
  for (const auto& c : cases) EXPECT_EQ(c.lim->Level(c.n), c.want) << "n=" << c.n;
}

TEST(LimitJSON, BackOfficeRecordReadsAndRoundTrips) {
  const char* json = R"({
    "client_daily_ad": 5, "client_daily_ad_app": 6, "daily_ad": 7, "daily_ad_app": 8, "vip_daily_ad": 9,
    "daily_success_share_threshold": 10, "app_channel_daily_share": {"1001": 3},
    "ad_min_interval_second": 30, "allshare_timeline_prob": 40,
    "level_fission": {"1": {"min": 0, "max": 5}, "2": {"min": 6, "max": 10}},
    "level_min_reject": {"1": 1}, "level_max_reject": {"1": 3}, "level_extra_prob": {"2": 15},
    "level_ad_prob": {"3": 20}, "reject_msg_timeline": "换个群试试", "reject_msg": ["a", "b"],
    "noad_codes": ["x"], "ignore_share_register_funcs": ["f"], "disable_group_channelds": ["c1"],
    "app_share_group_ids": ["2001"], "mini_ad_regions": [440100], "mini_ad_apps": ["3001"],
    "level_buy_soueces": ["s"], "ad_channel_appid": {"c2": ["4001", "4002"]},
    "app_recharge_no_ad": 2, "app_recharge_no_ad_prob": 50, "fission_user_share_count": 4,
    "mini_game_share_show_normal": 11, "app_share_show_normal": 12,
    "mini_game_share_show_limit": 13, "app_share_show_limit": 14, "some_future_key": [1]})";
  auto lim = Decode(json);
  ASSERT_TRUE(lim.has_value()) << lim.error().Text();
  EXPECT_EQ(lim->ClientAD, 5);
  EXPECT_EQ(lim->AppChannelDailyShare.at("1001"), 3);
  EXPECT_EQ(lim->LevelFission.at(2), (RangValue{6, 10}));
  // This member is filled from level_ad_prob, not from the similar level_extra_prob, whose only
  // entry is for level 2.
  EXPECT_EQ(lim->LevelExtraADProb.at(3), 20);
  EXPECT_EQ(lim->RejectMsgTimeline, "换个群试试");
  // The JSON keys of this list and of LevelBuySources are spelled differently from the members;
  // the keys must stay as the records have them, or the lists would no longer be read.
  EXPECT_EQ(lim->DisableGroupChannels, std::vector<std::string>{"c1"});
  EXPECT_EQ(lim->LevelBuySources, std::vector<std::string>{"s"});
  EXPECT_EQ(lim->MiniADRegions, std::vector<int32_t>{440100});
  EXPECT_EQ(lim->ADChannelAppID.at("c2").size(), 2u);
  EXPECT_EQ(lim->AppShareShowLimit, 14);
  EXPECT_EQ(lim->Level(11), 3);

  auto text = Encode(*lim);
  ASSERT_TRUE(text.has_value());
  auto back = Decode(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *lim);
  // The encoded text is compared with a second encoding, not with the input, since the input has
  // its own spacing and an unknown key.
  EXPECT_EQ(Encode(*back).value(), *text);
}

TEST(LimitJSON, WrongTypeIsAnError) {
  // A quoted number is not converted, and the error gives the record, the key and the wanted type.
  auto lim = Decode(R"({"daily_ad": "5"})");
  ASSERT_FALSE(lim.has_value());
  EXPECT_EQ(lim.error().Text(), "json: cannot unmarshal string into field Limit.daily_ad of type int32");
}

}  // namespace
}  // namespace share::limit
