// Share material: content choice with its fallbacks, the per-type branches (card, app share,
// per-region picture, ordinary), place names in texts and titles, the landing domain and the
// landing URL.
#include "share/material.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "base/utils.h"
#include "content/content.h"
#include "domain/domain.h"
#include "regions/regions.h"
#include "share/control.h"
#include "shards/runtime.h"
#include "wxid/wxid.h"

namespace share::engine {

namespace {

constexpr std::string_view kDomainSlot = "{domain}";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The region a text's place names are taken from: its city when the text names the city, its
// province when it names the province, else the region itself.
int32_t textRegion(int32_t region, std::string_view text) {
  if (contains(text, "{city}")) return region / 100 * 100;
  if (contains(text, "{province}")) return region / 10000 * 10000;
  return region;
}

std::string replaceAll(std::string_view s, char what, std::string_view with) {
  std::string out;
  out.reserve(s.size() + with.size());
  for (char ch : s) {
    if (ch == what) {
      out.append(with);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

std::string SlotText(const SlotValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return fmt::format("{:.6f}", d); }
  };
  return std::visit(Visitor{}, v);
}

std::string ParseSlot(const Slots& slots, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 32);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string_view name = text.substr(open + 1, close - open - 1);
    if (name.find('{') != std::string_view::npos) {
      // "{x{city}": the placeholder, if any, starts at a later brace.
      out.push_back('{');
      i = open + 1;
      continue;
    }
    if (auto it = slots.find(name); it != slots.end()) {
      out.append(SlotText(it->second));
    } else {
      out.append(text.substr(open, close - open + 1));
    }
    i = close + 1;
  }
  return out;
}

namespace detail {

boost::asio::awaitable<std::string> FillText(regions::Lookup& names, Deadline deadline, int32_t region,
                                             std::string text, Slots* slots, bool onlyUsed) {
  if (!contains(text, "{") || !contains(text, "}")) co_return text;
  Slots local;
  if (slots == nullptr) slots = &local;

  if (region > 100000) {
    bool wantProvince = !onlyUsed || contains(text, "{province}");
    bool wantCity = !onlyUsed || contains(text, "{city}");
    bool wantArea = !onlyUsed || contains(text, "{area}");
    // A failed lookup leaves the name empty: the text is still shared.
    auto nameOf = [](const errs::Result<std::string>& r) { return r ? *r : std::string(); };

    if (wantProvince) {
      auto province = co_await names.GetProvinceNameAsync(deadline, region / 10000 * 10000);
      (*slots)["province"] = regions::ShortName("province", nameOf(province));
    }
    std::string fullArea;
    if (wantArea) {
      auto area = co_await names.GetAreaNameAsync(deadline, region);
      fullArea = nameOf(area);
    }
    // "市辖区" (the city's own districts) reads as the city.
    bool areaIsCity = wantArea && fullArea == "市辖区";
    std::string city;
    if (wantCity || areaIsCity) {
      auto cityName = co_await names.GetCityNameAsync(deadline, region / 100 * 100);
      city = regions::ShortName("city", nameOf(cityName));
    }
    if (wantCity) (*slots)["city"] = city;
    if (wantArea) (*slots)["area"] = areaIsCity ? city : regions::ShortName("area", fullArea);
  }
  co_return ParseSlot(*slots, text);
}

std::string EscapeURLValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(v.size());
  for (unsigned char ch : v) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '.' || ch == '_' || ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

}  // namespace detail

boost::asio::awaitable<std::string> GetTextAsync(regions::Lookup& names, Deadline deadline, int32_t region,
                                                 std::string text, Slots* slots) {
  co_return co_await detail::FillText(names, deadline, region, std::move(text), slots, false);
}

std::string GetText(regions::Lookup& names, Deadline deadline, int32_t region, std::string_view text, Slots* slots) {
  return shards::Wait(GetTextAsync(names, deadline, region, std::string(text), slots));
}

errs::Result<ShareData> Control::GetShareData(Trace* trace) { return shards::Wait(GetShareDataAsync(trace)); }

boost::asio::awaitable<errs::Result<ShareData>> Control::GetShareDataAsync(Trace* trace) {
  if (deps_ == nullptr) co_return errs::Unexpected(errs::Wrap(errs::System, "share material without its sources"));
  const Deps& d = *deps_;
  const auto& fc = *funCfg;
  auto lookupDeadline = [&] { return requestDeadline.Min(Deadline::After(d.lookup_timeout)); };
  // The slot maps of texts are their own and dropped after use, so only the place names a text
  // actually shows are read.
  auto fill = [&](int32_t region, std::string text, Slots* slots) {
    return detail::FillText(d.regions, lookupDeadline(), region, std::move(text), slots, true);
  };

  // 1. The content: the merchant's own first when the point asks for it, then the point's
  // contents on the request's channel, then on no channel.
  content::ContentPtr picked;
  if (fc.ShareSelf) {
    picked = co_await d.catalogue.SelectSelfContentAsync(mchID, AppID, ChannelID, Region, GameRound, requestDeadline);
    Note(trace, "share_self", [&] {
      return std::pair{fmt::format("merchant's own content for app {} channel {} region {}", AppID, ChannelID, Region),
                       picked ? fmt::format("content {}", picked->ID) : std::string("none, the point's contents")};
    });
  }
  if (!picked) {
    auto sel = co_await d.catalogue.SelectContentAsync(mchID, AppID, ChannelID, funcTag, Region, GameRound, requestDeadline);
    Note(trace, "content", [&] {
      return std::pair{fmt::format("tag {} app {} channel \"{}\" region {} round {}", funcTag, AppID, ChannelID, Region,
                                   GameRound),
                       sel ? fmt::format("content {}", (*sel)->ID) : "none: " + sel.error().Text()};
    });
    if (!sel) {
      if (ChannelID.empty()) co_return errs::Unexpected(errs::Wrap(errs::NoShareContent, sel.error().Text()));
      sel = co_await d.catalogue.SelectContentAsync(mchID, AppID, "", funcTag, Region, GameRound, requestDeadline);
      Note(trace, "content", [&] {
        return std::pair{fmt::format("fallback: tag {} app {} without a channel", funcTag, AppID),
                         sel ? fmt::format("content {}", (*sel)->ID) : "none: " + sel.error().Text()};
      });
      if (!sel) co_return errs::Unexpected(errs::Wrap(errs::NoShareContent, sel.error().Text()));
    }
    picked = std::move(*sel);
  }
  const content::Content& ct = *picked;
  Note(trace, "content_type", [&] {
    return std::pair{fmt::format("content {} type {} pic_type {} domain_type {}", ct.ID, ct.Type, ct.PicType,
                                 ct.DomainType),
                     std::string(ct.Type == 3 ? "card" : ct.Type == 4 ? "app share" : ct.PicType == 2 ? "region picture" : "ordinary")};
  });

  // 2.
  ShareData sd;
  sd.Type = ct.Type;
  sd.ShareID = ct.ID;
  sd.Title = ct.Title;
  sd.Pic = ct.Pic;
  sd.Text = ct.Text;
  sd.Url = ct.URL;
  sd.IsSysShare = ct.IsSystemShare;

  // 3. Mini-games share through their own platform and need no WeChat app id.
  if (appType != AppTypeMiniGame) {
    auto wx = co_await d.wxids.GetWechatAppIDAsync(lookupDeadline(), mchID, AppID, ChannelID);
    Note(trace, "wechat_appid", [&] {
      return std::pair{fmt::format("app {} channel {}", AppID, ChannelID), wx ? *wx : "none: " + wx.error().Text()};
    });
    if (!wx) co_return errs::Unexpected(errs::Wrap(errs::NoWxAPPID, wx.error().Text()));
    sd.WxID = std::move(*wx);
  }

  // 4.
  Slots slots{{"ts", Time::Now().String()}};

  // A coroutine lambda: awaited where it is called, so its captures (this frame's locals) outlive it.
  auto selectDomain = [&](std::string_view why) -> boost::asio::awaitable<errs::Error> {
    auto dom = co_await d.domains.SelectDomainAsync(mchID, AppID, ChannelID, Region, fc.Used, ct.DomainType, ct.DomainLoop,
                                                  requestDeadline);
    Note(trace, "domain", [&] {
      return std::pair{fmt::format("for the {}: app {} channel {} region {} used {} type {} loop {}", why, AppID,
                                   ChannelID, Region, fc.Used, ct.DomainType, ct.DomainLoop),
                       dom ? *dom : "none: " + dom.error().Text()};
    });
    if (!dom) co_return errs::Wrap(dom.error(), "get domain failed");
    sd.Domain = std::move(*dom);
    co_return errs::Error{};
  };
  // Request values go into URLs percent-encoded, so that they cannot add parameters or path
  // segments to the link; ordinary ids (digits, letters, "-", "_") are unchanged by it.
  auto urlSlots = [&](bool withUser) {
    slots["domain"] = sd.Domain;
    slots["app_id"] = detail::EscapeURLValue(AppID);
    slots["channel_id"] = detail::EscapeURLValue(ChannelID);
    slots["wx_id"] = detail::EscapeURLValue(sd.WxID);
    if (withUser) slots["user_id"] = detail::EscapeURLValue(player.OpenID);
  };

  // 5.
  if (ct.Type == 3) {  // card
    sd.Pic = ct.CardPic;
    sd.Text = co_await fill(Region, ct.CardText, nullptr);
  } else if (ct.Type == 4) {  // app share
    sd.Pic = ct.AppSharePic;
    sd.Text = co_await fill(Region, ct.AppShareText, nullptr);
    sd.Url = ct.AppShareURL;
    if (contains(sd.Url, kDomainSlot)) {
      if (auto err = co_await selectDomain("app share URL")) co_return errs::Unexpected(err);
      urlSlots(false);
      sd.Url = co_await fill(0, sd.Url, &slots);  // region 0: no place names in the URL
    }
  } else if (ct.PicType == 2) {  // per-region picture
    auto pic = co_await d.catalogue.GetContentRegionPicAsync(ct.ID, Region, AppID, ChannelID, requestDeadline);
    Note(trace, "region_pic", [&] {
      return std::pair{fmt::format("content {} region {}", ct.ID, Region),
                       pic ? fmt::format("picture {} domain \"{}\"", pic->URL, pic->Domain) : "none: " + pic.error().Text()};
    });
    if (!pic) co_return errs::Unexpected(errs::Wrap(errs::NoResolveImg, pic.error().Text()));
    sd.Pic = pic->URL;
    sd.Domain = pic->Domain;
    if (sd.Domain.empty()) {
      if (auto err = co_await selectDomain("region picture without a domain")) co_return errs::Unexpected(err);
    }
    sd.Url = pic->QRCodeURL;
  } else {  // ordinary
    int32_t tr = textRegion(Region, ct.Text);
    Note(trace, "text_region", [&] {
      return std::pair{fmt::format("region {} for a text naming {}", Region,
                                   contains(ct.Text, "{city}") ? "{city}" : contains(ct.Text, "{province}") ? "{province}" : "no place"),
                       std::to_string(tr)};
    });
    std::string trText = std::to_string(tr);
    if (!ct.Icon.empty()) {
      sd.Icon = replaceAll(ct.Icon, '*', trText);
    } else if (!ct.Pic.empty()) {
      sd.Icon = replaceAll(ct.Pic, '*', trText);
    }
    if (!sd.Text.empty()) {
      sd.Text = co_await fill(tr, sd.Text, nullptr);
      if (auto err = co_await selectDomain("text")) co_return errs::Unexpected(err);
    }
    if (contains(sd.Url, kDomainSlot)) {
      // A URL template takes a domain of its own turn of the rotation, which is also the one
      // reported.
      if (auto err = co_await selectDomain("URL template")) co_return errs::Unexpected(err);
      urlSlots(true);
      sd.Url = co_await fill(Region, sd.Url, &slots);
    }
  }

  // 6. A bare scheme (or nothing) asks for the standard landing URL on the picked domain.
  if (sd.Url.empty() || sd.Url == "http" || sd.Url == "https") {
    std::string scheme = sd.Url.empty() ? "http" : sd.Url;
    Note(trace, "landing_url", [&] {
      return std::pair{fmt::format("content URL \"{}\": standard landing URL", sd.Url), fmt::format("{}://dl2.{}", scheme, sd.Domain)};
    });
    std::string app = detail::EscapeURLValue(AppID);
    std::string channel = detail::EscapeURLValue(ChannelID);
    auto appNumber = static_cast<int64_t>(static_cast<uint64_t>(utils::Atoi64(AppID)) + 1);  // wraps, never UB
    sd.Url = fmt::format(
        "{}://dl2.{}/landing/redirect/{}/{}?from_product_id={}&from_channel_id={}&from_wx_id={}&from_region={}"
        "&from_share_id={}&from_time={}&from_domain={}&from_app_id={}&from_tag={}&from_userid={}",
        scheme, sd.Domain, app, channel, app, channel, detail::EscapeURLValue(sd.WxID), Region, ct.ID,
        Time::Now().Unix(), sd.Domain, appNumber, detail::EscapeURLValue(funcTag),
        detail::EscapeURLValue(player.OpenID));
  }

  // 7. The title shows the filled text; a content without text keeps its stored title.
  if (!sd.Text.empty()) {
    sd.Text = co_await fill(textRegion(Region, ct.Title), sd.Text, nullptr);
    sd.Title = sd.Text;
  }
  co_return sd;
}

}  // namespace share::engine
