#pragma once
// The request bodies of the "/share/v2" routes and their decoders, apart from the handlers so
// that the fuzz target decodes exactly what the server decodes.
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/errs.h"
#include "ops/requests.h"
#include "record/fields.h"

namespace share::http {

// The body of the fission route, decoded straight into the operation's request: its text
// fields land in the request itself; its numbers, JSON numbers in the body, are kept beside it
// and written into the request as the decimal text the operation takes (what the RPC door's
// message carries). A number the body leaves out is 0, so "0" in the request.
struct FissionBody : ops::FissionRequest {
  int64_t Userprop = 0;
  int64_t Userid = 0;
  int64_t Fromuserid = 0;
  int64_t Gcount = 0;
  int64_t Vvalue = 0;
  int64_t Fromuserprop = 0;
  int64_t Fromgcount = 0;
  int64_t Fromvvalue = 0;
  int64_t Region = 0;
  int64_t Gameid = 0;
  int64_t Roomid = 0;
  int64_t Fromsharetime = 0;
  int64_t Materialid = 0;
  int64_t ReplaceCoin = 0;  // 1: the client says "coin" for the service's "money"
};

constexpr auto RecordFields(const FissionBody*) {
  using record::F;
  using O = record::Omit;
  using R = FissionBody;
  return record::Table(
      "ReqFission", F("appid", &R::appid), F("channelid", &R::channelid), F("product_id", &R::product_id),
      F("userprop", &R::Userprop, O::Empty), F("source", &R::source, O::Empty), F("userid", &R::Userid, O::Empty),
      F("fromuserid", &R::Fromuserid, O::Empty), F("gcount", &R::Gcount, O::Empty), F("vvalue", &R::Vvalue, O::Empty),
      F("fromopenid", &R::fromopenid, O::Empty), F("fromuserprop", &R::Fromuserprop, O::Empty),
      F("fromusersource", &R::fromusersource, O::Empty), F("fromgcount", &R::Fromgcount, O::Empty),
      F("fromvvalue", &R::Fromvvalue, O::Empty), F("fromappid", &R::fromappid, O::Empty),
      F("fromchannelid", &R::fromchannelid, O::Empty), F("region", &R::Region, O::Empty),
      F("gameid", &R::Gameid, O::Empty), F("roomid", &R::Roomid, O::Empty),
      F("fromsharetime", &R::Fromsharetime, O::Empty), F("func", &R::func, O::Empty),
      F("devicecode", &R::devicecode, O::Empty), F("material", &R::material, O::Empty),
      F("materialid", &R::Materialid, O::Empty), F("apptype", &R::apptype, O::Empty), F("wxopenid", &R::wxopenid),
      F("unionid", &R::unionid), F("fromunionid", &R::fromunionid), F("uselimit", &R::uselimit),
      F("method", &R::method), F("platformid", &R::platformid), F("replace_coin", &R::ReplaceCoin));
}

// Decodes the fission body over `out` (a fresh one: absent keys keep what it holds) and writes
// its numbers into the request. The error is the decoder's text.
errs::Error DecodeFission(std::string_view body, FissionBody* out);

// The share and report bodies: the messages' JSON forms under their field names, keys the
// message does not have ignored.
// The message is replaced by what the body holds.
errs::Error DecodeMessage(const std::string& body, google::protobuf::Message* m);
// The same through protobuf's JSON parser alone: what DecodeMessage must agree with.
errs::Error DecodeMessageWithProtobuf(const std::string& body, google::protobuf::Message* m);

}  // namespace share::http
