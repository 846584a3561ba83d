#include "base/time.h"

#include <gtest/gtest.h>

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
