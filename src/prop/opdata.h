#pragma once
// The fixed-layout bodies of the prop operation (4001), its reply (4002) and the
// heartbeat (65535), and the reply codes.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "prop/error.h"
#include "prop/pool.h"

namespace prop {

// Prop id -> amount (or value, in a reply).
using Props = std::map<int32_t, int64_t>;

inline constexpr size_t kSlotSize = 64;          // ext, op type and session slots
inline constexpr size_t kRequestIDSize = 36;     // 32 hex characters + 4 zero bytes
inline constexpr size_t kRequestIDChars = 32;
inline constexpr size_t kOpDataFixedSize = 365;  // everything before the entries
inline constexpr size_t kOpDataEntrySize = 12;
inline constexpr size_t kMaxOpDataEntries = 10;
inline constexpr size_t kMaxExt = 3;
inline constexpr size_t kReplyFixedSize = 45;
inline constexpr size_t kReplyEntrySize = 20;

// A fresh request id: 32 lowercase hexadecimal characters of a random version-4 id.
std::string NewRequestID();

struct OpDataRequest {
  uint32_t UserID = 0;
  std::vector<std::string> Ext;  // up to three; one of 64 bytes or more travels as an empty slot
  std::string OpType;            // cut to 64 bytes
  std::string RequestID;         // 32 characters
  uint8_t Options = 0;           // only bit 0 travels
  Props Data;
};

// Appends the 4001 body; entries ordered by amount, smallest first. More than
// kMaxOpDataEntries entries is refused (nothing appended).
Error AppendOpDataRequest(const OpDataRequest& req, Bytes& out);

// The 4001 body as the prop server reads it. Session and the other slots are not kept.
struct ParsedOpDataRequest {
  uint32_t UserID = 0;
  std::vector<std::string> Ext;  // three, zero padding removed
  std::string OpType;
  std::string RequestID;  // the 32 characters
  uint8_t Options = 0;
  std::vector<std::pair<int32_t, int64_t>> Entries;  // in wire order
};
// Fails on a body shorter than its fixed part or than its count of entries says.
Error ParseOpDataRequest(std::span<const uint8_t> body, ParsedOpDataRequest& out);

struct OpDataReply {
  uint32_t Count = 0;
  std::string RequestID;  // the 32 characters that are matched
  int8_t Code = 0;
  std::vector<std::pair<int32_t, int64_t>> Entries;  // prop id, value; prop id 0 skipped
};
// Missing trailing bytes read as zeros, except the request-id field: a reply too short to
// hold its 32 characters is an error (the caller drops the connection).
Error ParseOpDataReply(std::span<const uint8_t> body, OpDataReply& out);
// The 4002 body as the prop server writes it.
void AppendOpDataReply(const OpDataReply& reply, Bytes& out);

// The error text of a reply code; null for success (0, 7) and codes without a text.
Error CodeError(int8_t code);

// Heartbeat body: elapsed milliseconds, then the last measured delay.
void AppendHeartbeat(uint32_t elapsed_ms, uint32_t delay_ms, Bytes& out);

}  // namespace prop
