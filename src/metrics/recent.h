#pragma once
// The last minutes of each method's traffic, second by second, for the status page: calls,
// errors and latency in the buckets of the duration histograms. It is fed where the histograms
// are fed, so the page and the scraped metrics count the same requests.
//
//   recent.Observe("rpc", "ShareData", /*failed=*/false, 0.003, nowUnix);
//   for (const auto& s : recent.Snapshot(nowUnix, 120)) ... s.points[i].p99 ...
//
// Each method has a ring of kSeconds one-second slots behind its own mutex; a slot from an
// older second is cleared when its index comes round again, so nothing needs a timer.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace share::metrics {

class Recent {
 public:
  static constexpr int kSeconds = 600;  // ten minutes

  struct Point {
    int64_t t = 0;  // Unix second
    uint32_t calls = 0;
    uint32_t errors = 0;
    double p50 = 0;  // seconds, 0 without calls; estimated within a histogram bucket
    double p99 = 0;
  };
  struct Series {
    std::string door;    // "rpc" or "http"
    std::string method;  // the RPC method or the HTTP method and path
    std::vector<Point> points;  // one per second, oldest first
    // Over the whole window asked for.
    uint64_t calls = 0;
    uint64_t errors = 0;
    double p50 = 0;
    double p99 = 0;
  };

  void Observe(std::string_view door, std::string_view method, bool failed, double seconds, int64_t now);
  // The `seconds` seconds up to and including `now` (at most kSeconds), methods in name order.
  std::vector<Series> Snapshot(int64_t now, int seconds) const;

  // The latency below which a share `q` (0..1) of the calls counted in `hist` fall: linear within
  // the bucket it lands in, the last finite bound for the overflow bucket.
  static double Quantile(const std::array<uint32_t, 15>& hist, double q);

 private:
  struct Slot {
    int64_t t = -1;
    uint32_t calls = 0;
    uint32_t errors = 0;
    std::array<uint32_t, 15> hist{};  // the 14 bounds of kBuckets, then the overflow
  };
  struct Ring {
    std::string door, method;
    mutable std::mutex mu;
    std::array<Slot, kSeconds> slots;
  };

  mutable std::shared_mutex mu_;
  // Keyed by door, a unit separator, method: sorts by door, then method.
  std::map<std::string, std::unique_ptr<Ring>, std::less<>> rings_;
};

}  // namespace share::metrics
