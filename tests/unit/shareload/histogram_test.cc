#include "histogram.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace shareload {
namespace {

// Every value maps into a bucket whose upper edge is at or above it and within the stated
// relative error; neighbouring buckets never overlap.
TEST(HistogramTest, BucketsCoverEveryValueWithinTheRelativeError) {
  for (uint64_t v : {0ULL, 1ULL, 63ULL, 64ULL, 65ULL, 127ULL, 128ULL, 1000ULL, 4095ULL, 4096ULL, 999999ULL,
                     123456789ULL, (1ULL << 39) + 12345, (1ULL << 40) - 1}) {
    size_t i = Histogram::Index(v);
    ASSERT_LT(i, Histogram::kBuckets) << v;
    EXPECT_GE(Histogram::UpperEdge(i), v) << v;
    EXPECT_LE(static_cast<double>(Histogram::UpperEdge(i) - v), static_cast<double>(v) / Histogram::kSub + 1) << v;
    if (i > 0) EXPECT_LT(Histogram::UpperEdge(i - 1), v) << v;
  }
}

TEST(HistogramTest, PercentilesOfAKnownSpreadAndOfMergedParts) {
  // 1..100000 us once each: the q-th percentile is q*100000 within the bucket error.
  Histogram a, b;
  for (uint64_t v = 1; v <= 100000; ++v) (v % 2 ? a : b).Record(v);
  a.Merge(b);
  ASSERT_EQ(a.Count(), 100000u);
  EXPECT_EQ(a.Max(), 100000u);
  EXPECT_EQ(a.Min(), 1u);
  for (double q : {0.5, 0.9, 0.99, 0.999}) {
    double want = q * 100000, got = static_cast<double>(a.Percentile(q));
    EXPECT_GE(got, want - 1) << q;
    EXPECT_LE(got, want * (1 + 1.0 / Histogram::kSub) + 1) << q;
  }
  EXPECT_EQ(a.Percentile(1.0), 100000u);
}

TEST(HistogramTest, ARareStallShowsAtTheTailNotInTheMedian) {
  Histogram h;
  for (int i = 0; i < 9990; ++i) h.Record(500);
  for (int i = 0; i < 10; ++i) h.Record(5'000'000);  // ten requests due during a 5 s freeze
  EXPECT_LE(h.Percentile(0.5), 510u);
  EXPECT_LE(h.Percentile(0.99), 510u);
  EXPECT_GE(h.Percentile(0.9995), 5'000'000u);
  EXPECT_EQ(h.Max(), 5'000'000u);
  Histogram empty;
  EXPECT_EQ(empty.Percentile(0.99), 0u);
}

}  // namespace
}  // namespace shareload
