#include "prop/packet.h"

#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "prop/mix_table.h"

namespace prop {
namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint8_t RandomByte() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint8_t>(rng());
}

// Message ids that always carry a route, whatever their flags say. None in this system.
bool InRouteMsgs(uint16_t /*id*/) { return false; }

// The GUID as the peer's logs print it: "[1 2 3 ...]".
std::string GuidText(const Guid& g) {
  std::string s = "[";
  for (size_t i = 0; i < g.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(g[i]);
  }
  return s + "]";
}

const Error& ErrMessageLength() {
  static const Error* const e = new Error("message length error");  // never destroyed: see error.cc
  return *e;
}

}  // namespace

void MsgHeader::Put(uint8_t* out) const {
  Put16(out, Len);
  Put16(out + 2, MessageID);
  out[4] = Mask;
  out[5] = Flag;
  out[6] = 0;
  out[7] = Offset;
}

MsgHeader MsgHeader::Parse(const uint8_t* in) {
  MsgHeader h;
  h.Len = Get16(in);
  h.MessageID = Get16(in + 2);
  h.Mask = in[4];
  h.Flag = in[5];
  h.RouteCount = in[6];
  h.Offset = in[7];
  return h;
}

MsgHeader NewDefaultMsgHeader() { return MsgHeader{}; }

void MsgBaseRoute::Swap() { std::swap(FromServer, ToServer); }

void MsgBaseRoute::Put(uint8_t* out) const {
  std::memcpy(out, GUID.data(), 16);
  Put16(out + 16, FromServer);
  Put16(out + 18, ToServer);
  Put16(out + 20, ServerType);
  Put16(out + 22, Reserved);
}

MsgBaseRoute MsgBaseRoute::Parse(const uint8_t* in) {
  MsgBaseRoute r;
  std::memcpy(r.GUID.data(), in, 16);
  r.FromServer = Get16(in + 16);
  r.ToServer = Get16(in + 18);
  r.ServerType = Get16(in + 20);
  r.Reserved = Get16(in + 22);
  return r;
}

void MsgSubpackHeader::Put(uint8_t* out) const {
  std::memcpy(out, GUID.data(), 16);
  Put32(out + 16, MessageSize);
  Put32(out + 20, RealSize);
  Put32(out + 24, Index);
}

MsgSubpackHeader MsgSubpackHeader::Parse(const uint8_t* in) {
  MsgSubpackHeader s;
  std::memcpy(s.GUID.data(), in, 16);
  s.MessageSize = Get32(in + 16);
  s.RealSize = Get32(in + 20);
  s.Index = Get32(in + 24);
  return s;
}

Message NewMessage(uint16_t id) {
  Message m;
  m.Header.MessageID = id;
  return m;
}

Guid NewGuid() {
  Guid g{};
  if (RAND_bytes(g.data(), static_cast<int>(g.size())) != 1) {
    // The id only has to be unique per connection; the process random source will do.
    for (auto& b : g) b = RandomByte();
  }
  g[6] = static_cast<uint8_t>((g[6] & 0x0F) | 0x40);
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return g;
}

Bytes PackBody(std::span<const uint8_t> body, MsgHeader& header, std::optional<uint8_t> mask_seed) {
  if (header.Len == 0) header.Len = 8;
  if (header.Offset == 0) header.Offset = 8;
  Bytes out(body.begin(), body.end());
  if (header.Flag & FlagPacked) {
    // Already in its wire form: nothing to apply, but the packet must still count the body
    // it carries, or the receiver reads the body as the next header.
    header.Len = static_cast<uint16_t>(header.Len + out.size());
    return out;
  }
  header.Flag |= FlagPacked;
  if (out.empty()) return out;
  if (header.Flag & FlagZlib) {
    // The compressed form is kept only when strictly shorter, and the stream is written at
    // level 0 (stored blocks), as the prop server expects: 2 header bytes, 5 per block and
    // a 4-byte checksum around the unchanged input, so never shorter. The outcome is fixed
    // (plain body, FlagZlib cleared), and it is reached without building a compressor,
    // whose set-up costs more than the rest of the packet.
    header.Flag &= static_cast<uint8_t>(~FlagZlib);
  }
  if (header.Flag & FlagMix) {
    for (auto& b : out) b = PackMixTable[b];
  }
  if (header.Flag & FlagMask) {
    uint8_t mask = mask_seed ? *mask_seed : RandomByte();
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] ^= mask;
      mask ^= static_cast<uint8_t>(i & 0xFF);
    }
    header.Mask = mask;
  }
  header.Len = static_cast<uint16_t>(header.Len + out.size());
  return out;
}

