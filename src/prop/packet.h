#pragma once
// The prop server's packets: an 8-byte little-endian header, an optional 24-byte route,
// the body (zlib, byte permutation and rolling mask applied in that order when asked),
// and for bodies above 8192 bytes a run of sub-packets of 6000 bytes, each followed by a
// 28-byte sub-packet header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "prop/error.h"
#include "prop/pool.h"

namespace prop {

// Flag bits of MsgHeader.
inline constexpr uint8_t FlagSubpack = 0x01;
inline constexpr uint8_t FlagMask = 0x02;
inline constexpr uint8_t FlagMix = 0x04;
inline constexpr uint8_t FlagZlib = 0x08;
inline constexpr uint8_t FlagRouteOut = 0x10;
inline constexpr uint8_t FlagPacked = 0x40;
inline constexpr uint8_t FlagRouteIn = 0x80;

// Message identifiers this system speaks.
inline constexpr uint16_t MsgIDOpData = 4001;
inline constexpr uint16_t MsgIDOpDataReply = 4002;
inline constexpr uint16_t MsgIDHeartbeat = 65535;

inline constexpr size_t kHeaderSize = 8;
inline constexpr size_t kRouteSize = 24;
inline constexpr size_t kSubpackHeaderSize = 28;
// A message whose unpacked body plus offset passes this is split into sub-packets.
inline constexpr size_t kMaxPacketSize = 8192;
inline constexpr size_t kSubpackChunk = 6000;

using Guid = std::array<uint8_t, 16>;

struct MsgHeader {
  uint16_t Len = 8;
  uint16_t MessageID = 0;
  uint8_t Mask = 0;
  uint8_t Flag = FlagZlib | FlagMix | FlagMask;  // 14: everything requested, nothing applied
  uint8_t RouteCount = 0;
  uint8_t Offset = 8;

  void Put(uint8_t* out) const;  // 8 bytes; RouteCount always written as 0
  static MsgHeader Parse(const uint8_t* in);
};

MsgHeader NewDefaultMsgHeader();

struct MsgBaseRoute {
  Guid GUID{};
  uint16_t FromServer = 0;
  uint16_t ToServer = 0;
  uint16_t ServerType = 0;
  uint16_t Reserved = 0;

  void Swap();
  void Put(uint8_t* out) const;  // 24 bytes
  static MsgBaseRoute Parse(const uint8_t* in);
};

struct MsgSubpackHeader {
  Guid GUID{};
  uint32_t MessageSize = 0;  // Offset + packed body length
  uint32_t RealSize = 0;     // Offset + unpacked body length
  uint32_t Index = 0;

  void Put(uint8_t* out) const;  // 28 bytes
  static MsgSubpackHeader Parse(const uint8_t* in);
};

struct Message {
  MsgHeader Header;
  std::optional<MsgBaseRoute> Route;
  Bytes Body;
};

Message NewMessage(uint16_t id = 0);

// A fresh random 16-byte id shaped like a version-4 UUID (request ids, sub-packet GUIDs).
Guid NewGuid();

// Applies the transformations that `header.Flag` selects and updates Flag, Mask and Len.
// `mask_seed` fixes the mask's first value (tests); otherwise it is drawn at random.
// A header with FlagPacked already set gets the body back unchanged.
Bytes PackBody(std::span<const uint8_t> body, MsgHeader& header, std::optional<uint8_t> mask_seed = {});

// Appends the packet, or the run of sub-packets, for `msg` to `out`. Updates msg.Header
// (Len, Offset, Flag, Mask) the way the packets carry it. Never fails.
void Encode(Message& msg, Bytes& out);

// Undoes the transformations of a received body in place (only when FlagPacked is set).
Error unpackByHeader(MsgHeader& header, Bytes& body);
// Inflates a zlib stream; a damaged stream is an error.
Error zlibUnCompress(std::span<const uint8_t> body, Bytes& out);

// Where the decoder's bytes come from. ReadFull fills exactly n bytes or fails; a stream
// that ends before the first byte is ErrEOF, inside the n bytes ErrUnexpectedEOF.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Error ReadFull(uint8_t* p, size_t n) = 0;
};

// Reads whole messages from one stream, reassembling sub-packets. One decoder per
// connection, used by one thread: it keeps the sub-packet reassembly in progress.
class Decoder {
 public:
  // One message, or none (a sub-packet whose sizes are 0 is skipped), or an error after
  // which the stream is out of step and must be dropped.
  Error Decode(Reader& r, std::optional<Message>& out);

  // The same one packet at a time, for a connection that gathers the stream's bytes itself
  // rather than blocking in a Reader. NextPacketSize says how many bytes the next packet takes,
  // judged from its header (with fewer than its 8 bytes at hand: 8): DecodePacket reads exactly
  // that many of it, whether it succeeds or fails on them.
  // `more` is set when the packet was one chunk of a message whose next chunk follows; a Decode
  // is a run of DecodePacket calls up to the first without `more`.
  static size_t NextPacketSize(std::span<const uint8_t> head);
  Error DecodePacket(Reader& r, std::optional<Message>& out, bool& more);

 private:
  Guid guid_{};
  Bytes buf_;
  size_t expected_ = 0;
};

// A Reader over bytes in memory (tests, fuzzing).
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::span<const uint8_t> data) : data_(data) {}
  Error ReadFull(uint8_t* p, size_t n) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace prop
