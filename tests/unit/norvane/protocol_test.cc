// Frame format, header encoding and the name registries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvane/codec/proto.h"
#include "norvane/context.h"
#include "norvane/options.h"
#include "norvane/protocol/tcp.h"
#include "norvane/transport/transport.h"
#include "proto/api.pb.h"
#include "proto/header.pb.h"

namespace norvane {
namespace {

// Pins the frame layout, the header encoding and the rules of the name registries. Well-formed
// data goes from a Message through Frame to bytes and back through Decode, while malformed frames
// are put together by hand with Be32. The header coder is checked against the generated protobuf
// class in both directions, so the two must agree on the wire format. The remaining tests cover
// metadata maps shared between holders, names that are already taken, and how the proto codec
// treats empty, unknown and broken input.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A failed encode is recorded with EXPECT because ASSERT can only be used in functions returning
// void; the caller still gets whatever was written.
std::string Frame(const Message& m) {
  std::string out;
  EXPECT_FALSE(TcpProtocol().EncodeMessage(m, out));
  return out;
}

// Passes pointer and length, so zero bytes inside the input do not cut it short. The cap defaults
// to the library's limit and is lowered only by the cap test.
DecodeResult Decode(const std::string& in, Message& m, uint32_t max = kDefaultMaxMessageLength) {
  return TcpProtocol().TryDecode({reinterpret_cast<const uint8_t*>(in.data()), in.size()}, m, max);
}

// Most significant byte first: Be32(14) gives 00 00 00 0E.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST(Frame, GoldenBytes) {
  Message m;
  m.SetSeq(1);
  m.SetType(11);
  // The total length 0x10 counts all 16 bytes, including the 12 in front of the header, whereas
  // the second length, 4, counts the header alone.
  const std::vector<uint8_t> want = {0xAC, 0xDF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
                                     0x00, 0x00, 0x00, 0x04, 0x28, 0x01, 0x30, 0x0B};
  EXPECT_EQ(Bytes(Frame(m)), want);
}

TEST(Frame, RoundTripAndBackToBack) {
  Message a;
  a.SetService("share");
  a.SetMethod("GetLimit");
  // Needs more than 32 bits; a sequence number cut to 32 bits would come back as 0.
  a.SetSeq(1ull << 40);
  a.SetType(kTypeRequest);
  a.SetMeta("k", "v");
  // The explicit length keeps the leading zero byte; taken as a plain C string the body would be
  // empty.
  a.data = std::string("\x00\x01body", 6);
  Message b;  // empty header, empty body
  std::string both = Frame(a) + Frame(b);

  Message got;
  auto r = Decode(both, got);
  ASSERT_EQ(r.status, DecodeStatus::kOk);
  EXPECT_EQ(got.GetService(), "share");
  EXPECT_EQ(got.GetMethod(), "GetLimit");
  EXPECT_EQ(got.GetSeq(), 1ull << 40);
  EXPECT_EQ(got.GetMeta("k"), "v");
  EXPECT_EQ(got.data, a.data);
  // Reuses the same Message on purpose: the second frame sets nothing, so service data, metadata
  // and body left from the first would show up in the checks below.
  auto r2 = Decode(both.substr(r.consumed), got);
  ASSERT_EQ(r2.status, DecodeStatus::kOk);
  // An empty header and body leave just the 12 fixed bytes, the smallest valid frame.
  EXPECT_EQ(r2.consumed, 12u);
  EXPECT_EQ(got.GetSeq(), 0u);
  EXPECT_EQ(got.GetType(), 0u);
  EXPECT_FALSE(got.GetMetaData());
  EXPECT_TRUE(got.data.empty());
}

TEST(Frame, DecodeCases) {
  const std::string ok_header = "\x28\x01";
  struct Case {
    const char* name;
    std::string input;
    DecodeStatus status;
    std::string error;  // for kError
    size_t need;        // for kNeedMore
  };
  const std::string magic = "\xAC\xDF";
  // For kNeedMore, need is the total size wanted, not the missing part: the frame of 20 has 12
  // bytes here and still reports 20. Lengths are checked before waiting for data, so the oversized
  // total fails with only 8 bytes present. The header length 0xffffffff guards the arithmetic:
  // added to 12 in 32 bits it wraps to 11, which would seem to fit a frame of 14.
  std::vector<Case> cases = {
      {"empty", "", DecodeStatus::kNeedMore, "", 4},
      {"partial prefix", magic, DecodeStatus::kNeedMore, "", 4},
      {"reserved byte ignored", magic + std::string("\x00\x07", 2) + Be32(14) + Be32(2) + ok_header,
       DecodeStatus::kOk, "", 0},
      {"protocol type", magic + std::string("\x01\x00", 2) + Be32(12) + Be32(0), DecodeStatus::kError,
       "protocol type invalid", 0},
      {"bad magic", std::string("\x00\x00\x00\x00", 4), DecodeStatus::kError, "protocol invalid, 4, 0, 0", 0},
      {"total 0", magic + std::string(2, '\0') + Be32(0), DecodeStatus::kError, "message length invalid", 0},
      {"total 4", magic + std::string(2, '\0') + Be32(4), DecodeStatus::kError, "message length invalid", 0},
      {"total 11", magic + std::string(2, '\0') + Be32(11), DecodeStatus::kError, "message length invalid", 0},
      {"header beyond frame", magic + std::string(2, '\0') + Be32(14) + Be32(3) + "ab", DecodeStatus::kError,
       "message length invalid", 0},
      {"huge header length", magic + std::string(2, '\0') + Be32(14) + Be32(0xffffffff) + "ab",
       DecodeStatus::kError, "message length invalid", 0},
      {"above cap, refused before reading it", magic + std::string(2, '\0') + Be32(0xfffffff0),
       DecodeStatus::kError, "message length invalid", 0},
      {"waits for whole frame", magic + std::string(2, '\0') + Be32(20) + Be32(0), DecodeStatus::kNeedMore, "",
       20},
      {"bad header bytes", magic + std::string(2, '\0') + Be32(13) + Be32(1) + "\x28", DecodeStatus::kError,
       "proto: cannot parse invalid wire-format data", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    auto r = Decode(c.input, m);
    EXPECT_EQ(r.status, c.status);
    // The error text and need are compared only for the status they belong to; in the other rows
    // they are fillers.
    if (c.status == DecodeStatus::kError) {
      EXPECT_EQ(r.err.Text(), c.error);
    }
    if (c.status == DecodeStatus::kNeedMore) {
      EXPECT_EQ(r.need, c.need);
    }
  }
}

TEST(Frame, CapIsASetting) {
  Message m;
  m.data = std::string(100, 'x');
  std::string f = Frame(m);
  Message got;
  // 12 fixed bytes, no header and a body of 100 make 112. The cap applies to the whole frame and
  // is inclusive, so 111 refuses it.
  EXPECT_EQ(Decode(f, got, 112).status, DecodeStatus::kOk);
  EXPECT_EQ(Decode(f, got, 111).err, ErrMessageLengthInvalid());
}

TEST(Frame, StreamFailures) {
  TcpProtocol p;
  Error other("read tcp a->b: connection reset by peer");
  EXPECT_EQ(p.StreamError(0, ErrEOF()), ErrEOF());  // clean close between frames
  EXPECT_EQ(p.StreamError(2, ErrEOF()).Text(), "failed to read tcp message prefix: unexpected EOF");
  EXPECT_EQ(p.StreamError(0, other).Text(), "failed to read tcp message prefix: " + other.Text());
  // The position decides what an EOF means: at 4 and 8, where a length field would start, it is
  // passed on as it is, while at 6 and 30 it becomes an unexpected EOF. Other errors get the
  // prefix text at 0 but come back unchanged at 30.
  EXPECT_EQ(p.StreamError(4, ErrEOF()), ErrEOF());
  EXPECT_EQ(p.StreamError(6, ErrEOF()), ErrUnexpectedEOF());
  EXPECT_EQ(p.StreamError(8, ErrEOF()), ErrEOF());
  EXPECT_EQ(p.StreamError(30, ErrEOF()), ErrUnexpectedEOF());
  EXPECT_EQ(p.StreamError(30, other), other);
}

// Our header coder against the generated one, both ways.
TEST(Header, WireCompatibleWithGeneratedCode) {
  Header h;
  h.SetService("svc");
  h.SetMethod("Method");
  h.SetError(std::string(300, 'e'));  // two-byte length
  h.SetMeta("a", "1");
  // An entry with empty key and value must survive as an entry, not vanish as a default.
  h.SetMeta("", "");
  // The largest value takes the longest varint, ten bytes.
  h.SetSeq(0xffffffffffffffffull);
  h.SetType(12);
  h.SetStatus(2);
  std::string ours;
  h.AppendTo(ours);
  // ByteSize computes the length without writing, so it must be kept in step with AppendTo
  // whenever a field is added.
  EXPECT_EQ(ours.size(), h.ByteSize());

  proto::Header g;
  ASSERT_TRUE(g.ParseFromString(ours));
  EXPECT_EQ(g.service(), "svc");
  EXPECT_EQ(g.method(), "Method");
  EXPECT_EQ(g.error(), std::string(300, 'e'));
  EXPECT_EQ(g.metadata().at("a"), "1");
  EXPECT_EQ(g.metadata().at(""), "");
  EXPECT_EQ(g.seq(), 0xffffffffffffffffull);
  EXPECT_EQ(g.type(), 12u);
  EXPECT_EQ(g.status(), 2u);

  std::string theirs;
  ASSERT_TRUE(g.SerializeToString(&theirs));
  Header back;
  ASSERT_FALSE(back.Parse(theirs));
  EXPECT_EQ(back.GetError(), h.GetError());
  // Compares map contents rather than the two encodings, because protobuf does not fix the order
  // of map entries.
  EXPECT_EQ(*back.GetMetaData(), *h.GetMetaData());
  EXPECT_EQ(back.GetSeq(), h.GetSeq());
}

TEST(Header, KeepsUnknownFields) {
  std::string in = "\x28\x05";
  in += "\x4a\x03xyz";  // field 9, bytes
  Header h;
  ASSERT_FALSE(h.Parse(in));
  EXPECT_EQ(h.GetSeq(), 5u);
  std::string out;
  h.AppendTo(out);
  // Unknown fields are written back after the known ones, which is why the input places field 9
  // last.
  EXPECT_EQ(out, in);
}

TEST(Header, CloneSharesMetadata) {
  Header src;
  src.SetMeta("a", "1");
  // Setting metadata on the clone therefore changes the source as well; a holder that needs its
  // own metadata must not rely on Clone for it.
  Header c = src.Clone();
  c.SetMeta("b", "2");
  EXPECT_EQ(src.GetMeta("b"), "2");
  EXPECT_TRUE(src.MetaIsExist("b"));
  EXPECT_FALSE(src.MetaIsExist("zz"));
}

TEST(Context, SetMeta) {
  CallContext bare;
  // Without a map SetMeta creates one for the returned context and leaves its input alone; with a
  // map it writes into that one.
  CallContext d = SetMeta(bare, "k", "v");
  EXPECT_FALSE(bare.meta);  // a new context carries the new map
  ASSERT_TRUE(d.meta);
  CallContext same = SetMeta(d, "k2", "v2");
  EXPECT_EQ(same.meta, d.meta);  // same map, seen by every holder
  EXPECT_EQ(d.meta->at("k2"), "v2");
}

TEST(Registries, DuplicateNamesKeepTheFirst) {
  // Has to run first: the calls below are refused only because the built-in names are already
  // taken.
  RegisterBuiltins();
  auto first = GetCodec("proto");
  EXPECT_EQ(RegisterCodec("proto", std::make_shared<ProtoCodec>()).Text(), "codec proto already exist");
  // Compares the pointers, so it shows the refused codec did not replace the registered one.
  EXPECT_EQ(GetCodec("proto"), first);
  EXPECT_EQ(RegisterProtocol("tcp", std::make_shared<TcpProtocol>()).Text(), "protocol tcp already exist");
  EXPECT_EQ(RegisterTransporter("socket", NewSocketTransporter, NewSocketServerTransporter).Text(),
            "transporter socket already exist");
  Options o = NewOptions();
  EXPECT_EQ(o.GetProtocolName(), "tcp");
  EXPECT_EQ(o.GetCodecName(), "proto");
  EXPECT_EQ(o.GetTransporterName(), "socket");
  EXPECT_EQ(o.GetHeartbeatInterval(), 60);
  EXPECT_EQ(o.GetMaxConcurrentRequests(), 1024);
}

TEST(ProtoCodec, ZeroMessageAndSkippedFields) {
  ProtoCodec c;
  pb::ArgReport zero;
  std::string out;
  ASSERT_FALSE(c.Encode(&zero, out));
  EXPECT_TRUE(out.empty());
  pb::ArgReport back;
  // Filled beforehand so that decoding zero bytes must visibly clear it.
  back.set_openid("x");
  ASSERT_FALSE(c.Decode(out, &back));  // reset first
  EXPECT_EQ(back.openid(), "");

  // Field 3 is not used by ArgReport; a peer that sends it does not break decoding.
  std::string with3 = "\x0a\x01o\x1a\x02zz";
  ASSERT_FALSE(c.Decode(with3, &back));
  EXPECT_EQ(back.openid(), "o");
  // 0xff announces a further varint byte that never comes, so the input is truncated and must give
  // an error, as must encoding a null message.
  EXPECT_TRUE(c.Decode("\xff", &back));
  EXPECT_TRUE(c.Encode(nullptr, out));
}

}  // namespace
}  // namespace norvane
