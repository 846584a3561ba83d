#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace share {
namespace {

TEST(Time, TextAndJsonForms) {
  Time t = Time::Parse("2024-03-05 14:07:09");
  ASSERT_FALSE(t.IsZero());
  EXPECT_EQ(t.String(), "2024-03-05 14:07:09");
  EXPECT_EQ(t.ToJSON(), "\"2024-03-05 14:07:09\"");
  EXPECT_EQ(Time::FromJSON(t.ToJSON()), t);
  EXPECT_EQ(t.LocalDay(), 20240305);
}

TEST(Time, ZeroAndInvalidReadAsZero) {
  EXPECT_EQ(Time().String(), "");
  EXPECT_EQ(Time().ToJSON(), "\"\"");
  for (const char* text : {"\"\"", "", "\"2024-02-30 10:00:00\"", "2024-13-01 00:00:00", "garbage",
                           "2024-03-05T14:07:09", "\"2024-03-05 14:07:9\"",
                           // years the clock cannot hold (found by fuzzing stored player data)
                           "1012-03-05 14:07:09", "9999-12-31 23:59:59"}) {
    EXPECT_TRUE(Time::FromJSON(text).IsZero()) << text;
  }
  EXPECT_TRUE(Time::FromUnix(-30226038771).IsZero());
  EXPECT_EQ(Time::FromUnix(0).Unix(), 0);
  // Surrounding quotes are optional.
  EXPECT_FALSE(Time::FromJSON("2024-02-29 10:00:00").IsZero());
}

}  // namespace
}  // namespace share

namespace share {
namespace {

// Parsing does its own calendar arithmetic; in zones with and without daylight saving, every
// reading it is given must come back as the same reading, and away from the changes as the
// same instant.
TEST(Time, ParseAgreesWithTheZoneAcrossAYear) {
  const char* saved = std::getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  for (const char* zone : {"UTC", "Asia/Shanghai", "America/New_York", "Europe/Berlin"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    int same_instant = 0, checked = 0;
    for (int64_t t = 1704067200; t < 1704067200 + 366 * 86400; t += 3571) {
      Time original = Time::FromUnix(t);
      Time parsed = Time::Parse(original.String());
      ASSERT_FALSE(parsed.IsZero()) << original.String();
      ASSERT_EQ(parsed.String(), original.String());
      same_instant += parsed.Unix() == t;
      ++checked;
    }
    // Only readings inside the repeated autumn hour may name the other instant.
    EXPECT_GE(same_instant, checked - 2);
  }
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace share
