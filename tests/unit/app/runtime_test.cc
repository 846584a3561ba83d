#include "app/runtime.h"

#include <gtest/gtest.h>

namespace share::app {
namespace {

TEST(Runtime, ThreadsFollowTheCpuQuota) {
  struct Case {
    const char* cpu_max;
    const char* quota;
    const char* period;
    int processors;
    int want;
  } cases[] = {
      {"max 100000\n", "", "", 8, 8},        // v2 without a limit
      {"200000 100000\n", "", "", 8, 2},     // v2: two CPUs
      {"150000 100000\n", "", "", 8, 2},     // partial CPUs round up
      {"50000 100000\n", "", "", 8, 1},      // never below one
      {"", "-1", "100000", 4, 4},            // v1 without a limit
      {"", "300000", "100000", 16, 3},       // v1 limit
      {"", "", "", 6, 6},                    // nothing visible
      {"garbage", "", "", 4, 4},             // unreadable text is no limit
      {"", "", "", 0, 1},                    // unknown processor count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotaThreads(c.cpu_max, c.quota, c.period, c.processors), c.want) << c.cpu_max << "|" << c.quota;
  }
}

}  // namespace
}  // namespace share::app
