// The placeholder engine without a database: slot values, braces that are not placeholders, and
// the texts GetText leaves alone before it would read any place name.
#include <gtest/gtest.h>

#include "regions/regions.h"
#include "share/material.h"
#include "support.h"

namespace share::engine {
namespace {

using namespace testsupport;

TEST(ParseSlot, ValuesAndBraces) {
  Slots slots{{"city", std::string("深圳")}, {"n", int64_t{-42}}, {"on", true}, {"off", false},
              {"x", 1.5},                    {"domain", std::string("a.test")}, {"empty", std::string()}};
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"{city}的朋友都在玩，{city}见", "深圳的朋友都在玩，深圳见"},
      {"n={n} on={on} off={off} x={x}", "n=-42 on=true off=false x=1.500000"},
      {"https://{domain}/p?u={user_id}", "https://a.test/p?u={user_id}"},  // no slot: stays
      {"{{city}}", "{深圳}"},
      {"{x{city}", "{x深圳"},
      {"{city", "{city"},
      {"city}", "city}"},
      {"}{city}{", "}深圳{"},
      {"[{empty}]", "[]"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(ParseSlot(slots, tc.text), tc.want) << tc.text;
}

// A value that looks like a placeholder is put in as it is: it is never filled in turn, whatever
// the order of the slots.
TEST(ParseSlot, ValuesAreNotScannedAgain) {
  Slots slots{{"a", std::string("{b}")}, {"b", std::string("{a}")}, {"user_id", std::string("{city}")},
              {"city", std::string("深圳")}};
  EXPECT_EQ(ParseSlot(slots, "{a}|{b}|{user_id}|{city}"), "{b}|{a}|{city}|深圳");
}

TEST(GetText, NoPlaceNamesWithoutBracesOrRegion) {
  regions::Lookup names(DeadPool());
  Slots slots{{"ts", std::string("2024-03-05 14:07:09")}};
  // Without both braces the text comes back as it is and the slots are not touched.
  EXPECT_EQ(GetText(names, Deadline::After(std::chrono::seconds(1)), 440305, "{city 的朋友", &slots), "{city 的朋友");
  EXPECT_EQ(slots.size(), 1u);
  // Region 0 (and any code up to 100000) fills no place names.
  EXPECT_EQ(GetText(names, Deadline::After(std::chrono::seconds(1)), 0, "{city}@{ts}", &slots),
            "{city}@2024-03-05 14:07:09");
  EXPECT_EQ(GetText(names, Deadline::After(std::chrono::seconds(1)), 100000, "{city}", nullptr), "{city}");
  EXPECT_EQ(slots.count("city"), 0u);
}

// A name that cannot be read is empty, and all three names are set for a region.
TEST(GetText, UnreadableNamesAreEmpty) {
  regions::Lookup names(DeadPool());
  Slots slots{{"city", std::string("旧")}};
  EXPECT_EQ(GetText(names, Deadline::After(std::chrono::seconds(1)), 440305, "[{province}{city}{area}]", &slots), "[]");
  EXPECT_EQ(slots.size(), 3u);
}

TEST(EscapeURLValue, OnlyUnreservedStay) {
  EXPECT_EQ(detail::EscapeURLValue("oAbC-12_x.y~z"), "oAbC-12_x.y~z");
  EXPECT_EQ(detail::EscapeURLValue("a&b=c/d?e f"), "a%26b%3Dc%2Fd%3Fe%20f");
  EXPECT_EQ(detail::EscapeURLValue("深"), "%E6%B7%B1");
  EXPECT_EQ(detail::EscapeURLValue(""), "");
}

TEST(GetShareData, NeedsItsSources) {
  Control c = MakeControl("{}", "{}");
  auto sd = c.GetShareData();
  ASSERT_FALSE(sd.has_value());
  EXPECT_EQ(errs::Root(sd.error()), errs::System);
}

}  // namespace
}  // namespace share::engine
