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
                           "2024-03-05T14:07:09", "\"2024-03-05 14:07:9\""}) {
    EXPECT_TRUE(Time::FromJSON(text).IsZero()) << text;
  }
  // Surrounding quotes are optional.
  EXPECT_FALSE(Time::FromJSON("2024-02-29 10:00:00").IsZero());
}

}  // namespace
}  // namespace share
