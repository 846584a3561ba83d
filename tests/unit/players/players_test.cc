/*
 * Pins the stored JSON form of a player's record and the rules that work on it: encoding and
 * decoding must be exact inverses, the daily reset may touch only the day's values, and the
 * "updated today" check goes by calendar date. Encoded text is compared literally, so renaming or
 * reordering a key shows up here as a change of the stored format.
 */
#include <gtest/gtest.h>

#include "players/players.h"

namespace share::players {
namespace {

TEST(PlayerData, WritesKeysInStoredOrderWithTimesAlwaysPresent) {
  EXPECT_EQ(Encode(PlayerData{}).value(),
            R"({"up":"","adft":"","l_ft":"","l_adt":"","fu":0,"stt":0,"d_stt":0,"stg":0,"d_stg":0,"stf":0,)"
            R"("d_stf":0,"ad":0,"app_ad":0,"d_ad":0,"d_app_ad":0,"src":0,"t_stf":0,"t_stg":0,"t_stt":0,"t_ad":0,)"
            R"("t_app_ad":0,"t_fu":0,"d_award_s":0,"d_award_ad":0,"fusc":0})");
  PlayerData d;
  d.UpdateTime = Time::Parse("2024-03-05 14:07:09");
  // The pair is written as "v" and "lt". With an empty map the whole "fsm" key is left out, unlike
  // the counters, which are written even when zero.
  d.FuncStatusMap["revive"] = {3, 1709618829};
  auto text = Encode(d).value();
  EXPECT_TRUE(text.starts_with(R"({"up":"2024-03-05 14:07:09","adft":"")")) << text;
  EXPECT_TRUE(text.ends_with(R"("fusc":0,"fsm":{"revive":{"v":3,"lt":1709618829}}})")) << text;
}

TEST(PlayerData, RoundTripIsExact) {
  PlayerData d;
  d.UpdateTime = Time::Parse("2024-03-05 23:59:00");
  d.LastFissionTime = Time::Parse("2024-03-01 08:00:00");
  int32_t* counters[] = {&d.FissionUsers, &d.ShareToTimeline, &d.ShareToTimelineDays, &d.ShareToGroup,
                         &d.ShareToGroupDays, &d.ShareToFriend, &d.ShareToFriendDays, &d.AD, &d.AppAD,
                         &d.ADDays, &d.AppADDays, &d.ShareRejectCount, &d.TodayShareToFriend,
                         &d.TodayShareToGroup, &d.TodayShareToTimeline, &d.TodayAD, &d.TodayAppAD,
                         &d.TodayFissionUsers, &d.TodayAwardShares, &d.TodayAwardAds, &d.FissionUserShareCount};
  int32_t v = 1;
  // The counters get the distinct values 1 to 21, so two fields swapped between encoder and
  // decoder would not compare equal. A counter added to the record needs an entry in the list
  // above to be covered.
  for (auto* c : counters) *c = v++;
  d.FuncStatusMap = {{"a", {1, 2}}, {"b", {0, 0}}};
  auto text = Encode(d).value();
  auto back = Decode(text);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(Encode(*back).value(), text);
}

TEST(PlayerData, DailyResetClearsOnlyTodaysValues) {
  PlayerData d = Decode(R"({"up":"2024-03-05 23:59:00","stg":7,"d_stg":3,"src":2,"t_stf":1,"t_stg":2,"t_stt":3,)"
                        R"("t_ad":4,"t_app_ad":5,"t_fu":6,"d_award_s":7,"d_award_ad":8,"fusc":9,"fu":10,)"
                        R"("fsm":{"x":{"v":1,"lt":5}}})")
                     .value();
  // Comparing whole records catches a field that was cleared by mistake as well as one that was
  // missed. ShareRejectCount is among the cleared ones although its name does not say so.
  PlayerData want = d;
  d.ResetDaily();
  want.ShareRejectCount = want.TodayShareToFriend = want.TodayShareToGroup = want.TodayShareToTimeline = 0;
  want.TodayAD = want.TodayAppAD = want.TodayFissionUsers = want.TodayAwardShares = want.TodayAwardAds = 0;
  EXPECT_EQ(d, want);
  EXPECT_EQ(d.ShareToGroup, 7);
  EXPECT_EQ(d.FissionUserShareCount, 9);
}

TEST(PlayerData, UpdatedTodayFollowsLocalCalendarDay) {
  Time now = Time::Parse("2024-03-06 00:00:30");
  PlayerData d;
  EXPECT_FALSE(d.UpdatedToday(now));  // never saved
  // Just 90 seconds before now, but on the previous date, so elapsed time cannot be the criterion.
  d.UpdateTime = Time::Parse("2024-03-05 23:59:00");
  EXPECT_FALSE(d.UpdatedToday(now));
  d.UpdateTime = Time::Parse("2024-03-06 00:00:00");
  EXPECT_TRUE(d.UpdatedToday(now));
  d.UpdateTime = Time::Parse("2023-03-06 10:00:00");  // same day of another year
  EXPECT_FALSE(d.UpdatedToday(now));
}

TEST(PlayerData, CacheKey) {
  EXPECT_EQ(CacheKey("m1", "42"), "sv2:m1:u_42");
  EXPECT_EQ(CacheKey("m1", ""), "sv2:m1:u_");
}

}  // namespace
}  // namespace share::players
