/*
 * Fixes the byte layout of prop operation requests and replies, the limits on what may be sent,
 * the mapping from reply codes to errors, and the reuse rules of the byte pools. A request is
 * appended to a buffer, inspected at fixed offsets and then parsed back; replies go through the
 * matching pair, or are assembled by hand where the body has to be short or odd. Error tests false
 * on success, so ASSERT_FALSE around a call means it worked.
 */
#include "prop/opdata.h"

#include <gtest/gtest.h>

#include <cstring>

#include "prop/pool.h"

namespace prop {
namespace {

// The copy avoids an unaligned read, since entries start at odd offsets such as 365. The caller
// must make sure that four bytes are there.
uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
int64_t I64(const Bytes& b, size_t at) {
  int64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
bool AllZero(const Bytes& b, size_t at, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (b[at + i] != 0) return false;
  return true;
}

TEST(PropOpDataRequest, LayoutAndOrderSmallestAmountFirst) {
  OpDataRequest req;
  req.UserID = 12345;
  req.OpType = "share";
  req.Ext = {"tag", "share", "share3"};
  req.RequestID = NewRequestID();
  req.Options = 0xFF;  // only bit 0 travels
  req.Data = {{15, 500}, {14, -20}};
  Bytes b;
  ASSERT_FALSE(AppendOpDataRequest(req, b));
  // The fixed part takes 365 bytes and an entry 12, a 4-byte id and an 8-byte amount: 365 + 2 * 12
  // = 389.
  ASSERT_EQ(b.size(), 389u);
  EXPECT_EQ(U32(b, 0), 12345u);
  EXPECT_EQ(U32(b, 4), 2u);
  // The text slots are 64 bytes wide, with three extras at 8, 72 and 136 and the op type at 200.
  // Reading one as a C string relies on the zero padding after the text.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[8])), "tag");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[72])), "share");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[136])), "share3");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[200])), "share");
  EXPECT_TRUE(AllZero(b, 264, 64));  // no session
  // The id fills its 32 bytes with no terminator, so the length has to be given.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[328]), 32), req.RequestID);
  EXPECT_TRUE(AllZero(b, 360, 4));
  EXPECT_EQ(b[364], 1);
  EXPECT_EQ(U32(b, 365), 14u);
  EXPECT_EQ(I64(b, 369), -20);
  EXPECT_EQ(U32(b, 377), 15u);
  EXPECT_EQ(I64(b, 381), 500);

  ParsedOpDataRequest parsed;
  ASSERT_FALSE(ParseOpDataRequest(b, parsed));
  EXPECT_EQ(parsed.UserID, 12345u);
  EXPECT_EQ(parsed.Ext, (std::vector<std::string>{"tag", "share", "share3"}));
  EXPECT_EQ(parsed.RequestID, req.RequestID);
  EXPECT_EQ(parsed.Entries, (std::vector<std::pair<int32_t, int64_t>>{{14, -20}, {15, 500}}));
}

TEST(PropOpDataRequest, ExtraStringsThatDoNotFitTravelAsEmptySlots) {
  OpDataRequest req;
  // 63 characters still leave room for a terminating zero in the slot. A 64-character string is
  // replaced by an empty slot and not cut, and the fourth string has no slot at all.
  req.Ext = {std::string(63, 'a'), std::string(64, 'b'), "c", "dropped"};
  req.OpType = std::string(80, 'o');  // cut to its slot
  Bytes b;
  ASSERT_FALSE(AppendOpDataRequest(req, b));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[8]), 63), std::string(63, 'a'));
  EXPECT_EQ(b[8 + 63], 0);
  EXPECT_TRUE(AllZero(b, 72, 64));
  EXPECT_EQ(b[136], 'c');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[200]), 64), std::string(64, 'o'));
  EXPECT_TRUE(AllZero(b, 264, 64));  // the cut op type does not spill into the session
  // Without entries just the fixed part is written.
  EXPECT_EQ(b.size(), 365u);
}

TEST(PropOpDataRequest, MoreThanTenEntriesIsRefused) {
  OpDataRequest req;
  for (int i = 1; i <= 11; ++i) req.Data[i] = i;
  Bytes b;
  Error err = AppendOpDataRequest(req, b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "too many props in one operation: 11 entries, at most 10");
  // The count is refused before anything is appended, so the caller's buffer holds no partial
  // request.
  EXPECT_TRUE(b.empty());
  req.Data.erase(11);
  EXPECT_FALSE(AppendOpDataRequest(req, b));
}

TEST(PropOpDataRequest, RequestIdsAreFreshLowercaseHex) {
  std::string a = NewRequestID(), b = NewRequestID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
  EXPECT_EQ(a[12], '4');  // version 4
}

