#pragma once
// A log-linear latency histogram: values (microseconds) below 2^kSubBits are counted exactly;
// above that each power of two is split into 2^kSubBits equal buckets, so a recorded value is
// reported within 1/2^kSubBits (about 1.6 %) of itself at any magnitude. Fixed size, no
// allocation per value, mergeable: each caller thread keeps its own and they are added at the end.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace shareload {

class Histogram {
 public:
  static constexpr int kSubBits = 6;
  static constexpr uint64_t kSub = uint64_t{1} << kSubBits;
  // Values up to 2^40 us (about 12 days) are kept apart; larger ones land in the last bucket.
  static constexpr int kMaxExp = 40;
  static constexpr size_t kBuckets = kSub + (kMaxExp - kSubBits) * kSub;

  void Record(uint64_t v) {
    ++counts_[Index(v)];
    ++total_;
    max_ = std::max(max_, v);
    min_ = total_ == 1 ? v : std::min(min_, v);
    sum_ += v;
  }

  void Merge(const Histogram& o) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    if (o.total_ != 0) {
      min_ = total_ == 0 ? o.min_ : std::min(min_, o.min_);
      max_ = std::max(max_, o.max_);
    }
    total_ += o.total_;
    sum_ += o.sum_;
  }

  uint64_t Count() const { return total_; }
  uint64_t Max() const { return max_; }
  uint64_t Min() const { return min_; }
  double Mean() const { return total_ ? static_cast<double>(sum_) / static_cast<double>(total_) : 0; }

  // The smallest recorded value v such that at least q (0..1) of all values are <= v, given as
  // the upper edge of its bucket (clamped to the true maximum) so a percentile never understates.
  uint64_t Percentile(double q) const {
    if (total_ == 0) return 0;
    q = std::clamp(q, 0.0, 1.0);
    auto rank = static_cast<uint64_t>(q * static_cast<double>(total_) + 0.5);
    rank = std::clamp<uint64_t>(rank, 1, total_);
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(UpperEdge(i), max_);
    }
    return max_;
  }

  static size_t Index(uint64_t v) {
    if (v < kSub) return static_cast<size_t>(v);
    int exp = std::bit_width(v) - 1;  // v in [2^exp, 2^(exp+1))
    if (exp >= kMaxExp) return kBuckets - 1;
    uint64_t sub = (v >> (exp - kSubBits)) - kSub;  // the kSubBits bits below the leading one
    return static_cast<size_t>(kSub + static_cast<uint64_t>(exp - kSubBits) * kSub + sub);
  }

  static uint64_t UpperEdge(size_t i) {
    if (i < kSub) return i;
    uint64_t exp = (i - kSub) / kSub + kSubBits;
    uint64_t sub = (i - kSub) % kSub;
    uint64_t width = uint64_t{1} << (exp - kSubBits);
    return (kSub + sub) * width + width - 1;
  }

 private:
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0, max_ = 0, min_ = 0, sum_ = 0;
};

}  // namespace shareload
