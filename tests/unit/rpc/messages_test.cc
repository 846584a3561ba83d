// The operations' records against the RPC messages they come from and go to. Every field crosses
// the conversion both ways, and the operations' log lines show a record exactly as they showed
// the message before the operations had records of their own: protobuf's JSON printer (and its
// one-line text form for a refused share request) is the oracle, for every field and for any
// text a caller may send.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/json.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>

#include "message_json.h"
#include "ops/describe.h"
#include "rpc/messages.h"

namespace share {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using share::testing::MessageJSON;

// Every scalar field set to a value of its own: strings their name and number, numbers their
// number, every other one negative.
void FillEvery(Message* m) {
  const auto* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int32_t n = (i % 2 ? -1 : 1) * (f->number() + 100);
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: r->SetString(m, f, f->name() + "-" + std::to_string(f->number())); break;
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(m, f, n); break;
      default: ADD_FAILURE() << "no value for " << f->full_name();
    }
  }
}

// The fields of a message at their zero value.
std::vector<std::string> Unset(const Message& m) {
  std::vector<std::string> out;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated() ? r->FieldSize(m, f) == 0 : !r->HasField(m, f)) out.push_back(f->name());
  }
  return out;
}

// The operation's request made of the message.
template <class Request, class M>
Request Of(const M& m) {
  Request r;
  rpc::FromProto(m, &r);
  return r;
}
const auto Limit = Of<ops::LimitRequest, pb::ArgLimit>;
const auto Share = Of<ops::ShareRequest, pb::ArgShare>;
const auto Report = Of<ops::ReportRequest, pb::ArgReport>;
const auto Fission = Of<ops::FissionRequest, pb::ArgFission>;

TEST(Messages, EveryRequestFieldCrossesAndLogsAsTheMessageDid) {
  pb::ArgLimit limit;
  FillEvery(&limit);
  EXPECT_EQ(ops::LogJSON(Limit(limit)), MessageJSON(limit));
  pb::ArgShare share;
  FillEvery(&share);
  EXPECT_EQ(ops::LogJSON(Share(share)), MessageJSON(share));
  EXPECT_EQ(ops::LogText(Share(share)), share.ShortDebugString());
  pb::ArgReport report;
  FillEvery(&report);
  EXPECT_EQ(ops::LogJSON(Report(report)), MessageJSON(report));
  pb::ArgFission fission;
  FillEvery(&fission);
  EXPECT_EQ(ops::LogJSON(Fission(fission)), MessageJSON(fission));

  // Nothing set: "{}" and no text.
  EXPECT_EQ(ops::LogJSON(Share(pb::ArgShare())), "{}");
  EXPECT_EQ(ops::LogText(Share(pb::ArgShare())), "");
}

TEST(Messages, EveryReplyFieldCrossesAndLogsAsTheMessageDid) {
  ops::LimitReply limit{.shared = 1, .shared_award = -2, .ad = 3, .ad_award = 4, .ad_show_limit = 5,
                        .share_show_limit = 6, .fission_user_share_count = 7, .times = 8,
                        .fsc = {{"grp", {3, 5, 0}}}};
  pb::LimitInfo limitMsg;
  rpc::ToProto(limit, &limitMsg);
  EXPECT_EQ(Unset(limitMsg), std::vector<std::string>{});
  EXPECT_EQ(ops::LogJSON(limit), MessageJSON(limitMsg));

  ops::ReportReply report{.shared = 1, .shared_award = 2, .ad = 3, .ad_award = 4, .ad_show_limit = 5,
                          .share_show_limit = 6, .fission_user_share_count = 7, .times = 8, .status = 3000003,
                          .msg = "换个群试试", .prop = {{"15", 3000}}};
  pb::ReplyReport reportMsg;
  rpc::ToProto(report, &reportMsg);
  EXPECT_EQ(Unset(reportMsg), std::vector<std::string>{});
  EXPECT_EQ(ops::LogJSON(report), MessageJSON(reportMsg));

  ops::FissionReply fission{.status = 7, .msg = "ok"};
  pb::ResponseCommonStatus fissionMsg;
  rpc::ToProto(fission, &fissionMsg);
  EXPECT_EQ(Unset(fissionMsg), std::vector<std::string>{});
  EXPECT_EQ(ops::LogJSON(fission), MessageJSON(fissionMsg));
  EXPECT_EQ(ops::LogJSON(ops::FissionReply{}), "{}");

  // The share reply logs under its record's keys, every field written.
  ops::ShareReply share{.type = "share", .func = "grp", .material = "image", .material_id = 12, .wx_id = "wx1",
                        .is_system_share = 1, .domain = "d.test", .title = "t", .url = "https://d.test/?a=1&b=2",
                        .image = "i.png", .text = "来玩", .share_limit = 1, .share_a_limit = 2, .ad_limit = 3,
                        .ad_a_limit = 4, .use_limit = 5, .ad_show_all = 6, .share_show_all = 7,
                        .fission_user_share_count = 8, .uuid = "u", .method = 2, .transmitargs = "",
                        .needreport = 1, .syncreport = 1};
  pb::ShareData shareMsg;
  rpc::ToProto(share, &shareMsg);
  EXPECT_EQ(Unset(shareMsg), std::vector<std::string>{"transmitargs"});
  EXPECT_EQ(shareMsg.material_id(), 12);
  EXPECT_EQ(shareMsg.text(), "来玩");
  EXPECT_EQ(ops::LogJSON(share),
            R"({"type":"share","func":"grp","material":"image","materialid":12,"wxid":"wx1","is_system_share":1,)"
            R"("domain":"d.test","title":"t","url":"https://d.test/?a=1&b=2","image":"i.png","desc":"来玩",)"
            R"("share_limit":1,"share_a_limit":2,"ad_limit":3,"ad_a_limit":4,"use_limit":5,"ad_show_all":6,)"
            R"("share_show_all":7,"fusc":8,"uuid":"u","method":2,"transmitargs":"","needreport":1,"syncreport":1})");
  EXPECT_TRUE(ops::LogJSON(ops::ShareReply{}).starts_with(R"({"type":"","func":"","material":"","materialid":0,)"));
}

