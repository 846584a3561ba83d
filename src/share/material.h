#pragma once
// Share material: the title, text, picture and landing URL a player shares, and the placeholder
// engine that fills "{city}", "{domain}", "{user_id}"... in contents' texts and URLs.
//
//   Slots slots{{"ts", Time::Now().String()}};
//   std::string text = GetText(names, deadline, 440305, "{city}的朋友都在玩", &slots);  // 深圳的朋友都在玩
//
// The material itself comes from Control::GetShareData (control.h).
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"

namespace share::regions {
class Lookup;
}

namespace share::engine {

// The material of one share, as the share-data reply hands it out.
struct ShareData {
  int32_t Type = 0;  // content type: 3 card, 4 app share, else ordinary
  int32_t ShareID = 0;  // content id
  std::string Title;
  std::string Pic;
  std::string Text;
  std::string Url;  // landing URL
  std::string QRCodeUrl;  // never filled
  int32_t IsSysShare = 0;
  std::string Icon;    // icon URL with the region put in for "*"
  std::string WxID;    // WeChat app id; empty for mini-games
  std::string Domain;  // landing domain used; empty when none was needed

  bool operator==(const ShareData&) const = default;
};

// A placeholder value: text as it stands, integers in decimal, booleans as true/false, doubles in
// fixed-point notation with 6 decimals.
using SlotValue = std::variant<std::string, int64_t, bool, double>;
// Placeholder name (without braces) -> value.
using Slots = std::map<std::string, SlotValue, std::less<>>;

std::string SlotText(const SlotValue& v);

// `text` with every "{name}" whose name is in `slots` replaced by the value's text; other braces
// stay. One pass from left to right: text that a value brings in is never scanned again, so a
// player-supplied value that happens to look like a placeholder stays as it was sent.
std::string ParseSlot(const Slots& slots, std::string_view text);

// Fills a content text. Without both "{" and "}" the text is returned as it stands. For a region
// code above 100000 the short province, city and area names of the region are put into `slots`
// first (replacing earlier values; a name that cannot be read is ""): administrative suffixes
// are stripped, and an area named "市辖区" takes the short city name. `slots` may be null.
boost::asio::awaitable<std::string> GetTextAsync(regions::Lookup& names, Deadline deadline, int32_t region,
                                                 std::string text, Slots* slots = nullptr);
std::string GetText(regions::Lookup& names, Deadline deadline, int32_t region, std::string_view text,
                    Slots* slots = nullptr);

namespace detail {
// As GetText; with `onlyUsed`, only the names whose placeholders occur in `text` are read from
// the database (for callers whose slot map nobody reads afterwards: the output is the same).
boost::asio::awaitable<std::string> FillText(regions::Lookup& names, Deadline deadline, int32_t region,
                                             std::string text, Slots* slots, bool onlyUsed);
// Percent-encodes everything outside the URL's unreserved characters.
std::string EscapeURLValue(std::string_view v);
}  // namespace detail

}  // namespace share::engine
