#pragma once
// The request bodies of the "/share/v2" routes and their decoders, apart from the handlers so
// that the fuzz target decodes exactly what the server decodes.
#include <cstdint>
#include <string>

#include <google/protobuf/message.h>

#include "base/errs.h"
#include "record/fields.h"

namespace share::http {

// The body of the fission route.
struct ReqFission {
  std::string Appid;
  std::string Channelid;
  int32_t ProductId = 0;
  int64_t Userprop = 0;
  std::string Source;
  int64_t Userid = 0;
  int64_t Fromuserid = 0;
  int64_t Gcount = 0;
  int64_t Vvalue = 0;
  std::string Fromopenid;
  int64_t Fromuserprop = 0;
  std::string Fromusersource;
  int64_t Fromgcount = 0;
  int64_t Fromvvalue = 0;
  std::string Fromappid;
  std::string Fromchannelid;
  int64_t Region = 0;
  int64_t Gameid = 0;
  int64_t Roomid = 0;
  int64_t Fromsharetime = 0;
  std::string Func;
  std::string Devicecode;
  std::string Material;
  int64_t Materialid = 0;
  std::string Apptype;
  std::string Wxopenid;
  std::string Unionid;
  std::string Fromunionid;
  int32_t Uselimit = 0;
  int32_t Method = 0;
  int32_t Platformid = 0;
  int64_t ReplaceCoin = 0;
};

constexpr auto RecordFields(const ReqFission*) {
  using record::F;
  using O = record::Omit;
  using R = ReqFission;
  return record::Table(
      "ReqFission", F("appid", &R::Appid), F("channelid", &R::Channelid), F("product_id", &R::ProductId),
      F("userprop", &R::Userprop, O::Empty), F("source", &R::Source, O::Empty), F("userid", &R::Userid, O::Empty),
      F("fromuserid", &R::Fromuserid, O::Empty), F("gcount", &R::Gcount, O::Empty), F("vvalue", &R::Vvalue, O::Empty),
      F("fromopenid", &R::Fromopenid, O::Empty), F("fromuserprop", &R::Fromuserprop, O::Empty),
      F("fromusersource", &R::Fromusersource, O::Empty), F("fromgcount", &R::Fromgcount, O::Empty),
      F("fromvvalue", &R::Fromvvalue, O::Empty), F("fromappid", &R::Fromappid, O::Empty),
      F("fromchannelid", &R::Fromchannelid, O::Empty), F("region", &R::Region, O::Empty),
      F("gameid", &R::Gameid, O::Empty), F("roomid", &R::Roomid, O::Empty),
      F("fromsharetime", &R::Fromsharetime, O::Empty), F("func", &R::Func, O::Empty),
      F("devicecode", &R::Devicecode, O::Empty), F("material", &R::Material, O::Empty),
      F("materialid", &R::Materialid, O::Empty), F("apptype", &R::Apptype, O::Empty), F("wxopenid", &R::Wxopenid),
      F("unionid", &R::Unionid), F("fromunionid", &R::Fromunionid), F("uselimit", &R::Uselimit),
      F("method", &R::Method), F("platformid", &R::Platformid), F("replace_coin", &R::ReplaceCoin));
}

// The share and report bodies: the messages' JSON forms under their field names, keys the
// message does not have ignored.
// The message is replaced by what the body holds.
errs::Error DecodeMessage(const std::string& body, google::protobuf::Message* m);
// The same through protobuf's JSON parser alone: what DecodeMessage must agree with.
errs::Error DecodeMessageWithProtobuf(const std::string& body, google::protobuf::Message* m);

}  // namespace share::http
