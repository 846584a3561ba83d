// The status page's per-second traffic: what lands in which second, what a wrapped ring
// forgets, and the quantiles read from the histogram buckets.
#include <gtest/gtest.h>

#include "metrics/metrics.h"
#include "metrics/recent.h"

namespace share::metrics {
namespace {

TEST(Recent, CountsPerSecondAndForgetsWhatTheRingPassed) {
  Recent r;
  const int64_t t0 = 1'700'000'000;
  r.Observe("rpc", "ShareData", false, 0.003, t0);
  r.Observe("rpc", "ShareData", true, 0.003, t0);
  r.Observe("rpc", "ShareData", false, 0.020, t0 + 2);
  r.Observe("http", "POST /share/v2/share", false, 0.001, t0 + 2);

  auto snap = r.Snapshot(t0 + 2, 3);
  ASSERT_EQ(snap.size(), 2u);  // name order: "http" before "rpc"
  EXPECT_EQ(snap[0].door, "http");
  const auto& rpc = snap[1];
  EXPECT_EQ(rpc.method, "ShareData");
  ASSERT_EQ(rpc.points.size(), 3u);
  EXPECT_EQ(rpc.points[0].t, t0);
  EXPECT_EQ(rpc.points[0].calls, 2u);
  EXPECT_EQ(rpc.points[0].errors, 1u);
  EXPECT_EQ(rpc.points[1].calls, 0u);  // a quiet second is there, empty
  EXPECT_EQ(rpc.points[2].calls, 1u);
  EXPECT_EQ(rpc.calls, 3u);
  EXPECT_EQ(rpc.errors, 1u);

  // A full turn later the slot of t0 is reused: t0's calls are gone, not added to.
  r.Observe("rpc", "ShareData", false, 0.003, t0 + Recent::kSeconds);
  auto later = r.Snapshot(t0 + Recent::kSeconds, Recent::kSeconds);
  EXPECT_EQ(later[1].points.back().calls, 1u);
  EXPECT_EQ(later[1].calls, 1u + 1u);  // t0+2's call is still inside the window, t0's is not
}

TEST(Recent, QuantilesFromTheBuckets) {
  struct Case {
    const char* name;
    std::vector<double> latencies;
    double q;
    double lo, hi;
  };
  const std::vector<Case> cases = {
      {"all in the 2-4 ms bucket", {0.003, 0.003, 0.003, 0.003}, 0.5, 0.002, 0.004},
      {"one slow call in a hundred sets p99 in its bucket",
       [] {
         std::vector<double> v(98, 0.0008);
         v.push_back(0.3);
         v.push_back(0.3);
         return v;
       }(),
       0.99, 0.256, 0.512},
      {"past the last bound reads as the last bound", {10.0, 10.0}, 0.99, 4.096, 4.096},
      {"exactly on a bound counts in that bucket", {0.004}, 0.5, 0.002, 0.004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recent r;
    for (double s : c.latencies) r.Observe("rpc", "M", false, s, 100);
    auto snap = r.Snapshot(100, 1);
    double got = c.q == 0.5 ? snap[0].p50 : snap[0].p99;
    EXPECT_GE(got, c.lo);
    EXPECT_LE(got, c.hi);
  }
  std::array<uint32_t, 15> none{};
  EXPECT_EQ(Recent::Quantile(none, 0.99), 0.0);
}

// The registry feeds the page from the duration observations, and scrape-time gauges appear in
// the exposition under the service's names.
TEST(Recent, FedByTheRegistryBesideItsGauges) {
  Registry reg;
  ASSERT_FALSE(reg.Init("norvane", "share", "test", "10.0.0.1"));
  reg.ObserveRPCDuration("Report", "failed", 0.01);
  reg.ObserveRPCDuration("", "ok", 0.0001);  // heartbeat: not on the page
  reg.ObserveHttpDuration("401", "POST", "/share/v2/share", 0.001);
  reg.ObserveHttpDuration("200", "GET", "/share/v2/limit", 0.001);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto snap = reg.RecentTraffic().Snapshot(now.count() + 1, 10);
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].method, "GET /share/v2/limit");
  EXPECT_EQ(snap[0].errors, 0u);
  EXPECT_EQ(snap[1].method, "POST /share/v2/share");
  EXPECT_EQ(snap[1].errors, 1u);
  EXPECT_EQ(snap[2].method, "Report");
  EXPECT_EQ(snap[2].errors, 1u);

  bool connected = false;
  reg.AddGaugeFunc("prop_connected", "1 while connected to the prop server", [&] { return connected ? 1.0 : 0.0; });
  EXPECT_NE(reg.Exposition().find(
                "norvane_share_prop_connected{host=\"10.0.0.1\",mode=\"test\",server=\"share\"} 0\n"),
            std::string::npos);
  connected = true;
  EXPECT_NE(reg.Exposition().find("norvane_share_prop_connected{host=\"10.0.0.1\",mode=\"test\",server=\"share\"} 1\n"),
            std::string::npos);
  EXPECT_NE(reg.Exposition().find("# TYPE norvane_share_prop_connected gauge\n"), std::string::npos);
}

}  // namespace
}  // namespace share::metrics
