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

Time Time::Parse(std::string_view s) {
  // Exactly "YYYY-MM-DD HH:MM:SS".
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return {};
  int y, mo, d, h, mi, se;
  if (!ParseField(s, 0, 4, y) || !ParseField(s, 5, 2, mo) || !ParseField(s, 8, 2, d) ||
      !ParseField(s, 11, 2, h) || !ParseField(s, 14, 2, mi) || !ParseField(s, 17, 2, se)) {
    return {};
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return {};
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime normalises 02-30 into March: a date that moved did not exist.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1 || tm.tm_year != y - 1900) return {};
  // Stored records come from other writers too: a year the clock cannot hold reads as zero.
  return FromUnix(static_cast<int64_t>(t));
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
