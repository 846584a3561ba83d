// Any message published on a change channel must decode to an event and a payload record, or to
// an error: never a crash, a hang or an unbounded allocation. The payload decoders also see the
// raw bytes, since a publisher may send anything as the event's value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "event/event.h"
#include "publish/publish.h"

namespace {

void DecodePayload(std::string_view value) {
  (void)share::event::DecodeFuncEvent(value);
  (void)share::event::DecodeLimitEvent(value);
  (void)share::event::DecodeContentEvent(value);
  (void)share::event::DecodeSpecialChannelEvent(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto ev = share::publish::DecodeEvent(bytes)) {
    (void)share::publish::TypeName(ev->type());
    DecodePayload(ev->value());
  }
  DecodePayload(bytes);
  return 0;
}
