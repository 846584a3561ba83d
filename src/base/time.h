#pragma once
// The service's own time value: a local date-time whose text and JSON form is
// "2006-01-02 15:04:05" in the process's time zone, with the zero time written as "".
#include <chrono>
#include <string>
#include <string_view>

namespace share {

class Time {
 public:
  using Clock = std::chrono::system_clock;

  Time() = default;  // the zero time
  explicit Time(Clock::time_point tp) : tp_(tp), set_(true) {}
  static Time Now() { return Time(Clock::now()); }
  // Unix seconds; a value outside what the clock can hold (roughly years 1685 to 2255) gives the
  // zero time rather than an overflowing time point.
  static Time FromUnix(int64_t seconds) {
    if (seconds < kMinUnix || seconds > kMaxUnix) return Time();
    return Time(Clock::time_point(std::chrono::seconds(seconds)));
  }
  static constexpr int64_t kMinUnix = -9'000'000'000, kMaxUnix = 9'000'000'000;

  bool IsZero() const { return !set_; }
  Clock::time_point TimePoint() const { return tp_; }
  int64_t Unix() const { return std::chrono::duration_cast<std::chrono::seconds>(tp_.time_since_epoch()).count(); }

  // "2024-03-05 14:07:09" in local time; "" for the zero time.
  std::string String() const;
  // The text form in double quotes.
  std::string ToJSON() const { return "\"" + String() + "\""; }
  // Strips one pair of surrounding double quotes, then parses the local text layout.
  // Text that does not parse, or names a date that does not exist, gives the zero time.
  static Time FromJSON(std::string_view json);
  static Time Parse(std::string_view text);

  // Local calendar day as yyyymmdd, for "same day" checks against local midnight.
  int LocalDay() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.set_ == b.set_ && (!a.set_ || a.tp_ == b.tp_);
  }

 private:
  Clock::time_point tp_{};
  bool set_ = false;
};

}  // namespace share
