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

namespace {

// The fission body goes straight into the operation's request: text as sent, the body's numbers
// as decimal text ("0" for one left out, as a client leaves out a zero), and the refusals of
// the record decoder with its texts.
TEST(Bodies, FissionBodyIsTheOperationsRequest) {
  share::http::FissionBody full;
  ASSERT_FALSE(share::http::DecodeFission(
      R"({"appid":"7601","channelid":"7602","product_id":3,"userprop":2,"source":"buy-x","userid":760001,
          "fromuserid":760002,"gcount":4,"vvalue":5,"fromopenid":"fo","fromuserprop":6,"fromusersource":"fs",
          "fromgcount":7,"fromvvalue":8,"fromappid":"7604","fromchannelid":"7605","region":440305,"gameid":9,
          "roomid":10,"fromsharetime":1700000000,"func":"coin-grp","devicecode":"dc","material":"friend",
          "materialid":12,"apptype":"app","wxopenid":"wo","unionid":"u","fromunionid":"fu","uselimit":-1,
          "method":2,"platformid":1,"replace_coin":1,"openid":"not read","action":"not read"})",
      &full));
  const share::ops::FissionRequest& r = full;
  EXPECT_EQ(r.appid, "7601");
  EXPECT_EQ(r.channelid, "7602");
  EXPECT_EQ(r.product_id, 3);
  EXPECT_EQ(r.userprop, "2");
  EXPECT_EQ(r.source, "buy-x");
  EXPECT_EQ(r.userid, "760001");
  EXPECT_EQ(r.fromuserid, "760002");
  EXPECT_EQ(r.gcount, "4");
  EXPECT_EQ(r.vvalue, "5");
  EXPECT_EQ(r.fromopenid, "fo");
  EXPECT_EQ(r.fromuserprop, "6");
  EXPECT_EQ(r.fromusersource, "fs");
  EXPECT_EQ(r.fromgcount, "7");
  EXPECT_EQ(r.fromvvalue, "8");
  EXPECT_EQ(r.fromappid, "7604");
  EXPECT_EQ(r.fromchannelid, "7605");
  EXPECT_EQ(r.region, "440305");
  EXPECT_EQ(r.gameid, "9");
  EXPECT_EQ(r.roomid, "10");
  EXPECT_EQ(r.fromsharetime, "1700000000");
  EXPECT_EQ(r.func, "coin-grp");  // respelled by the handler, not here
  EXPECT_EQ(r.devicecode, "dc");
  EXPECT_EQ(r.material, "friend");
  EXPECT_EQ(r.materialid, "12");
  EXPECT_EQ(r.apptype, "app");
  EXPECT_EQ(r.wxopenid, "wo");
  EXPECT_EQ(r.unionid, "u");
  EXPECT_EQ(r.fromunionid, "fu");
  EXPECT_EQ(r.uselimit, -1);
  EXPECT_EQ(r.method, 2);
  EXPECT_EQ(r.platformid, 1);
  EXPECT_EQ(full.ReplaceCoin, 1);
  // The headers' fields and those the route does not take stay empty.
  EXPECT_EQ(r.openid, "");
  EXPECT_EQ(r.action, "");

  share::http::FissionBody empty;
  ASSERT_FALSE(share::http::DecodeFission("{}", &empty));
  for (const std::string* n : {&empty.userprop, &empty.userid, &empty.fromuserid, &empty.gcount, &empty.vvalue,
                               &empty.fromuserprop, &empty.fromgcount, &empty.fromvvalue, &empty.region,
                               &empty.gameid, &empty.roomid, &empty.fromsharetime, &empty.materialid}) {
    EXPECT_EQ(*n, "0");
  }
  EXPECT_EQ(empty.appid, "");

  share::http::FissionBody folded;  // keys match without regard to case
  ASSERT_FALSE(share::http::DecodeFission(R"({"UserID":5,"AppId":"9"})", &folded));
  EXPECT_EQ(folded.userid, "5");
  EXPECT_EQ(folded.appid, "9");

  const std::pair<const char*, const char*> refused[] = {
      {R"({"userid":"760001"})", "json: cannot unmarshal string into field ReqFission.userid of type int64"},
      {R"({"appid":7601})", "json: cannot unmarshal number 7601 into field ReqFission.appid of type string"},
      {R"({"uselimit":2147483648})",
       "json: cannot unmarshal number 2147483648 into field ReqFission.uselimit of type int32"},
      {R"({"userid":1.5})", "json: cannot unmarshal number 1.5 into field ReqFission.userid of type int64"},
  };
  for (const auto& [body, text] : refused) {
    share::http::FissionBody b;
    auto err = share::http::DecodeFission(body, &b);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err.Text(), text) << body;
  }
  for (const char* body : {"", "{", "[1]", "not json"}) {
    share::http::FissionBody b;
    EXPECT_TRUE(share::http::DecodeFission(body, &b)) << body;
  }
}

}  // namespace