void Encode(Message& msg, Bytes& out) {
  MsgHeader& h = msg.Header;
  h.Len = 8;
  if (h.Offset == 0) h.Offset = 8;
  if (msg.Route) {
    h.Offset = 32;
    h.Flag |= FlagRouteOut;
    h.Len += kRouteSize;
  }
  const size_t unpacked = msg.Body.size();
  const size_t offset = h.Offset;
  // For a split message Len passes 16 bits here; each chunk rewrites it below.
  Bytes packed = PackBody(msg.Body, h);
  if (unpacked + offset <= kMaxPacketSize) {
    size_t at = out.size();
    out.resize(at + kHeaderSize + (msg.Route ? kRouteSize : 0) + packed.size());
    uint8_t* p = out.data() + at;
    h.Put(p);
    p += kHeaderSize;
    if (msg.Route) {
      msg.Route->Put(p);
      p += kRouteSize;
    }
    if (!packed.empty()) std::memcpy(p, packed.data(), packed.size());
    return;
  }
  MsgSubpackHeader sub;
  sub.GUID = NewGuid();
  sub.MessageSize = static_cast<uint32_t>(packed.size() + offset);
  sub.RealSize = static_cast<uint32_t>(unpacked + offset);
  h.Flag |= FlagSubpack;
  for (size_t pos = 0, k = 0; pos < packed.size(); pos += kSubpackChunk, ++k) {
    size_t n = std::min(kSubpackChunk, packed.size() - pos);
    h.Len = static_cast<uint16_t>(n + offset + kSubpackHeaderSize);
    sub.Index = static_cast<uint32_t>(k);
    size_t at = out.size();
    out.resize(at + kHeaderSize + (msg.Route ? kRouteSize : 0) + n + kSubpackHeaderSize);
    uint8_t* p = out.data() + at;
    h.Put(p);
    p += kHeaderSize;
    if (msg.Route) {
      msg.Route->Put(p);
      p += kRouteSize;
    }
    std::memcpy(p, packed.data() + pos, n);
    p += n;
    sub.Put(p);
  }
}

Error zlibUnCompress(std::span<const uint8_t> body, Bytes& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Error("zlib: init failed");
  zs.next_in = const_cast<Bytef*>(body.data());
  zs.avail_in = static_cast<uInt>(body.size());
  out.clear();
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t at = out.size();
    out.resize(at + std::max<size_t>(body.size() * 2, 256));
    zs.next_out = out.data() + at;
    zs.avail_out = static_cast<uInt>(out.size() - at);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(out.size() - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Error("zlib: unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "invalid stream";
      inflateEnd(&zs);
      return Error("zlib: " + msg);
    }
  }
  inflateEnd(&zs);
  return {};
}

Error unpackByHeader(MsgHeader& header, Bytes& body) {
  if (!(header.Flag & FlagPacked)) return {};
  if (header.Flag & FlagMask) {
    uint8_t mask = header.Mask;
    for (size_t i = body.size(); i-- > 0;) {
      mask ^= static_cast<uint8_t>(i & 0xFF);
      body[i] ^= mask;
    }
  }
  if (header.Flag & FlagMix) {
    for (auto& b : body) b = static_cast<uint8_t>(~UnpackMixTable[b]);
  }
  if (header.Flag & FlagZlib) {
    Bytes plain;
    if (Error err = zlibUnCompress(body, plain)) return err;
    body = std::move(plain);
  }
  return {};
}

Error BytesReader::ReadFull(uint8_t* p, size_t n) {
  if (n == 0) return {};
  size_t left = data_.size() - pos_;
  if (left == 0) return ErrEOF();
  if (left < n) {
    pos_ = data_.size();
    return ErrUnexpectedEOF();
  }
  std::memcpy(p, data_.data() + pos_, n);
  pos_ += n;
  return {};
}

Error Decoder::Decode(Reader& r, std::optional<Message>& out) {
  for (;;) {
    bool more = false;
    if (Error err = DecodePacket(r, out, more)) return err;
    if (!more) return {};
  }
}

size_t Decoder::NextPacketSize(std::span<const uint8_t> head) {
  // Mirrors DecodePacket's reads: whatever it would read of the packet before it succeeds or
  // fails on what it read.
  if (head.size() < kHeaderSize) return kHeaderSize;
  MsgHeader h = MsgHeader::Parse(head.data());
  if (h.Len == 0) return kHeaderSize;
  size_t at = kHeaderSize;
  if ((h.Flag & FlagRouteIn) || h.Offset > 8 || InRouteMsgs(h.MessageID)) {
    at += kRouteSize;
    h.Offset = 32;
  }
  if (h.Offset < kHeaderSize) return at;
  if (!(h.Flag & FlagSubpack)) return h.Len < h.Offset ? at : at + (h.Len - h.Offset);
  if (h.Len < size_t(h.Offset) + kSubpackHeaderSize) return at;
  return at + (h.Len - h.Offset);  // the chunk, then its sub-packet header
}

