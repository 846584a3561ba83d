#pragma once
// What the back office's change events say. Each channel carries its own payload in the event's
// value: JSON records read with the stored-record rules (record/json.h), except the domain
// channel, whose value is the bare merchant id.
//
//   auto ev = event::DecodeFuncEvent(R"({"mch_id":"m001","conf":{"tag":"m-revive","daily_limit":3}})");
//   if (ev && ev->Conf) funcs.UpdateFunc(ev->MchID, ev->Conf->Tag, ...);
#include <optional>
#include <string>
#include <string_view>

#include "base/errs.h"
#include "config/entity.h"
#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "record/fields.h"

namespace share::event {

// Channel names; each is also the key its events carry.
inline constexpr std::string_view kFuncChannel = "sharev2:event:@FuncChange";
inline constexpr std::string_view kLimitChannel = "sharev2:event:@LimitChange";
inline constexpr std::string_view kDomainChannel = "sharev2:event:@DomainChange";
inline constexpr std::string_view kContentChannel = "sharev2:event:@ContentChange";
inline constexpr std::string_view kSpecialChannel = "sharev2:event:@SpecialChange";

struct Channels {
  std::string Func{kFuncChannel};
  std::string Limit{kLimitChannel};
  std::string Domain{kDomainChannel};
  std::string Content{kContentChannel};
  std::string Special{kSpecialChannel};
};
// The service's channels: the function-point and limit names from the `keys` section when they
// are set, the defaults otherwise; the other three are fixed.
Channels ChannelsFrom(const config::EntityKeys& keys);

// A function point created, changed or removed.
struct FuncEvent {
  std::string MchID;
  std::optional<funcpoint::FuncConf> Conf;  // an absent "used" reads as 1, as in stored rows
};
// A merchant's limits replaced.
struct LimitEvent {
  std::string MchID;
  std::optional<limit::Limit> Conf;
};
// A merchant's share contents changed, for one func tag or for all of them.
struct ContentEvent {
  std::string MchID;
  std::string Tag;
  bool All = false;
};
// A merchant's special channels changed.
struct SpecialChannelEvent {
  std::string MchID;
};

constexpr auto RecordFields(const FuncEvent*) {
  return record::Table("FuncEvent", record::F("mch_id", &FuncEvent::MchID), record::F("conf", &FuncEvent::Conf));
}
constexpr auto RecordFields(const LimitEvent*) {
  return record::Table("LimitEvent", record::F("mch_id", &LimitEvent::MchID), record::F("conf", &LimitEvent::Conf));
}
constexpr auto RecordFields(const ContentEvent*) {
  return record::Table("ContentEvent", record::F("mch_id", &ContentEvent::MchID),
                       record::F("tag", &ContentEvent::Tag), record::F("all", &ContentEvent::All));
}
constexpr auto RecordFields(const SpecialChannelEvent*) {
  return record::Table("SpecialChannelEvent", record::F("mch_id", &SpecialChannelEvent::MchID));
}

errs::Result<FuncEvent> DecodeFuncEvent(std::string_view json);
errs::Result<LimitEvent> DecodeLimitEvent(std::string_view json);
errs::Result<ContentEvent> DecodeContentEvent(std::string_view json);
errs::Result<SpecialChannelEvent> DecodeSpecialChannelEvent(std::string_view json);

errs::Result<std::string> Encode(const FuncEvent& ev);
errs::Result<std::string> Encode(const LimitEvent& ev);
errs::Result<std::string> Encode(const ContentEvent& ev);
errs::Result<std::string> Encode(const SpecialChannelEvent& ev);

}  // namespace share::event
