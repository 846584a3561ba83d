/*
 * Checks the packet codec in both directions: Encode turns a message into one packet or a run of
 * sub-packets, PackBody transforms the body and records in the header what it did, and Decoder
 * undoes this and joins the chunks. A decoder carries reassembly state between calls, so one
 * Decoder must see a stream from start to end, and a call can succeed without yielding a message.
 * TraceStream and TracePackets run the same bytes through the blocking and the packet-by-packet
 * forms to compare them. Hand-built headers give the tests control over individual fields.
 */
#include "prop/packet.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <numeric>
#include <span>
#include <string>
#include <random>

#include "prop/mix_table.h"

namespace prop {
namespace {

// The generator is seeded with a fixed number, so a failure repeats with the same bytes. Varied
// content also makes swapped or shifted chunks show up, which a constant fill would hide.
Bytes Pattern(size_t n, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes EncodeBody(const Bytes& body, uint16_t id = 4001) {
  Message m = NewMessage(id);
  m.Body = body;
  Bytes out;
  Encode(m, out);
  return out;
}

// Decodes every message in `wire`; fails the test on an error.
std::vector<Message> DecodeAll(const Bytes& wire) {
  BytesReader r(wire);
  Decoder d;
  std::vector<Message> out;
  while (r.Remaining() > 0) {
    std::optional<Message> m;
    Error err = d.Decode(r, m);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and the
    // loop left by hand; going on after an error could spin without consuming bytes.
    EXPECT_FALSE(err) << err.Text();
    if (err) break;
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

Error DecodeError(const Bytes& wire) {
  BytesReader r(wire);
  Decoder d;
  // The loop has no other exit than an error. It still ends for an intact stream, because reading
  // a header at the end of the bytes reports EOF.
  for (;;) {
    std::optional<Message> m;
    if (Error err = d.Decode(r, m)) return err;
  }
}

TEST(PropMixTable, IsAPermutationAndItsComplementedInverseRestores) {
  std::array<bool, 256> seen{};
  for (int b = 0; b < 256; ++b) {
    // With 256 inputs and 256 possible byte values, the absence of a duplicate is enough to prove
    // a permutation.
    ASSERT_FALSE(seen[PackMixTable[b]]);
    seen[PackMixTable[b]] = true;
    // The inverse table holds complements: for b = 0 it yields 0xFF. The cast is needed because ~
    // promotes to int and would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<uint8_t>(~UnpackMixTable[PackMixTable[b]]), b);
  }
}

TEST(PropEncode, HundredByteBodyIsOnePacketWithZlibCleared) {
  Bytes body = Pattern(100);
  Bytes wire = EncodeBody(body);
  ASSERT_EQ(wire.size(), 108u);
  MsgHeader h = MsgHeader::Parse(wire.data());
  EXPECT_EQ(h.Len, 108);
  EXPECT_EQ(h.Offset, 8);
  EXPECT_EQ(h.Flag, 0x46);  // packed, mixed, masked; the stored zlib stream was longer
  EXPECT_EQ(h.MessageID, 4001);
  EXPECT_EQ(wire[6], 0);  // RouteCount
  auto msgs = DecodeAll(wire);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Body, body);
}

TEST(PropEncode, EmptyBodyKeepsZlibBitAndCannotBeUnpacked) {
  Bytes wire = EncodeBody({});
  ASSERT_EQ(wire.size(), 8u);
  MsgHeader h = MsgHeader::Parse(wire.data());
  EXPECT_EQ(h.Len, 8);
  // This is 0x46 from the test above plus the zlib bit 0x08. The bit stays set although there is
  // no zlib stream behind it, so unpacking the empty body fails.
  EXPECT_EQ(h.Flag, 0x4E);
  Error err = DecodeError(wire);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("failed to unpack body: ", 0), 0u) << err.Text();
}

// The encoder clears FlagZlib without compressing because a level-0 (stored) stream, the
// only one the prop server is sent, is never shorter than its input. Hold zlib to that.
TEST(PropPackBody, StoredZlibStreamIsNeverShorter) {
  for (size_t n : {size_t{1}, size_t{100}, size_t{8184}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    Bytes in(n, 0);  // zeros: the most compressible input there is
    Bytes z(compressBound(static_cast<uLong>(n)));
    // The variable holds the buffer's capacity on the way in and the compressed length on the way
    // out.
    uLongf zn = z.size();
    ASSERT_EQ(compress2(z.data(), &zn, in.data(), static_cast<uLong>(n), 0), Z_OK);
    EXPECT_GT(zn, n);
    MsgHeader h;
    Bytes out = PackBody(in, h);
    EXPECT_EQ(h.Flag & FlagZlib, 0);
    EXPECT_EQ(out.size(), n);
  }
}

TEST(PropPackBody, AlreadyPackedBodyIsUntouched) {
  Bytes body = Pattern(50);
  MsgHeader h;
  // FlagPacked marks the body as already transformed, so neither the bytes nor the flags may
  // change, even with the transform bits set.
  h.Flag = FlagPacked | FlagMix | FlagMask | FlagZlib;
  Bytes out = PackBody(body, h);
  EXPECT_EQ(out, body);
  EXPECT_EQ(h.Flag, FlagPacked | FlagMix | FlagMask | FlagZlib);
  EXPECT_EQ(h.Len, 8 + 50);  // the packet still counts the body it carries
}

TEST(PropPackBody, RollingMaskGoldenAndBack) {
  MsgHeader h;
  h.Flag = FlagMask;
  // An all-zero body shows what the mask alone contributes, and passing the start byte makes the
  // result repeatable.
  Bytes out = PackBody(Bytes(4, 0), h, uint8_t{0x5A});
  EXPECT_EQ(out, (Bytes{0x5A, 0x5A, 0x5B, 0x59}));
  EXPECT_EQ(h.Mask, 0x5A);
  EXPECT_EQ(h.Flag, FlagMask | FlagPacked);
  EXPECT_EQ(h.Len, 12);
  // Unpacking works in place and takes its start byte from the header, so the Mask stored by
  // PackBody must travel with the body.
  ASSERT_FALSE(unpackByHeader(h, out));
  EXPECT_EQ(out, Bytes(4, 0));
}

TEST(PropEncode, SplitsOnlyAboveEightKilobytes) {
  // 8184 body bytes plus the 8-byte header fill a packet of 8192 exactly. One byte more is split
  // into chunks of 6000 and 2185, and both packets carry 8 bytes of header in front and 28 bytes
  // of sub-packet header behind.
  Bytes one = EncodeBody(Pattern(8184));
  EXPECT_EQ(one.size(), 8192u);
  EXPECT_EQ(MsgHeader::Parse(one.data()).Flag & FlagSubpack, 0);

  Bytes body = Pattern(8185, 7);
  Bytes wire = EncodeBody(body);
  ASSERT_EQ(wire.size(), (8 + 6000 + 28) + (8 + 2185 + 28));
  MsgHeader h0 = MsgHeader::Parse(wire.data());
  // The sub-packet header follows its chunk, so its position depends on the chunk's length. The
  // second packet starts at 8 + 6000 + 28 = 6036.
  MsgSubpackHeader s0 = MsgSubpackHeader::Parse(wire.data() + 8 + 6000);
  MsgHeader h1 = MsgHeader::Parse(wire.data() + 6036);
  MsgSubpackHeader s1 = MsgSubpackHeader::Parse(wire.data() + 6036 + 8 + 2185);
  EXPECT_EQ(h0.Len, 6036);
  EXPECT_EQ(h1.Len, 2185 + 36);
  EXPECT_TRUE(h0.Flag & FlagSubpack);
  EXPECT_TRUE(h1.Flag & FlagSubpack);
  EXPECT_EQ(s0.Index, 0u);
  EXPECT_EQ(s1.Index, 1u);
  EXPECT_EQ(s0.GUID, s1.GUID);
  // The size covers the joined body plus one 8-byte header, 8193 in total, and leaves out the
  // overhead of the individual sub-packets.
  EXPECT_EQ(s0.MessageSize, 8185u + 8);
  EXPECT_EQ(s0.RealSize, 8185u + 8);
  auto msgs = DecodeAll(wire);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Body, body);
}

// Round trips across flags, sizes (one packet, exactly full, split in two and in many) and
// with a route, several messages back to back on one stream.
TEST(PropEncode, RoundTripsBackToBack) {
  struct Case {
    size_t size;
    uint8_t flag;
    bool route;
  };
  // A route takes 24 bytes, so 8160 + 24 + 8 = 8192 is exactly full and 8161 has to be split. The
  // empty body round-trips here because its flags are 0, without the zlib bit that made it fail
  // above.
  const Case cases[] = {{0, 0, false},        {1, 0x0E, false},     {100, 0x02, false}, {100, 0x04, true},
                        {8160, 0x0E, true},   {8161, 0x0E, true},   {30000, 0x0E, false},
                        {12001, 0x06, false}, {500, 0x40, false}};
  Bytes wire;
  std::vector<Bytes> bodies;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Message m = NewMessage(static_cast<uint16_t>(100 + i));
    m.Header.Flag = cases[i].flag;
    m.Body = Pattern(cases[i].size, static_cast<uint32_t>(i));
    if (cases[i].route) {
      m.Route = MsgBaseRoute{};
      m.Route->FromServer = 3;
      m.Route->ToServer = 9;
    }
    bodies.push_back(m.Body);
    // Encode appends to the buffer, which is what puts the messages back to back.
    Encode(m, wire);
  }
  auto msgs = DecodeAll(wire);
  ASSERT_EQ(msgs.size(), std::size(cases));
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(msgs[i].Header.MessageID, 100 + i);
    EXPECT_EQ(msgs[i].Body, bodies[i]);
    EXPECT_EQ(msgs[i].Route.has_value(), cases[i].route);
    if (cases[i].route) EXPECT_EQ(msgs[i].Route->ToServer, 9);
  }
}

TEST(PropDecode, RouteIsReadWhenOffsetSaysSoWithoutTheFlag) {
  Bytes wire(8 + 24 + 3, 0);
  MsgHeader h;
  h.Len = 35;
  h.MessageID = 7;
  h.Flag = 0;  // not packed, no 0x80
  // The body starts 32 bytes in, after the 8-byte header and 24 bytes of route. That gap alone
  // must make the decoder read a route.
  h.Offset = 32;
  h.Put(wire.data());
  MsgBaseRoute r;
  r.FromServer = 5;
  r.Put(wire.data() + 8);
  wire[32] = 'a', wire[33] = 'b', wire[34] = 'c';
  auto msgs = DecodeAll(wire);
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(msgs[0].Route);
  EXPECT_EQ(msgs[0].Route->FromServer, 5);
  EXPECT_EQ(msgs[0].Body, (Bytes{'a', 'b', 'c'}));
}

// A raw sub-packet: header, chunk, sub-packet header.
Bytes Subpack(const Bytes& chunk, const Guid& guid, uint32_t msg_size, uint32_t index, uint32_t real_size = 0) {
  // The message size passed by callers includes the 8-byte header, so two chunks of ten bytes
  // belong to a message of 8 + 20.
  Bytes out(8 + chunk.size() + 28);
  MsgHeader h;
  h.Len = static_cast<uint16_t>(out.size());
  h.MessageID = 9;
  h.Flag = FlagSubpack;  // not packed: the bytes are the body
  h.Put(out.data());
  std::copy(chunk.begin(), chunk.end(), out.begin() + 8);
  MsgSubpackHeader s;
  s.GUID = guid;
  s.MessageSize = msg_size;
  // Zero stands for "same as the message size", so a real size of zero can be had only by passing
  // zero for both.
  s.RealSize = real_size ? real_size : msg_size;
  s.Index = index;
  s.Put(out.data() + 8 + chunk.size());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PropDecode, EmptySizesSkipThePacketAndTheNextMessageComes) {
  // A message size of 0 makes the decoder consume the packet and return success with no message.
  // The stream must then stand exactly at the next header.
  Bytes wire = Concat({Subpack(Bytes(5, 1), Guid{1}, 0, 0), EncodeBody(Pattern(20))});
  BytesReader r(wire);
  Decoder d;
  std::optional<Message> m;
  ASSERT_FALSE(d.Decode(r, m));
  EXPECT_FALSE(m);
  ASSERT_FALSE(d.Decode(r, m));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body, Pattern(20));
}