Error Decoder::DecodePacket(Reader& r, std::optional<Message>& out, bool& more) {
  out.reset();
  more = false;
  uint8_t hb[kHeaderSize];
  if (Error err = r.ReadFull(hb, sizeof hb)) return Error::Wrap("failed to reading message header", err);
  MsgHeader h = MsgHeader::Parse(hb);
  if (h.Len == 0) return ErrMessageLength();
  std::optional<MsgBaseRoute> route;
  if ((h.Flag & FlagRouteIn) || h.Offset > 8 || InRouteMsgs(h.MessageID)) {
    uint8_t rb[kRouteSize];
    if (Error err = r.ReadFull(rb, sizeof rb)) return Error::Wrap("failed to reading message route header", err);
    route = MsgBaseRoute::Parse(rb);
    // The route's bytes are on the stream whatever Offset says; counting from 32 keeps
    // the body length in step with them.
    h.Offset = 32;
  }
  // An Offset shorter than the header, or a Len shorter than what it must contain, would
  // make the body length negative: the stream cannot be trusted past such a header.
  if (h.Offset < kHeaderSize) return ErrMessageLength();

  if (!(h.Flag & FlagSubpack)) {
    if (h.Len < h.Offset) return ErrMessageLength();
    Message m;
    m.Header = h;
    m.Route = route;
    m.Body.resize(h.Len - h.Offset);
    if (Error err = r.ReadFull(m.Body.data(), m.Body.size())) return Error::Wrap("failed to reading body", err);
    if (Error err = unpackByHeader(m.Header, m.Body)) return Error::Wrap("failed to unpack body", err);
    out = std::move(m);
    return {};
  }

  if (h.Len < size_t(h.Offset) + kSubpackHeaderSize) return ErrMessageLength();
  const size_t n = h.Len - h.Offset - kSubpackHeaderSize;
  Bytes chunk = bpWrite().Get(n);
  if (Error err = r.ReadFull(chunk.data(), n)) {
    bpWrite().Put(std::move(chunk));
    return Error::Wrap("failed to reading subpack message", err);
  }
  uint8_t sb[kSubpackHeaderSize];
  if (Error err = r.ReadFull(sb, sizeof sb)) {
    bpWrite().Put(std::move(chunk));
    return Error::Wrap("failed to reading message subpack", err);
  }
  MsgSubpackHeader sub = MsgSubpackHeader::Parse(sb);
  if (sub.MessageSize == 0 || sub.RealSize == 0) {
    bpWrite().Put(std::move(chunk));
    return {};
  }
  if (sub.Index != 0 && sub.GUID != guid_) {
    bpWrite().Put(std::move(chunk));
    return Error(fmt::format("subpack guid error {} != {}, total length: {}", GuidText(guid_), GuidText(sub.GUID), h.Len));
  }
  if (sub.Index == 0) {
    if (sub.MessageSize < h.Offset) {
      bpWrite().Put(std::move(chunk));
      return ErrMessageLength();
    }
    expected_ = sub.MessageSize - h.Offset;
    guid_ = sub.GUID;
    buf_.clear();
    // Grown as chunks arrive rather than sized from the header: a peer's claimed size is
    // not a reason to allocate it before the bytes exist.
    buf_.reserve(std::min<size_t>(expected_, bpWrite().MaxSize()));
  }
  if (buf_.size() + n > expected_) {
    // Appending would write past the message's own length: the peer is out of step.
    Error err(fmt::format("subpack overruns its message: chunk {} of {} bytes at {} of {}", sub.Index, n,
                          buf_.size(), expected_));
    buf_.clear();
    expected_ = 0;
    guid_ = Guid{};
    bpWrite().Put(std::move(chunk));
    return err;
  }
  buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
  bpWrite().Put(std::move(chunk));
  if (buf_.size() < expected_) {
    more = true;
    return {};
  }

  Message m;
  m.Header = h;
  m.Route = route;
  m.Body = std::move(buf_);
  buf_ = Bytes{};
  expected_ = 0;
  if (Error err = unpackByHeader(m.Header, m.Body)) return Error::Wrap("failed to unpack body", err);
  out = std::move(m);
  return {};
}

}  // namespace prop
