// The share and report body decoder against protobuf's JSON parser, which it must match:
// the same bodies accepted, the same refused, the same message decoded.
#include <gtest/gtest.h>

#include "http/bodies.h"
#include "proto/api.pb.h"

namespace {

TEST(Bodies, DecoderAgreesWithProtobufJson) {
  const char* bodies[] = {
      // the common shapes
      R"({"app_type":"minigame","func":"grp","platform":1})",
      R"({"app_type":"app","func":"adv","type":"ad","result":1,"app_id":"9901","channel_id":"9902"})",
      R"({"appType":"app","channelId":"7","replaceCoin":1})",           // JSON names
      R"({"func":"grp","unknown":{"deep":[1,2,3]},"more":null})",         // unknown keys ignored
      R"({"func":null,"platform":null})",                                 // null is the default
      R"({})",
      R"({"platform":2147483647,"region":-2147483648})",
      R"({"openid":"中文","custom":"{\"a\":1}"})",
      R"({"func":"a","func":"b"})",                                       // a key twice
      R"({"userid":5,"":[]})",                                            // a nameless key (found by the fuzzer)
      // shapes left to protobuf's parser
      R"({"platform":"7"})",                                              // a number as a string
      R"({"platform":1.0})",
      R"({"platform":1e2})",
      R"({"platform":1.5})",
      R"({"platform":2147483648})",                                       // out of range
      R"({"platform":-2147483649})",
      R"({"platform":18446744073709551615})",
      R"({"platform":true})",
      R"({"func":5})",                                                    // a number for a string
      R"({"func":true})",
      R"({"func":["a"]})",
      R"({"func":{"a":1}})",
      R"({"platform":"x"})",
      // not an object, not JSON
      R"([1,2])", R"("str")", "", "{", R"({"func":"a",})", "null", "{\"func\":\"\xff\"}",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    pb::ArgShare fast, slow;
    fast.set_func("left over from an earlier request");
    auto a = share::http::DecodeMessage(body, &fast);
    auto b = share::http::DecodeMessageWithProtobuf(body, &slow);
    ASSERT_EQ(!a, !b) << (a ? a.Text() : b.Text());
    if (!a) EXPECT_EQ(fast.SerializeAsString(), slow.SerializeAsString()) << fast.ShortDebugString() << " vs " << slow.ShortDebugString();
    pb::ArgReport fastR, slowR;
    a = share::http::DecodeMessage(body, &fastR);
    b = share::http::DecodeMessageWithProtobuf(body, &slowR);
    ASSERT_EQ(!a, !b);
    if (!a) EXPECT_EQ(fastR.SerializeAsString(), slowR.SerializeAsString());
  }
}

}  // namespace