TEST(PropOpDataReply, ParsesWhatTheServerWritesAndSkipsPropZero) {
  OpDataReply in;
  in.RequestID = std::string(32, 'f');
  in.Code = 0;
  in.Entries = {{15, 900}, {0, 5}, {409, -2}};
  Bytes b;
  AppendOpDataReply(in, b);
  OpDataReply out;
  ASSERT_FALSE(ParseOpDataReply(b, out));
  EXPECT_EQ(out.RequestID, in.RequestID);
  // Count is the number announced on the wire and still includes the entry for prop 0, which
  // Entries leaves out.
  EXPECT_EQ(out.Count, 3u);
  EXPECT_EQ(out.Entries, (std::vector<std::pair<int32_t, int64_t>>{{15, 900}, {409, -2}}));
}

TEST(PropOpDataReply, ShortAndOddBodies) {
  struct Case {
    const char* name;
    size_t size;
    uint32_t count;
    bool ok;
    int8_t code;
    size_t entries;
  };
  // The code sits at offset 44, entries start at 45 and take 20 bytes. In the last case 72 - 45 =
  // 27 bytes follow the fixed part, room for one entry with 7 left over, so the announced count
  // must not be trusted beyond the bytes present.
  const Case cases[] = {
      {"45 bytes, count 0, code 7", 45, 0, true, 7, 0},
      {"code byte missing reads 0", 44, 0, true, 0, 0},
      {"request id field exactly present", 40, 0, true, 0, 0},
      {"request id field short", 39, 0, false, 0, 0},
      {"nothing at all", 0, 0, false, 0, 0},
      {"count far beyond the body", 45 + 20 + 7, 0xFFFFFFFF, true, 7, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b(c.size, 0);
    if (c.size >= 8) std::memcpy(&b[4], &c.count, 4);
    if (c.size >= 40) std::memset(&b[8], 'a', 32);
    if (c.size >= 45) b[44] = static_cast<uint8_t>(c.code);
    if (c.size >= 49 + 16) {
      // The id must not be zero here, because an entry for prop 0 is skipped and the expected
      // count of 1 would fail.
      int32_t id = 15;
      std::memcpy(&b[45], &id, 4);
    }
    OpDataReply out;
    Error err = ParseOpDataReply(b, out);
    EXPECT_EQ(!err, c.ok) << err.Text();
    if (!c.ok) continue;
    EXPECT_EQ(out.Code, c.code);
    EXPECT_EQ(out.Entries.size(), c.entries);
  }
}

TEST(PropOpDataReply, CodeTexts) {
  // Codes 7, 9 and -1 have no text and give no error, just like 0, so a caller that must tell them
  // apart has to look at the code itself.
  const std::pair<int8_t, const char*> cases[] = {
      {0, nullptr}, {1, "need try again"}, {2, "user not logined"}, {3, "invalid session"},
      {4, "data overflow"}, {5, "user locked in room"}, {6, "invalid param"}, {7, nullptr},
      {8, "operated timeout"}, {9, nullptr}, {-1, nullptr}};
  for (auto [code, text] : cases) {
    Error err = CodeError(code);
    if (text) {
      EXPECT_EQ(err.Text(), text) << int(code);
    } else {
      EXPECT_FALSE(err) << int(code);
    }
  }
}

TEST(PropPools, SizeClassesAndLimits) {
  // Classes double in size, so 25 of them starting at 64 end at 2^30 bytes, and a 26th would be
  // 2^31.
  auto [bad, err] = MutliRatedBytePool::New(64, 26, 4);
  EXPECT_FALSE(bad);
  EXPECT_EQ(err.Text(), "when minSize is 64, count cannot be greater than 25");

  auto [pool, ok] = MutliRatedBytePool::New(50, 3, 2);  // rounded up to 64: 64, 128, 256
  ASSERT_TRUE(pool) << ok.Text();
  Bytes a = pool->Get(100);
  EXPECT_EQ(a.size(), 100u);
  EXPECT_GE(a.capacity(), 128u);
  // The address is taken before the buffer is moved into the pool. Sizes 100 and 70 both fall into
  // the 128 class, so the second Get must return the same storage.
  const uint8_t* data = a.data();
  pool->Put(std::move(a));
  Bytes again = pool->Get(70);
  EXPECT_EQ(again.data(), data);  // reused from its class
  Bytes big = pool->Get(1000);    // above the largest class: fresh, never pooled
  EXPECT_EQ(big.size(), 1000u);

  RatedBytePool slots(64, 1);
  Bytes s = slots.Get();
  // The slot is made dirty so that the comparison with zeros below shows clearing and not just a
  // fresh buffer.
  s[3] = 9;
  slots.Put(std::move(s));
  Bytes back = slots.Get();
  EXPECT_EQ(back, Bytes(64, 0));  // slots are zero padding: they come back cleared
}

}  // namespace
}  // namespace prop
