/*
 * Supplies the parts of the event channel that do not depend on a store: shared error values,
 * option setters and the decoding of messages. Each setter returns a closure that changes one
 * field when a store applies it.
 */
#include "publish/publish.h"

namespace share::publish {

const errs::Error ErrCanceled = errs::Error::New("context canceled");
const errs::Error ErrNoHost = errs::Error::New("publish: no host to dial");
const errs::Error ErrBadEvent = errs::Error::New("publish: message is not an encoded event");

Option MaxConn(uint64_t n) {
  return [n](Opt& o) { o.MaxPoolSize = n; };
}
Option TimeOut(std::chrono::seconds d) {
  return [d](Opt& o) { o.TimeOut = d; };
}
Option DataBase(std::string db) {
  // The closure owns the string, so the caller's copy may go away before the option is applied.
  return [db = std::move(db)](Opt& o) { o.DB = db; };
}

WatchOption IgnoreDelete() {
  return [](WOpt& o) { o.IgnoreDel = true; };
}

std::string TypeName(int type) {
  if (pb::EvType_IsValid(type)) return pb::EvType_Name(static_cast<pb::EvType>(type));
  return std::to_string(type);
}

errs::Result<pb::Event> DecodeEvent(std::string_view payload) {
  pb::Event ev;
  if (!ev.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return errs::Unexpected(ErrBadEvent);
  return ev;
}

}  // namespace share::publish
