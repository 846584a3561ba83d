// The parsers of the award unit: the rules' `custom` query text and the stored award JSON, both
// written by hand by people outside this service; and the tag table.
#include <gtest/gtest.h>

#include <cstdint>

#include "award/award.h"
#include "award/funcaward.h"
#include "award/query.h"

namespace share::award {
namespace {

TEST(QueryTest, ParsesLikeAQueryString) {
  auto p = ParseQuery("room_type=2&give=3500.9&&name=a+b%20c&give=1&flag&=v");
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(p.values.Get("room_type"), "2");
  EXPECT_EQ(p.values.Get("give"), "3500.9");  // the first of a repeated name counts
  EXPECT_EQ(p.values.Get("name"), "a b c");
  EXPECT_TRUE(p.values.Has("flag"));
  EXPECT_EQ(p.values.Get("flag"), "");
  EXPECT_EQ(p.values.Get(""), "v");
  EXPECT_FALSE(p.values.Has("missing"));
}

TEST(QueryTest, BadPairsAreErrorsButTheRestParses) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"%", "invalid URL escape \"%\""},
      {"a=%4", "invalid URL escape \"%4\""},
      {"a=%zz&b=1", "invalid URL escape \"%zz\""},
      {"a=1;b=2&c=3", "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    auto p = ParseQuery(c.text);
    ASSERT_TRUE(p.err) << c.text;
    EXPECT_EQ(p.err.Text(), c.error) << c.text;
  }
  auto p = ParseQuery("a=%zz&b=1");
  EXPECT_EQ(p.values.Get("b"), "1");
  EXPECT_FALSE(p.values.Has("a"));
}

TEST(AwardTextTest, FixedAwards) {
  struct Case {
    const char* text;
    Amounts want;
    bool err;
  } cases[] = {
      {R"({"15":100,"14":2})", {{15, 100}, {14, 2}}, false},
      {R"({"x":5})", {{0, 5}}, false},                     // a key that is no number is prop 0
      {R"({"15":"100","14":2})", {{15, 0}, {14, 2}}, true},  // a bad value counts 0, the rest stays
      {R"({"15":1.5})", {{15, 0}}, true},
      {R"({"15":18446744073709551615})", {{15, 0}}, true},
      {R"([1,2])", {}, true},
      {R"({"15":1)", {}, true},
      {"", {}, true},
  };
  for (const auto& c : cases) {
    auto d = DecodeAmounts(c.text);
    EXPECT_EQ(d.amounts, c.want) << c.text;
    EXPECT_EQ(static_cast<bool>(d.err), c.err) << c.text;
  }
  EXPECT_EQ(EncodeAmounts({{15, 100}, {14, -2}}), R"({"14":-2,"15":100})");
  EXPECT_EQ(EncodeAmounts({}), "{}");
}

// The dispatcher hands its amounts around as a map; the award method's reply and the log lines
// still carry them as the text they always did, written from the map at that edge.
TEST(AwardTextTest, PropTextIsTheTextCallersHaveAlwaysRead) {
  struct Case {
    const char* name;
    ResponseCommon resp;
    const char* text;
  } cases[] = {
      {"no rule or award ran", {0, "ok", false, std::nullopt}, ""},
      {"a rule ran and named nothing", {5000004, "no award", true, std::nullopt}, "null"},
      {"beans", {0, "", true, Amounts{{15, 3000}}}, R"({"15":3000})"},
      {"several, in ascending prop order", {0, "ok", true, Amounts{{409, 2}, {15, 100}, {14, -2}}},
       R"({"14":-2,"15":100,"409":2})"},
      {"an award configured with none", {0, "ok", true, Amounts{}}, "{}"},
      {"prop 0, a negative id, the widest amount", {0, "ok", true, Amounts{{0, 3}, {-5, 1}, {7, INT64_MAX}}},
       R"({"-5":1,"0":3,"7":9223372036854775807})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PropText(c.resp), c.text) << c.name;
    EXPECT_EQ(Describe(c.resp),
              "{Code:" + std::to_string(c.resp.Code) + " Msg:" + c.resp.Msg + " Prop:" + c.text + " Data:<nil>}")
        << c.name;
  }
}

TEST(AwardTextTest, TiersByUseCount) {
  auto d = DecodeTiers(R"({"1":{"15":10},"3":{"15":30},"x":{"14":1},"4":7})");
  EXPECT_EQ(d.tiers, (std::map<int, Amounts>{{0, {{14, 1}}}, {1, {{15, 10}}}, {3, {{15, 30}}}, {4, {}}}));
  EXPECT_TRUE(d.err);
  EXPECT_EQ(EncodeTiers({{1, {{15, 10}}}, {3, {{15, 30}}}}), R"({"1":{"15":10},"3":{"15":30}})");
  auto info = AwardInfo{{{15, 100}}, {}, 3, 0, "r"};
  EXPECT_EQ(Describe(info), "{Awards:map[15:100] AwardsByNum:map[] LimitNum:3 AwardsType:0 Remark:r}");
}

TEST(TagTableTest, TwentyTagsAndTheirMForms) {
  struct Case {
    const char* tag;
    Awarder::Rule rule;
  } cases[] = {
      {"shake_in_game", &Awarder::awardShake},          {"hb_shake_in_game", &Awarder::awardShake},
      {"moneytree", &Awarder::awardMoneyTree},          {"fail_give_money", &Awarder::awardFailGiveMoney},
      {"win_give_money", &Awarder::awardWinGiveMoney},  {"gd_stage_double", &Awarder::awardGdSjStage},
      {"sj_stage_double", &Awarder::awardGdSjStage},    {"lack_money", &Awarder::awardLackMoney},
      {"fail_give_money_again", &Awarder::awardFailGiveMoney}, {"lack_money_again", &Awarder::LackMoneyAgain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Awarder::FuncAwardHandles(c.tag), c.rule) << c.tag;
    EXPECT_EQ(Awarder::FuncAwardHandles(std::string("m-") + c.tag), c.rule) << c.tag;
  }
  EXPECT_FALSE(Awarder::FuncAwardHandles("signin"));
  EXPECT_FALSE(Awarder::FuncAwardHandles("m-m-moneytree"));
  EXPECT_FALSE(Awarder::FuncAwardHandles("MONEYTREE"));
}

TEST(ShakeTableTest, PropIDs) {
  EXPECT_EQ(ShakePropID(0, true), 15);
  EXPECT_EQ(ShakePropID(0, false), 14);
  EXPECT_EQ(ShakePropID(1, false), -1);
  EXPECT_EQ(ShakePropID(2, true), -1);
  EXPECT_EQ(ShakePropID(3, false), 409);
  EXPECT_EQ(ShakePropID(7, false), 16);
  EXPECT_EQ(ShakePropID(15, false), 280);
  for (int64_t unknown : {6L, 16L, -1L, 1L << 40}) EXPECT_EQ(ShakePropID(unknown, false), 0) << unknown;
  EXPECT_EQ(UserID("12345"), 12345u);
  EXPECT_FALSE(UserID("abc"));
  EXPECT_FALSE(UserID(""));
}

}  // namespace
}  // namespace share::award
