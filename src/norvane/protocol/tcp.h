#pragma once
// The "tcp" framing: magic 0xAC 0xDF, protocol type 0, a reserved byte, the 32-bit
// big-endian total length (12 + header + body), the 32-bit header length, the encoded
// header and the body.
#include "norvane/protocol/protocol.h"

namespace norvane {

inline constexpr uint32_t kDefaultMaxMessageLength = 64u << 20;

class TcpProtocol final : public Protocol {
 public:
  DecodeResult TryDecode(std::span<const uint8_t> in, Message& msg, uint32_t max_len) const override;
  Error StreamError(size_t buffered, const Error& cause) const override;
  Error EncodeMessage(const Message& msg, std::string& out) const override;
  void SetCodec(std::shared_ptr<const Codec> codec) override;

 private:
  std::shared_ptr<const Codec> codec_;
};

}  // namespace norvane
