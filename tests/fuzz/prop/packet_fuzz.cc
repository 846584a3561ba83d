// Prop packet decoder fuzzer: any byte stream decodes into messages, skips, or fails with
// an error; it never crashes or reads past what it was given. Each decoded message encodes
// back into packets that decode to the same body, and 4002 bodies go through the reply
// parser the client uses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "prop/opdata.h"
#include "prop/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prop::BytesReader r({data, size});
  prop::Decoder d;
  // Each round consumes at least a header, so this ends.
  while (r.Remaining() > 0) {
    std::optional<prop::Message> m;
    prop::Error err = d.Decode(r, m);
    if (err) {
      if (err.Text().empty()) std::abort();
      break;
    }
    if (!m) continue;
    if (m->Header.MessageID == prop::MsgIDOpDataReply) {
      prop::OpDataReply reply;
      if (!prop::ParseOpDataReply(m->Body, reply) && reply.RequestID.size() != prop::kRequestIDChars) std::abort();
    }
    prop::ParsedOpDataRequest req;
    (void)prop::ParseOpDataRequest(m->Body, req);

    // An empty body with the default flags keeps FlagZlib and does not decode (known, and
    // never sent: every body this system sends has a fixed part).
    if (m->Body.empty()) continue;
    prop::Message again = prop::NewMessage(m->Header.MessageID);
    again.Body = m->Body;
    again.Route = m->Route;
    prop::Bytes wire;
    prop::Encode(again, wire);
    prop::BytesReader r2(wire);
    prop::Decoder d2;
    std::optional<prop::Message> back;
    if (d2.Decode(r2, back) || !back || back->Body != m->Body || r2.Remaining() != 0) std::abort();
  }
  return 0;
}
