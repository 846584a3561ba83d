// The pure rules under every selection: which region codes a request reaches and which
// attachments a game round admits.
#include <gtest/gtest.h>

#include <vector>

#include "content/content.h"

namespace share::content {
namespace {

std::vector<int32_t> Visits(int32_t region) {
  int32_t out[4];
  int n = RegionVisits(region, out);
  return {out, out + n};
}

TEST(RegionVisits, MostSpecificFirstThenCoarserThenEverywhere) {
  struct Case {
    int32_t region;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {440305, {440305, 440300, 440000, 0}},
      {440300, {440300, 440000, 0}},
      {440000, {440000, 0}},
      {0, {0}},
      {1000000, {0}},              // a multiple of every divisor
      {12, {12, 0}},               // short codes truncate to 0 at once
      {1234567, {1234567, 1234500, 1230000, 0}},  // 1000000 itself is not visited
      {-440305, {-440305, -440300, -440000, 0}},  // truncation toward zero
  };
  for (const auto& c : cases) EXPECT_EQ(Visits(c.region), c.want) << c.region;
}

TEST(EligibleByRound, PositiveNeedsMoreRoundsNegativeFewer) {
  struct Case {
    int32_t rel, round;
    bool want;
  };
  const Case cases[] = {
      {0, 0, true},   {0, 99, true},
      {5, 3, false},  {-5, 3, true}, {2, 3, true}, {-2, 3, false},
      {10, 10, false}, {10, 11, true}, {-10, 9, true}, {-10, 10, false},
      {-10, 0, true},  {10, 0, false},
      {INT32_MIN, 0, true},  // -INT32_MIN must not overflow
  };
  for (const auto& c : cases) EXPECT_EQ(EligibleByRound(c.rel, c.round), c.want) << c.rel << " round " << c.round;
}

}  // namespace
}  // namespace share::content