TEST(PropDecode, MalformedStreamsFailWithTheirReason) {
  Guid a{1}, b{2};
  Bytes len0(8, 0);
  Bytes short_len(8, 0);
  {
    MsgHeader h;
    h.Len = 5;  // shorter than its own header
    h.Flag = 0;
    h.Put(short_len.data());
  }
  Bytes sub_too_short(8, 0);
  {
    MsgHeader h;
    // A sub-packet needs at least 8 + 28 = 36 bytes for its two headers.
    h.Len = 20;  // cannot hold the 28-byte sub-packet header
    h.Flag = FlagSubpack;
    h.Put(sub_too_short.data());
  }
  struct Case {
    const char* name;
    Bytes wire;
    std::string prefix;
  };
  // Two ten-byte chunks overrun a message of 8 + 15 by five bytes at the second chunk, while with
  // 8 + 4 the first one is already too long. The total length 46 in the guid message is one whole
  // sub-packet: 8 + 10 + 28. The damaged body is 0x55 bytes, which are not a zlib stream.
  const Case cases[] = {
      {"zero length", len0, "message length error"},
      {"length below offset", short_len, "message length error"},
      {"sub-packet shorter than its header", sub_too_short, "message length error"},
      {"truncated header", Bytes(5, 1), "failed to reading message header: unexpected EOF"},
      {"truncated body", [] {
         Bytes w = EncodeBody(Pattern(30));
         w.pop_back();
         return w;
       }(),
       "failed to reading body: unexpected EOF"},
      {"guid changes mid-message", Concat({Subpack(Bytes(10, 1), a, 8 + 20, 0), Subpack(Bytes(10, 1), b, 8 + 20, 1)}),
       "subpack guid error [1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0] != [2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0], total length: 46"},
      {"chunk runs past the message", Concat({Subpack(Bytes(10, 1), a, 8 + 15, 0), Subpack(Bytes(10, 1), a, 8 + 15, 1)}),
       "subpack overruns its message"},
      {"first chunk alone is too long", Subpack(Bytes(10, 1), a, 8 + 4, 0), "subpack overruns its message"},
      {"continuation with nothing started", Subpack(Bytes(10, 1), Guid{}, 8 + 4, 1), "subpack overruns its message"},
      {"damaged zlib", [] {
         Bytes w(8 + 4, 0x55);
         MsgHeader h;
         h.Len = 12;
         h.Flag = FlagPacked | FlagZlib;
         h.Put(w.data());
         return w;
       }(),
       "failed to unpack body: zlib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = DecodeError(c.wire);
    ASSERT_TRUE(err);
    // Searching at position 0 only makes this a prefix test, which leaves room for details
    // appended after the reason.
    EXPECT_EQ(err.Text().rfind(c.prefix, 0), 0u) << err.Text();
  }
}

TEST(PropDecode, CauseOfEndOfStreamStaysReachable) {
  Error err = DecodeError(Bytes{});
  // The error gains a text prefix on its way up, yet the end of the stream can still be recognised
  // by its cause. An empty stream gives plain EOF, whereas a partly read header gives "unexpected
  // EOF".
  EXPECT_TRUE(err.Is(ErrEOF()));
  EXPECT_EQ(err.Text(), "failed to reading message header: EOF");
}

// What a decoder made of a stream, one line per message, skipped packet or error.
std::string Describe(const std::optional<Message>& m) {
  // Both tracers use this text for results, so equal strings mean equal id, flags, body and route
  // values, and a skipped packet is recorded too.
  if (!m) return "skip";
  std::string s = "msg " + std::to_string(m->Header.MessageID) + " flag " + std::to_string(m->Header.Flag) + " body ";
  s.append(m->Body.begin(), m->Body.end());
  if (m->Route) s += " route " + std::to_string(m->Route->FromServer) + "/" + std::to_string(m->Route->ToServer);
  return s;
}

std::vector<std::string> TraceStream(const Bytes& wire) {
  BytesReader r(wire);
  Decoder d;
  std::vector<std::string> out;
  while (r.Remaining() > 0) {
    std::optional<Message> m;
    if (Error err = d.Decode(r, m)) {
      out.push_back("error " + err.Text());
      break;
    }
    out.push_back(Describe(m));
  }
  return out;
}

// The way a connection that gathers bytes itself decodes: it hands DecodePacket exactly the
// bytes NextPacketSize asked for, once it has them all; the stream's end comes in the middle of
// a packet only when the bytes run out there.
std::vector<std::string> TracePackets(const Bytes& wire) {
  Decoder d;
  std::vector<std::string> out;
  std::span<const uint8_t> rest(wire);
  while (!rest.empty()) {
    // The size comes from the bytes at the front of the rest, so it has to be asked for again
    // after a packet has been removed.
    const size_t need = Decoder::NextPacketSize(rest);
    const bool whole = rest.size() >= need;
    // If the stream ends early, the decoder gets what is left and must report the same error as
    // the blocking form.
    BytesReader r(rest.first(std::min(need, rest.size())));
    std::optional<Message> m;
    bool more = false;
    Error err = d.DecodePacket(r, m, more);
    if (whole) {
      EXPECT_EQ(r.Remaining(), 0u) << "the packet took fewer bytes than announced";
    }
    if (err) {
      out.push_back("error " + err.Text());
      break;
    }
    EXPECT_TRUE(whole) << "a packet decoded from fewer bytes than announced";
    // The step relies on the whole packet being present, since a subspan may not start beyond the
    // end.
    rest = rest.subspan(need);
    if (more) {
      // A message's next chunk follows; a stream that ends here ends inside the message.
      if (rest.empty()) {
        // The blocking decoder keeps reading until the message is complete and fails at the end of
        // the stream. Decoding from an empty reader produces that same error, so the two traces
        // can match.
        BytesReader none(rest);
        out.push_back("error " + d.DecodePacket(none, m, more).Text());
      }
      continue;
    }
    out.push_back(Describe(m));
  }
  return out;
}

// A connection on the shard cannot block in a Reader: it frames the stream packet by packet and
// decodes each once all its bytes are in. Whatever the stream, that must come to exactly what
// the blocking decoder makes of it, and the framing must never ask for fewer or more bytes than
// the decoder then reads: a mismatch would put the connection out of step with its peer.
TEST(PropDecode, PacketByPacketMatchesTheStreamDecoder) {
  Guid a{1}, b{2};
  Bytes routed(8 + 24 + 3, 'r');
  {
    MsgHeader h;
    h.Len = 35;
    h.MessageID = 7;
    h.Flag = 0;
    h.Offset = 32;
    h.Put(routed.data());
  }
  Bytes offset_below_header(8 + 4, 'o');
  {
    MsgHeader h;
    h.Len = 12;
    h.Flag = 0;
    h.Offset = 4;
    h.Put(offset_below_header.data());
  }
  Bytes routed_sub(8 + 24 + 6 + 28, 0);
  {
    MsgHeader h;
    h.Len = static_cast<uint16_t>(routed_sub.size());
    h.MessageID = 11;
    // The opposite of the routed packet above: here the flag announces the route while Offset
    // stays at the bare header size.
    h.Flag = FlagSubpack | FlagRouteIn;
    h.Offset = 8;
    h.Put(routed_sub.data());
    MsgSubpackHeader sh;
    sh.GUID = a;
    // The route counts towards the message size: 8 + 24 + 6 = 38.
    sh.MessageSize = sh.RealSize = 32 + 6;
    sh.Put(routed_sub.data() + 8 + 24 + 6);
  }
  Bytes big_and_small;
  // The sizes put a small single packet between two split messages, so framing has to switch from
  // chunks to a plain packet and back.
  for (size_t n : {size_t(20000), size_t(3), size_t(8185)}) {
    Message m = NewMessage(4002);
    m.Body = Pattern(n, static_cast<uint32_t>(n));
    Encode(m, big_and_small);
  }
  auto cut = [](Bytes w, size_t drop) {
    w.resize(w.size() - drop);
    return w;
  };
  struct Case {
    const char* name;
    Bytes wire;
  };
  // For the stream ending between chunks, dropping size - 6036 bytes leaves exactly the first
  // sub-packet of the 20000-byte message. Other cuts stop inside a header, a route, a body and a
  // sub-packet header, so running out of bytes is tried at different stages.
  const Case cases[] = {
      {"messages of every size back to back", big_and_small},
      {"route read for its offset alone", routed},
      {"routed sub-packet", routed_sub},
      {"skipped sub-packet between messages", Concat({EncodeBody(Pattern(9)), Subpack(Bytes(5, 1), a, 0, 0),
                                                      EncodeBody(Pattern(20))})},
      {"interrupted reassembly", Concat({Subpack(Bytes(10, 1), a, 8 + 20, 0), Subpack(Bytes(4, 7), b, 8 + 8, 0),
                                         Subpack(Bytes(4, 8), b, 8 + 8, 1)})},
      {"skip in the middle of a reassembly", Concat({Subpack(Bytes(10, 1), a, 8 + 20, 0), Subpack(Bytes(3, 2), b, 0, 0),
                                                     Subpack(Bytes(10, 3), a, 8 + 20, 1)})},
      {"zero length", Concat({EncodeBody(Pattern(4)), Bytes(8, 0)})},
      {"offset below the header", offset_below_header},
      {"guid changes mid-message", Concat({Subpack(Bytes(10, 1), a, 8 + 20, 0), Subpack(Bytes(10, 1), b, 8 + 20, 1)})},
      {"chunk runs past the message", Concat({Subpack(Bytes(10, 1), a, 8 + 15, 0), Subpack(Bytes(10, 1), a, 8 + 15, 1)})},
      {"ends inside a header", Concat({EncodeBody(Pattern(4)), Bytes(5, 1)})},
      {"ends inside a route", cut(routed, 10)},
      {"ends inside a body", cut(EncodeBody(Pattern(30)), 1)},
      {"ends between the chunks of a message", cut(big_and_small, big_and_small.size() - 6036)},
      {"ends inside a sub-packet header", cut(Subpack(Bytes(10, 1), a, 8 + 20, 0), 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = TraceStream(c.wire);
    // Without this check, two empty traces would compare equal and the case would prove nothing.
    EXPECT_FALSE(stream.empty());
    EXPECT_EQ(TracePackets(c.wire), stream);
  }
  // The header tells; before it is in, the header is what is needed.
  EXPECT_EQ(Decoder::NextPacketSize({}), 8u);
  EXPECT_EQ(Decoder::NextPacketSize(std::span<const uint8_t>(routed).first(7)), 8u);
  // Eight bytes complete the header, and the answer changes from the header's size to the packet's
  // full length, here 8 + 24 + 3.
  EXPECT_EQ(Decoder::NextPacketSize(std::span<const uint8_t>(routed).first(8)), 35u);
}

TEST(PropDecode, InterruptedReassemblyIsReplacedByTheNextFirstChunk) {
  Guid a{1}, b{2};
  // The first message announces 20 bytes but gets 10 before a chunk with index 0 and another guid
  // arrives. The unfinished part is dropped without an error, and the new message must contain
  // none of its bytes.
  Bytes wire = Concat({Subpack(Bytes(10, 1), a, 8 + 20, 0), Subpack(Bytes(4, 7), b, 8 + 8, 0),
                       Subpack(Bytes(4, 8), b, 8 + 8, 1)});
  auto msgs = DecodeAll(wire);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].Body, (Bytes{7, 7, 7, 7, 8, 8, 8, 8}));
}

}  // namespace
}  // namespace prop
