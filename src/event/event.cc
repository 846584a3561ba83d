/*
 * Converts change-event payloads to structs and back by handing each type to the shared record
 * codec, and settles which channel names the watchers subscribe to.
 */
#include "event/event.h"

#include "record/json.h"

namespace share::event {

Channels ChannelsFrom(const config::EntityKeys& keys) {
  Channels c;
  // An empty setting leaves the default from the Channels initializers in place, so a missing key
  // never yields a nameless channel; Domain, Content and Special are not read from the
  // configuration.
  if (!keys.FuncEvent.empty()) c.Func = keys.FuncEvent;
  if (!keys.LimitEvent.empty()) c.Limit = keys.LimitEvent;
  return c;
}

errs::Result<FuncEvent> DecodeFuncEvent(std::string_view json) { return record::Decode<FuncEvent>(json); }
errs::Result<LimitEvent> DecodeLimitEvent(std::string_view json) { return record::Decode<LimitEvent>(json); }
errs::Result<ContentEvent> DecodeContentEvent(std::string_view json) { return record::Decode<ContentEvent>(json); }
errs::Result<SpecialChannelEvent> DecodeSpecialChannelEvent(std::string_view json) {
  return record::Decode<SpecialChannelEvent>(json);
}

errs::Result<std::string> Encode(const FuncEvent& ev) { return record::Encode(ev); }
errs::Result<std::string> Encode(const LimitEvent& ev) { return record::Encode(ev); }
errs::Result<std::string> Encode(const ContentEvent& ev) { return record::Encode(ev); }
errs::Result<std::string> Encode(const SpecialChannelEvent& ev) { return record::Encode(ev); }

}  // namespace share::event
