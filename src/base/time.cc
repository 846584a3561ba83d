#include "base/time.h"

#include <charconv>
#include <ctime>

namespace share {
namespace {

bool ParseField(std::string_view text, size_t pos, size_t len, int& out) {
  if (pos + len > text.size()) return false;
  for (size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto r = std::from_chars(text.data() + pos, text.data() + pos + len, out);
  return r.ec == std::errc{};
}

// Days since 1970-01-01 of a proleptic Gregorian date (the well-known civil-from-days inverse).
int64_t DaysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::string Time::String() const {
  if (!set_) return "";
  std::time_t t = Clock::to_time_t(tp_);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Stored player records carry four times each, so this is on the hot path of every player load.
// mktime() would be simplest, but it re-reads the zone settings on every call (a system call
// each); the calendar arithmetic below plus localtime_r for the zone offset does the same work
// without one.
Time Time::Parse(std::string_view s) {
  // Exactly "YYYY-MM-DD HH:MM:SS".
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return {};
  int y, mo, d, h, mi, se;
  if (!ParseField(s, 0, 4, y) || !ParseField(s, 5, 2, mo) || !ParseField(s, 8, 2, d) ||
      !ParseField(s, 11, 2, h) || !ParseField(s, 14, 2, mi) || !ParseField(s, 17, 2, se)) {
    return {};
  }
  if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || se > 59) return {};
  // The wall-clock reading as if it were UTC, then shifted by the zone's offset at that moment
  // (taken twice, so a reading near a daylight-saving change settles on the right offset).
  const int64_t wall = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  if (wall < kMinUnix || wall > kMaxUnix) return {};  // a year the clock cannot hold
  std::tm tm{};
  std::time_t probe = static_cast<std::time_t>(wall);
  localtime_r(&probe, &tm);
  int64_t t = wall - tm.tm_gmtoff;
  probe = static_cast<std::time_t>(t);
  localtime_r(&probe, &tm);
  t = wall - tm.tm_gmtoff;
  return FromUnix(t);
}

Time Time::FromJSON(std::string_view json) {
  if (json.size() >= 2 && json.front() == '"' && json.back() == '"') json = json.substr(1, json.size() - 2);
  return Parse(json);
}

int Time::LocalDay() const {
  std::time_t t = Clock::to_time_t(tp_);
  std::tm tm{};
  localtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

}  // namespace share
