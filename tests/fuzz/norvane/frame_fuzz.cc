// Frame decoder fuzzer: any byte stream must decode into frames, ask for more input, or
// fail with an error; never crash, and never ask for more than the length cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "norvane/protocol/tcp.h"

namespace {
constexpr uint32_t kCap = 1 << 20;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norvane::TcpProtocol p;
  norvane::Message m;
  size_t off = 0;
  while (off <= size) {
    auto r = p.TryDecode({data + off, size - off}, m, kCap);
    if (r.status == norvane::DecodeStatus::kError) {
      if (r.err.Text().empty()) std::abort();
      break;
    }
    if (r.status == norvane::DecodeStatus::kNeedMore) {
      if (r.need > kCap || r.need <= size - off) std::abort();
      (void)p.StreamError(size - off, norvane::ErrEOF());
      break;
    }
    if (r.consumed < 12 || r.consumed > size - off) std::abort();
    // A decoded frame encodes back to a frame that decodes to the same message.
    std::string again;
    if (p.EncodeMessage(m, again)) std::abort();
    norvane::Message m2;
    auto r2 = p.TryDecode({reinterpret_cast<const uint8_t*>(again.data()), again.size()}, m2, UINT32_MAX);
    if (r2.status != norvane::DecodeStatus::kOk || m2.GetSeq() != m.GetSeq() || m2.GetService() != m.GetService() ||
        m2.GetError() != m.GetError() || m2.data != m.data || m2.GetStatus() != m.GetStatus()) {
      std::abort();
    }
    off += r.consumed;
  }
  // The header decoder alone, on the raw input.
  norvane::Header h;
  (void)h.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
