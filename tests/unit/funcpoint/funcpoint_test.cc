/*
 * Pins the JSON form of a FuncConf record in both directions. Decode yields a record or an error
 * and fills in a default for a missing "used", while Encode leaves out some unset fields but
 * writes others even when they are zero. The full-record test joins the two, requiring that
 * encoding and decoding again loses nothing.
 */
#include <gtest/gtest.h>

#include "funcpoint/funcpoint.h"

namespace share::funcpoint {
namespace {

TEST(FuncConfJSON, UsedDefaultsToOneOnlyWhenAbsent) {
  EXPECT_EQ(Decode(R"({"tag":"revive"})").value().Used, 1);
  EXPECT_EQ(Decode(R"({"tag":"revive","used":0})").value().Used, 0);
  // Keys match without regard to case, so USED counts as present and its 2 wins over the default.
  EXPECT_EQ(Decode(R"({"tag":"revive","USED":2})").value().Used, 2);
  EXPECT_EQ(Decode("{}").value().Used, 1);
}

TEST(FuncConfJSON, OmitsEmptyOptionalFields) {
  FuncConf c;
  c.Tag = "t";
  // Zero limits, the empty level_action map and the empty remark are still written, while
  // start_prob and reject_limit are left out until set.
  EXPECT_EQ(Encode(c).value(),
            R"({"tag":"t","used":1,"allow_action_type":0,"level_action":{},"daily_limit":0,"daily_limit_vip":0,)"
            R"("platform":0,"is_controller":false,"remark":""})");
  // Presence decides here, not the numbers: an engaged limit of 0 to 0 is written out.
  c.RejectLimit = FuncRejectLimit{};
  c.ShareSelf = true;
  c.StartProb = 30;
  c.AppAction = {{"2001", {{"0", 4}}}};
  auto text = Encode(c).value();
  EXPECT_NE(text.find(R"("reject_limit":{"min":0,"max":0})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("start_prob":30)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("app_action":{"2001":{"0":4}})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("share_self":true)"), std::string::npos) << text;
}

TEST(FuncConfJSON, FullRecordRoundTrips) {
  const char* json = R"({"tag":"m-revive","used":2,"allow_action_type":15,"level_action":{"1":3,"2":12},
    "ad_first":true,"ignore_force_type":true,"daily_limit":5,"daily_limit_vip":8,"platform":3,"is_controller":true,
    "opt_channels":["1001"],"reject_limit":{"min":1,"max":3},"start_prob":20,"prob_step":10,"reject_msg":["再试一次"],
    "force_action_order":["ad","share"],"ip_action":{"10.0.0.1":4},"app_action":{"2001":{"0":1,"1001":2}},
    "is_award":true,"is_award_ad":true,"share_self":true,"have_award":true,"remark":"备注"})";
  auto c = Decode(json);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->LevelAction.at(2), 12);
  ASSERT_TRUE(c->RejectLimit.has_value());
  EXPECT_EQ(c->RejectLimit->Max, 3);
  EXPECT_EQ(c->AppAction.at("2001").at("1001"), 2);
  auto text = Encode(*c).value();
  // Comparing whole records catches a field that Encode drops, even one with no check of its own
  // above.
  EXPECT_EQ(Decode(text).value(), *c);
}

TEST(FuncConfJSON, OutOfRangeActionIsAnError) {
  // 256 is one past the uint8 maximum of 255; wrapping would silently turn it into 0.
  auto c = Decode(R"({"allow_action_type":256})");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(),
            "json: cannot unmarshal number 256 into field FuncConf.allow_action_type of type uint8");
}

}  // namespace
}  // namespace share::funcpoint