// Map keys come sorted, where protobuf's printer takes its map's own (random) order: compared as
// JSON values, and byte for byte with one key.
TEST(Messages, MapsLogTheSameEntries) {
  ops::LimitReply limit{.fsc = {{"grp", {3, 5, 2}}, {"a<b", {}}, {"coin", {0}}, {"中文", {-1, 0, 1}}}};
  pb::LimitInfo limitMsg;
  rpc::ToProto(limit, &limitMsg);
  EXPECT_EQ(boost::json::parse(ops::LogJSON(limit)), boost::json::parse(MessageJSON(limitMsg)));
  ops::ReportReply report{.prop = {{"15", 3000}, {"7", 0}, {"-", -9223372036854775807 - 1}}};
  pb::ReplyReport reportMsg;
  rpc::ToProto(report, &reportMsg);
  EXPECT_EQ(boost::json::parse(ops::LogJSON(report)), boost::json::parse(MessageJSON(reportMsg)));
  for (const auto& [k, v] : report.prop) {
    ops::ReportReply one{.prop = {{k, v}}};
    pb::ReplyReport oneMsg;
    rpc::ToProto(one, &oneMsg);
    EXPECT_EQ(ops::LogJSON(one), MessageJSON(oneMsg));
  }
  ops::LimitReply empty{.fsc = {{"x", {}}}};
  pb::LimitInfo emptyMsg;
  rpc::ToProto(empty, &emptyMsg);
  EXPECT_EQ(ops::LogJSON(empty), MessageJSON(emptyMsg));
}

// Any text a caller sends (every code point, and bytes that are not UTF-8, which can arrive in
// HTTP headers and query values) logs as protobuf wrote it.
TEST(Messages, AnyTextLogsAsTheMessageDid) {
  google::protobuf::LogSilencer quiet;  // protobuf complains of every string that is not UTF-8
  auto same = [](const std::string& text) {
    pb::ArgShare m;
    m.set_func(text);
    m.set_openid("o");
    const ops::ShareRequest r = Share(m);
    return ops::LogJSON(r) == MessageJSON(m) && ops::LogText(r) == m.ShortDebugString();
  };
  auto utf8 = [](uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xc0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xe0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
  };
  // Every code point, 256 to a string.
  for (uint32_t from = 0; from < 0x110000; from += 256) {
    std::string text;
    for (uint32_t cp = from; cp < from + 256; ++cp) {
      if (cp < 0xd800 || cp > 0xdfff) text += utf8(cp);
    }
    ASSERT_TRUE(same(text)) << "code points from U+" << std::hex << from;
  }
  // Byte strings that are mostly not UTF-8: stray and cut-short sequences, overlong forms,
  // surrogates, values past U+10FFFF.
  const std::string fixed[] = {"\xff",         "a\xc3",           "\xc3" "a",     "\xed\xa0\x80",  "\xc0\x80",
                               "\xe0\x80\x80", "\xf4\x90\x80\x80", "\xc1\x81",     "\xf8\x88\x80\x80\x80", "\x80",
                               "\xe2\x82",     "\xf0\x9f\x98",     "<&>'\"\\/"};
  for (const std::string& text : fixed) EXPECT_TRUE(same(text)) << ::testing::PrintToString(text);
  std::mt19937 rng(20240305);
  const unsigned char alphabet[] = {'a', '"', '\\', '<', '\'', 0x01, 0x7f, 0x80, 0x9f, 0xbf, 0xc0, 0xc2,
                                    0xc3, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf7, 0xf8, 0xff};
  for (int i = 0; i < 5000; ++i) {
    std::string text(rng() % 9, ' ');
    for (char& ch : text) ch = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    ASSERT_TRUE(same(text)) << ::testing::PrintToString(text);
  }
}

// The share reply's record writes its text as its JSON encoder did: quote, backslash and
// controls escaped, every other byte as it is.
TEST(Messages, ShareReplyTextLogsAsItsRecordWrote) {
  for (int c = 0; c < 256; ++c) {
    const std::string text = std::string("x") + static_cast<char>(c) + "\xe4\xb8\xad";
    ops::ShareReply r;
    r.transmitargs = text;
    const std::string logged = ops::LogJSON(r);
    const std::string want = "\"transmitargs\":" + boost::json::serialize(boost::json::string(text)) + ",";
    EXPECT_NE(logged.find(want), std::string::npos) << c << ": " << logged;
  }
}

}  // namespace
}  // namespace share
