#pragma once
// A point on the steady clock after which a blocking call gives up with a time-out. Passed
// explicitly to every call that may block; the default value never expires.
#include <chrono>

namespace share {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  Deadline() = default;  // no deadline
  static Deadline After(Clock::duration d) { return Deadline(Clock::now() + d); }
  static Deadline At(Clock::time_point tp) { return Deadline(tp); }
  static Deadline None() { return Deadline(); }

  bool IsSet() const { return set_; }
  bool Expired() const { return set_ && Clock::now() >= tp_; }
  Clock::time_point When() const { return tp_; }
  // When(), or the end of time when there is no deadline: for timers and waits.
  Clock::time_point WhenOrNever() const { return set_ ? tp_ : Clock::time_point::max(); }
  // Time left, never negative; a large value when there is no deadline.
  Clock::duration Remaining() const {
    if (!set_) return std::chrono::hours(24 * 365);
    auto left = tp_ - Clock::now();
    return left < Clock::duration::zero() ? Clock::duration::zero() : left;
  }
  int RemainingMillis() const {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Remaining()).count());
  }
  // The earlier of the two.
  Deadline Min(const Deadline& other) const {
    if (!set_) return other;
    if (!other.set_) return *this;
    return tp_ <= other.tp_ ? *this : other;
  }

 private:
  explicit Deadline(Clock::time_point tp) : tp_(tp), set_(true) {}
  Clock::time_point tp_{};
  bool set_ = false;
};

}  // namespace share
