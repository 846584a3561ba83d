#include "prop/opdata.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "prop/packet.h"

namespace prop {
namespace {

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A zero-padded slot as text, up to its first zero byte.
std::string SlotText(const uint8_t* p, size_t n) {
  const uint8_t* end = static_cast<const uint8_t*>(std::memchr(p, 0, n));
  return std::string(reinterpret_cast<const char*>(p), end ? size_t(end - p) : n);
}

}  // namespace

std::string NewRequestID() {
  Guid g = NewGuid();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (size_t i = 0; i < g.size(); ++i) {
    s[2 * i] = kHex[g[i] >> 4];
    s[2 * i + 1] = kHex[g[i] & 0xF];
  }
  return s;
}

Error AppendOpDataRequest(const OpDataRequest& req, Bytes& out) {
  if (req.Data.size() > kMaxOpDataEntries) {
    return Error(fmt::format("too many props in one operation: {} entries, at most {}", req.Data.size(),
                             kMaxOpDataEntries));
  }
  const size_t at = out.size();
  out.resize(at + kOpDataFixedSize + kOpDataEntrySize * req.Data.size(), 0);
  uint8_t* p = out.data() + at;
  Put32(p, req.UserID);
  Put32(p + 4, static_cast<uint32_t>(req.Data.size()));
  // A string that does not fit its slot with room to spare travels as an empty slot, the
  // way the prop server has always received it.
  for (size_t i = 0; i < std::min(req.Ext.size(), kMaxExt); ++i) {
    const std::string& e = req.Ext[i];
    if (e.size() < kSlotSize) std::memcpy(p + 8 + kSlotSize * i, e.data(), e.size());
  }
  std::memcpy(p + 200, req.OpType.data(), std::min(req.OpType.size(), kSlotSize));
  // 264..327: the session slot stays zero.
  std::memcpy(p + 328, req.RequestID.data(), std::min(req.RequestID.size(), kRequestIDChars));
  p[364] = req.Options & 0x01;
  uint8_t* e = p + kOpDataFixedSize;
  std::vector<std::pair<int32_t, int64_t>> entries(req.Data.begin(), req.Data.end());
  // Smallest amount first: the prop server takes goods away before it adds.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [id, amount] : entries) {
    Put32(e, static_cast<uint32_t>(id));
    Put64(e + 4, static_cast<uint64_t>(amount));
    e += kOpDataEntrySize;
  }
  return {};
}

Error ParseOpDataRequest(std::span<const uint8_t> body, ParsedOpDataRequest& out) {
  if (body.size() < kOpDataFixedSize) {
    return Error(fmt::format("opdata request too short: {} bytes, at least {}", body.size(), kOpDataFixedSize));
  }
  const uint8_t* p = body.data();
  uint32_t count = Get32(p + 4);
  if (uint64_t(count) * kOpDataEntrySize > body.size() - kOpDataFixedSize) {
    return Error(fmt::format("opdata request lists {} entries in {} bytes", count, body.size()));
  }
  out = ParsedOpDataRequest{};
  out.UserID = Get32(p);
  for (size_t i = 0; i < kMaxExt; ++i) out.Ext.push_back(SlotText(p + 8 + kSlotSize * i, kSlotSize));
  out.OpType = SlotText(p + 200, kSlotSize);
  out.RequestID.assign(reinterpret_cast<const char*>(p + 328), kRequestIDChars);
  out.Options = p[364];
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = p + kOpDataFixedSize + kOpDataEntrySize * i;
    out.Entries.emplace_back(static_cast<int32_t>(Get32(e)), static_cast<int64_t>(Get64(e + 4)));
  }
  return {};
}

Error ParseOpDataReply(std::span<const uint8_t> body, OpDataReply& out) {
  // The request id is what the reply is matched by; a reply that cannot hold it is not a
  // reply to anything we sent.
  if (body.size() < 8 + kRequestIDChars) {
    return Error(fmt::format("opdata reply too short for its request id: {} bytes", body.size()));
  }
  auto at = [&](size_t off, size_t n, uint8_t* dst) {
    std::memset(dst, 0, n);
    if (off < body.size()) std::memcpy(dst, body.data() + off, std::min(n, body.size() - off));
  };
  out = OpDataReply{};
  out.Count = Get32(body.data() + 4);
  out.RequestID.assign(reinterpret_cast<const char*>(body.data() + 8), kRequestIDChars);
  uint8_t code = 0;
  at(44, 1, &code);
  out.Code = static_cast<int8_t>(code);
  // Entries past the end read as zeros, and a zero prop id is skipped: stop at the end
  // rather than walk a count the body does not hold.
  for (uint64_t i = 0; i < out.Count; ++i) {
    size_t off = kReplyFixedSize + kReplyEntrySize * i;
    if (off >= body.size()) break;
    uint8_t e[kReplyEntrySize];
    at(off, sizeof e, e);
    int32_t id = static_cast<int32_t>(Get32(e));
    if (id == 0) continue;
    out.Entries.emplace_back(id, static_cast<int64_t>(Get64(e + 12)));
  }
  return {};
}

void AppendOpDataReply(const OpDataReply& reply, Bytes& out) {
  const size_t at = out.size();
  out.resize(at + kReplyFixedSize + kReplyEntrySize * reply.Entries.size(), 0);
  uint8_t* p = out.data() + at;
  Put32(p + 4, static_cast<uint32_t>(reply.Entries.size()));
  std::memcpy(p + 8, reply.RequestID.data(), std::min(reply.RequestID.size(), kRequestIDChars));
  p[44] = static_cast<uint8_t>(reply.Code);
  uint8_t* e = p + kReplyFixedSize;
  for (const auto& [id, value] : reply.Entries) {
    Put32(e, static_cast<uint32_t>(id));
    Put64(e + 12, static_cast<uint64_t>(value));
    e += kReplyEntrySize;
  }
}

Error CodeError(int8_t code) {
  // Never destroyed: see error.cc.
  static const auto* const texts = new std::array<Error, 9>{
      Error{},
      Error("need try again"),
      Error("user not logined"),
      Error("invalid session"),
      Error("data overflow"),
      Error("user locked in room"),
      Error("invalid param"),
      Error{},
      Error("operated timeout"),
  };
  if (code < 0 || code >= static_cast<int8_t>(texts->size())) return {};
  return (*texts)[code];
}

void AppendHeartbeat(uint32_t elapsed_ms, uint32_t delay_ms, Bytes& out) {
  size_t at = out.size();
  out.resize(at + 8);
  Put32(out.data() + at, elapsed_ms);
  Put32(out.data() + at + 4, delay_ms);
}

}  // namespace prop
