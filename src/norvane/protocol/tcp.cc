/*
 * Turns messages into length-prefixed frames and back. A frame starts with 12 bytes (0xAC 0xDF,
 * two bytes written as zero, then the total length and the header length, both big-endian),
 * followed by the encoded header and the body. TryDecode asks for input in steps of 4 bytes, 8
 * bytes and the whole frame, so a bad prefix or total is refused before the rest is awaited, and
 * `msg` is untouched until the frame is complete.
 */
#include "norvane/protocol/tcp.h"

#include <fmt/format.h>

namespace norvane {
namespace {

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void PutBe32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

}  // namespace

DecodeResult TcpProtocol::TryDecode(std::span<const uint8_t> in, Message& msg, uint32_t max_len) const {
  DecodeResult r;
  if (in.size() < 4) {
    r.need = 4;
    return r;
  }
  if (in[0] != 0xAC || in[1] != 0xDF) {
    r.status = DecodeStatus::kError;
    r.err = Error(fmt::format("protocol invalid, {}, {}, {}", 4, in[0], in[1]));
    return r;
  }
  if (in[2] != 0) {
    r.status = DecodeStatus::kError;
    r.err = ErrProtocolTypeInvalid();
    return r;
  }
  if (in.size() < 8) {
    r.need = 8;
    return r;
  }
  const uint32_t total = Be32(in.data() + 4);
  // The total counts the 12 leading bytes too, so 12 means an empty header and body.
  if (total < 12 || total > max_len) {
    r.status = DecodeStatus::kError;
    r.err = ErrMessageLengthInvalid();
    return r;
  }
  if (in.size() < total) {
    r.need = total;
    return r;
  }
  const uint64_t hlen = Be32(in.data() + 8);
  // The header must fit after the first 12 bytes: a total of 20 allows at most 8. The sum is
  // 64-bit, so a length near 2^32 cannot wrap and pass.
  if (4 + hlen > uint64_t{total} - 8) {
    r.status = DecodeStatus::kError;
    r.err = ErrMessageLengthInvalid();
    return r;
  }
  const char* base = reinterpret_cast<const char*>(in.data());
  if (Error e = msg.Parse(std::string_view(base + 12, hlen)); e) {
    r.status = DecodeStatus::kError;
    r.err = e;
    return r;
  }
  // The body is what remains: a total of 20 with a header of 5 leaves 3 bytes.
  msg.data.assign(base + 12 + hlen, total - 12 - hlen);
  r.status = DecodeStatus::kOk;
  r.consumed = total;
  return r;
}

Error TcpProtocol::StreamError(size_t buffered, const Error& cause) const {
  // Mirrors reading the frame as three exact reads (4-byte prefix, 4-byte length, the
  // rest): a clean end of stream at the start of one of them is a plain EOF, inside one
  // it is an unexpected EOF; only failures inside the prefix are wrapped.
  const bool eof = cause == ErrEOF();
  if (buffered == 0) {
    return eof ? cause : Error::Wrap("failed to read tcp message prefix", cause);
  }
  if (buffered < 4) {
    return Error::Wrap("failed to read tcp message prefix", eof ? ErrUnexpectedEOF() : cause);
  }
  // End of stream with exactly 4 or 8 bytes held is passed on as a plain EOF; with 6 it is
  // unexpected.
  if (eof && buffered != 4 && buffered != 8) return ErrUnexpectedEOF();
  return cause;
}

Error TcpProtocol::EncodeMessage(const Message& msg, std::string& out) const {
  const size_t hlen = msg.ByteSize();
  const uint64_t total = 12 + uint64_t{hlen} + msg.data.size();
  // Checked before the first append, which leaves `out` unchanged on failure and lets both lengths
  // fit their 32-bit fields.
  if (total > 0xffffffffu) {
    return Error::Wrap("failed to encode message", Error("message too large"));
  }
  out.reserve(out.size() + total);
  out.push_back(static_cast<char>(0xAC));
  out.push_back(static_cast<char>(0xDF));
  out.push_back(0);
  out.push_back(0);
  PutBe32(out, static_cast<uint32_t>(total));
  PutBe32(out, static_cast<uint32_t>(hlen));
  msg.AppendTo(out);
  out.append(msg.data);
  return {};
}

void TcpProtocol::SetCodec(std::shared_ptr<const Codec> codec) { codec_ = std::move(codec); }

}  // namespace norvane
