/*
 * Files each finished request under its method and second, and turns the counts into per-second
 * and whole-window series. The map lock covers finding or adding a ring, the ring's own mutex its
 * slots. Rings are never removed here, so Observe may keep a ring pointer after it lets go of the
 * map lock.
 */
#include "metrics/recent.h"

#include <algorithm>

#include "metrics/metrics.h"

namespace share::metrics {

void Recent::Observe(std::string_view door, std::string_view method, bool failed, double seconds, int64_t now) {
  std::string key;
  key.reserve(door.size() + 1 + method.size());
  key.append(door).push_back('\x1f');
  key.append(method);
  Ring* ring = nullptr;
  {
    std::shared_lock l(mu_);
    auto it = rings_.find(key);
    if (it != rings_.end()) ring = it->second.get();
  }
  if (ring == nullptr) {
    std::unique_lock l(mu_);
    // Looked up again under the exclusive lock, since another thread may have added the ring in
    // between.
    auto& slot = rings_[key];
    if (!slot) {
      slot = std::make_unique<Ring>();
      slot->door = std::string(door);
      slot->method = std::string(method);
    }
    ring = slot.get();
  }
  // 0.003 gives index 3 (bound 0.004); anything above 4.096 gives 14, the overflow.
  size_t b = std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin();  // le semantics
  std::lock_guard l(ring->mu);
  Slot& s = ring->slots[static_cast<size_t>(((now % kSeconds) + kSeconds) % kSeconds)];
  // Seconds 600 and 1200 share index 0, so the stored second tells whether the counts are still
  // current.
  if (s.t != now) s = Slot{now};
  s.calls++;
  if (failed) s.errors++;
  s.hist[b]++;
}

double Recent::Quantile(const std::array<uint32_t, 15>& hist, double q) {
  uint64_t total = 0;
  for (uint32_t n : hist) total += n;
  if (total == 0) return 0;
  double rank = q * static_cast<double>(total);
  uint64_t below = 0;
  for (size_t i = 0; i < hist.size(); ++i) {
    if (hist[i] == 0) continue;
    if (static_cast<double>(below + hist[i]) >= rank) {
      if (i == kBuckets.size()) return kBuckets.back();
      double lo = i == 0 ? 0 : kBuckets[i - 1];
      // With 4 calls, all in the 0.002 to 0.004 bucket, q = 0.5 gives rank 2, frac 0.5 and 0.003.
      double frac = (rank - static_cast<double>(below)) / static_cast<double>(hist[i]);
      return lo + (kBuckets[i] - lo) * std::clamp(frac, 0.0, 1.0);
    }
    below += hist[i];
  }
  return kBuckets.back();
}

std::vector<Recent::Series> Recent::Snapshot(int64_t now, int seconds) const {
  seconds = std::clamp(seconds, 1, kSeconds);
  std::vector<Series> out;
  std::shared_lock l(mu_);
  for (const auto& [key, ring] : rings_) {
    Series series{ring->door, ring->method, {}};
    series.points.reserve(static_cast<size_t>(seconds));
    std::array<uint32_t, 15> window{};
    std::lock_guard rl(ring->mu);
    for (int64_t t = now - seconds + 1; t <= now; ++t) {
      const Slot& s = ring->slots[static_cast<size_t>(((t % kSeconds) + kSeconds) % kSeconds)];
      Point p{t};
      if (s.t == t) {
        p.calls = s.calls;
        p.errors = s.errors;
        p.p50 = Quantile(s.hist, 0.5);
        p.p99 = Quantile(s.hist, 0.99);
        // Quantiles can't be averaged, so the window's are computed from summed buckets.
        for (size_t i = 0; i < window.size(); ++i) window[i] += s.hist[i];
        series.calls += s.calls;
        series.errors += s.errors;
      }
      series.points.push_back(p);
    }
    series.p50 = Quantile(window, 0.5);
    series.p99 = Quantile(window, 0.99);
    out.push_back(std::move(series));
  }
  return out;
}

}  // namespace share::metrics
