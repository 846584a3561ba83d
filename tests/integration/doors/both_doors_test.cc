// The same request gets the same answer on both front doors. Every case of the table is sent
// once over norvane and once as a signed HTTP request, each time for players of its own, to one
// share service that serves both doors over the same MariaDB, Redis and merchant service (mchsrv,
// found through nacos-lite), as the process hosts them. Each answer is mapped into one neutral
// form (status, message and every data field the two forms share, under one name per field) and
// the two must agree field by field. So must the statistics record each send leaves, and the
// operation's "[req]" and "[resp]" log lines show each send's request and reply as they always
// have: the RPC messages' protobuf JSON (the share reply under its record's keys), whichever door
// the request came through. Merchants "it-doors*" and app "7601" belong to this test.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json.hpp>
#include <google/protobuf/descriptor.h>

#include "../kafka/mock_cluster.h"
#include "../norvane/helpers.h"
#include "base/log.h"
#include "base/time.h"
#include "eventually.h"
#include "http/http.h"
#include "merchant/merchant.h"
#include "message_json.h"
#include "metrics/metrics.h"
#include "norvane/client.h"
#include "norvane/registry/nacos.h"
#include "ops/ops.h"
#include "players/players.h"
#include "rpc/rpc.h"
#include "shards/runtime.h"
#include "storage/db/db.h"
#include "storage/kafka/kafka.h"
#include "storage/redis/redis.h"
#include "test_env.h"
#include "test_pool.h"
#include "units.h"

namespace share {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using namespace std::chrono_literals;
using norvane::testing::Process;
using share::testing::MessageJSON;

constexpr const char* kMch = "it-doors";           // grants awards on accepted reports
constexpr const char* kPlainMch = "it-doors-p";    // the same configuration, no awards
constexpr const char* kBareMch = "it-doors-bare";  // known to the merchant service, nothing configured
constexpr const char* kApp = "7601";
constexpr const char* kChannel = "7602";
constexpr const char* kWx = "wx-doors-7601";
constexpr const char* kService = "share-doors-it";

std::string SecretOf(const std::string& mch) { return mch + "-secret"; }

std::string Tool(const std::string& name) { return share::testing::BinDir() + "/tools/" + name + "/" + name; }

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// ---- The neutral form ----

// One door's answer: "status", "msg" and "data.<field>", every value as text. A field one form
// lacks reads kAbsent.
using Neutral = std::map<std::string, std::string>;
const std::string kAbsent = "<absent>";

std::string ValueOf(const Neutral& n, const std::string& key) {
  auto it = n.find(key);
  return it == n.end() ? kAbsent : it->second;
}

enum class Op { GetLimit, ShareData, Report, Fission };

const char* NameOf(Op op) {
  switch (op) {
    case Op::GetLimit: return "GetLimit";
    case Op::ShareData: return "ShareData";
    case Op::Report: return "Report";
    case Op::Fission: return "Fission";
  }
  return "?";
}

enum class Kind { Int, Text };

// One data field under its name in the neutral form, in the RPC door's reply message and in the
// HTTP door's "data".
struct Field {
  const char* name;
  const char* proto;
  const char* json;
  Kind kind;
};

// What an operation's answer carries on each door.
struct Shape {
  std::vector<Field> fields;
  // The map field of the reply (keys and values compared one by one), as "data.<name>.<key>".
  const char* mapName = nullptr;
  const char* mapProto = nullptr;
  const char* mapJSON = nullptr;
  // Fields one form has and the other has not: never compared, each for the reason given where
  // it is listed.
  std::set<std::string> protoApart;
  std::set<std::string> jsonApart;
};

const Shape& ShapeOf(Op op) {
  static const Shape kLimit{
      .fields = {{"shared", "shared", "share_limit", Kind::Int},
                 {"shared_award", "shared_award", "share_a_limit", Kind::Int},
                 {"ad", "ad", "ad_limit", Kind::Int},
                 {"ad_award", "ad_award", "ad_a_limit", Kind::Int},
                 {"ad_show_limit", "ad_show_limit", "ad_show_all", Kind::Int},
                 {"share_show_limit", "share_show_limit", "share_show_all", Kind::Int},
                 {"fusc", "fission_user_share_count", "fusc", Kind::Int},
                 {"times", "times", "use_limit", Kind::Int}},
      .mapName = "fsc",
      .mapProto = "fsc",
      .mapJSON = "fs_limit",
      // The HTTP record is the one the report route fills too; its "awards" is the report's and
      // is always null here. The wire reply of GetLimit has no such field.
      .jsonApart = {"awards"},
  };
  static const Shape kShare{
      .fields = {{"type", "type", "type", Kind::Text},
                 {"func", "func", "func", Kind::Text},
                 {"material", "material", "material", Kind::Text},
                 {"material_id", "material_id", "materialid", Kind::Int},
                 {"wx_id", "wx_id", "wxid", Kind::Text},
                 {"is_system_share", "is_system_share", "is_system_share", Kind::Int},
                 {"domain", "domain", "domain", Kind::Text},
                 {"title", "title", "title", Kind::Text},
                 {"url", "url", "url", Kind::Text},
                 {"image", "image", "image", Kind::Text},
                 {"text", "text", "desc", Kind::Text},
                 {"share_limit", "share_limit", "share_limit", Kind::Int},
                 {"share_a_limit", "share_a_limit", "share_a_limit", Kind::Int},
                 {"ad_limit", "ad_limit", "ad_limit", Kind::Int},
                 {"ad_a_limit", "ad_a_limit", "ad_a_limit", Kind::Int},
                 {"use_limit", "use_limit", "use_limit", Kind::Int},
                 {"ad_show_all", "ad_show_all", "ad_show_all", Kind::Int},
                 {"share_show_all", "share_show_all", "share_show_all", Kind::Int},
                 {"fusc", "fission_user_share_count", "fusc", Kind::Int},
                 {"uuid", "uuid", "uuid", Kind::Text},
                 {"method", "method", "method", Kind::Int},
                 {"transmitargs", "transmitargs", "transmitargs", Kind::Text},
                 {"needreport", "needreport", "needreport", Kind::Int},
                 {"syncreport", "syncreport", "syncreport", Kind::Int}},
  };
  static const Shape kReport{
      .fields = {{"shared", "shared", "share_limit", Kind::Int},
                 {"shared_award", "shared_award", "share_a_limit", Kind::Int},
                 {"ad", "ad", "ad_limit", Kind::Int},
                 {"ad_award", "ad_award", "ad_a_limit", Kind::Int},
                 {"fusc", "fission_user_share_count", "fusc", Kind::Int},
                 {"times", "times", "use_limit", Kind::Int}},
      .mapName = "prop",
      .mapProto = "prop",
      .mapJSON = "awards",
      // The report route's envelope leaves its show limits at 0 by its definition: only the wire
      // reply carries the merchant's show limits after a report.
      .protoApart = {"status", "msg", "ad_show_limit", "share_show_limit"},
      .jsonApart = {"ad_show_all", "share_show_all"},
  };
  static const Shape kFission{.protoApart = {"status", "msg"}};
  switch (op) {
    case Op::GetLimit: return kLimit;
    case Op::ShareData: return kShare;
    case Op::Report: return kReport;
    case Op::Fission: break;
  }
  return kFission;
}

std::string FromProto(const Message& m, const std::string& name, Kind kind) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  if (!f) {
    ADD_FAILURE() << m.GetTypeName() << " has no field " << name;
    return "<no field " + name + ">";
  }
  const auto* r = m.GetReflection();
  if (kind == Kind::Int && f->cpp_type() == FieldDescriptor::CPPTYPE_INT32) return std::to_string(r->GetInt32(m, f));
  if (kind == Kind::Int && f->cpp_type() == FieldDescriptor::CPPTYPE_INT64) return std::to_string(r->GetInt64(m, f));
  if (kind == Kind::Text && f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) return r->GetString(m, f);
  ADD_FAILURE() << m.GetTypeName() << "." << name << " is not of the kind it is mapped as";
  return "<wrong kind>";
}

std::string FromJSON(const json::object& o, const std::string& key, Kind kind) {
  auto it = o.find(key);
  if (it == o.end()) return kAbsent;
  const json::value& v = it->value();
  if (kind == Kind::Int) {
    if (v.is_int64()) return std::to_string(v.get_int64());
    if (v.is_uint64()) return std::to_string(v.get_uint64());
    return "<not an integer: " + json::serialize(v) + ">";
  }
  if (v.is_string()) return std::string(v.get_string());
  return "<not a string: " + json::serialize(v) + ">";
}

// The wire reply's data fields, and a failure for any field of the message compared nowhere.
void DataFromProto(Op op, const Message& m, Neutral& n) {
  const Shape& s = ShapeOf(op);
  std::set<std::string> mapped(s.protoApart);
  for (const Field& f : s.fields) {
    n[std::string("data.") + f.name] = FromProto(m, f.proto, f.kind);
    mapped.insert(f.proto);
  }
  if (s.mapProto) {
    mapped.insert(s.mapProto);
    const std::string prefix = std::string("data.") + s.mapName + ".";
    if (const auto* li = dynamic_cast<const pb::LimitInfo*>(&m)) {
      for (const auto& [tag, items] : li->fsc()) {
        std::string list = "[";
        for (int i = 0; i < items.item_size(); ++i) list += (i ? "," : "") + std::to_string(items.item(i));
        n[prefix + tag] = list + "]";
      }
    } else if (const auto* rr = dynamic_cast<const pb::ReplyReport*>(&m)) {
      for (const auto& [prop, amount] : rr->prop()) n[prefix + prop] = std::to_string(amount);
    } else {
      ADD_FAILURE() << "no map reader for " << m.GetTypeName();
    }
  }
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    EXPECT_TRUE(mapped.contains(d->field(i)->name()))
        << NameOf(op) << ": field " << d->field(i)->name() << " of " << m.GetTypeName() << " is compared nowhere";
  }
}

// The HTTP "data", and a failure for any key of it compared nowhere.
void DataFromJSON(Op op, const json::object& data, Neutral& n) {
  const Shape& s = ShapeOf(op);
  std::set<std::string> mapped(s.jsonApart);
  for (const Field& f : s.fields) {
    n[std::string("data.") + f.name] = FromJSON(data, f.json, f.kind);
    mapped.insert(f.json);
  }
  if (s.mapJSON) {
    mapped.insert(s.mapJSON);
    const std::string prefix = std::string("data.") + s.mapName + ".";
    auto it = data.find(s.mapJSON);
    if (op == Op::GetLimit) {
      // "fs_limit" is left out when empty; each point's value is {"item": [daily, VIP daily, used]}.
      if (it != data.end() && !it->value().is_object()) {
        n[prefix] = "<not an object: " + json::serialize(it->value()) + ">";
      } else if (it != data.end()) {
        for (const auto& [tag, v] : it->value().get_object()) {
          const json::value* items = v.is_object() ? v.get_object().if_contains("item") : nullptr;
          n[prefix + std::string(tag)] =
              items && items->is_array() ? json::serialize(*items) : "<malformed: " + json::serialize(v) + ">";
        }
      }
    } else {
      // "awards" is always there: null when nothing was granted.
      if (it == data.end()) {
        n[prefix] = "<no \"awards\" key>";
      } else if (it->value().is_object()) {
        const json::object& awards = it->value().get_object();
        for (const auto& [prop, v] : awards) n[prefix + std::string(prop)] = FromJSON(awards, prop, Kind::Int);
      } else if (!it->value().is_null()) {
        n[prefix] = "<neither null nor an object: " + json::serialize(it->value()) + ">";
      }
    }
  }
  for (const auto& [k, v] : data) {
    EXPECT_TRUE(mapped.contains(std::string(k))) << NameOf(op) << ": HTTP data key \"" << k << "\" is compared nowhere";
  }
}

// The code of an error the RPC door answered. That door sends an operation's error as status 2
// with the error's text alone, no code: a client reads the code off the error table by the
// message the text ends with (a wrapped error's text ends with its root cause: "context:
// cause"), and 100000 for a text of no table value, as the HTTP door reports such an error.
int32_t CodeOfText(const std::string& text) {
  static const errs::Error* const kTable[] = {
      &errs::ErrAuthorized, &errs::ErrUserNotMch,   &errs::Unknown,         &errs::System,
      &errs::Server,        &errs::Media,           &errs::ParamInvalid,    &errs::Busy,
      &errs::TimeOut,       &errs::MissParam,       &errs::BadMsg,          &errs::RemoteSvr,
      &errs::RPC,           &errs::FileExists,      &errs::ShareLimit,      &errs::UnknownFuncTag,
      &errs::PlatformDisabled, &errs::NoAction,     &errs::NoShareContent,  &errs::NoWxAPPID,
      &errs::NoDomain,      &errs::ChannelDisabled, &errs::ShareTimeout,    &errs::NoAD,
      &errs::ShareReject,   &errs::ShareFailed,     &errs::NoResolveImg,    &errs::CloseAD,
      &errs::MerchantNotFound, &errs::NoPermission, &errs::FuncLimit,       &errs::AlreadyDeliver,
      &errs::NoAward,       &errs::OpDataFail,
  };
  int32_t code = errs::ErrCode(errs::Unknown);
  size_t best = 0;
  for (const errs::Error* e : kTable) {
    const std::string m(e->Message());
    if ((text == m || text.ends_with(": " + m)) && m.size() > best) {
      best = m.size();
      code = errs::ErrCode(*e);
    }
  }
  return code;
}

Neutral FromRPC(Op op, const norvane::Error& err, const Message& reply) {
  Neutral n;
  if (err) {
    EXPECT_TRUE(err.IsUserLevel()) << "not the operation's answer: " << err.Text();
    n["status"] = std::to_string(CodeOfText(err.Text()));
    n["msg"] = err.Text();
    return n;  // no reply body follows an error
  }
  if (op == Op::GetLimit || op == Op::ShareData) {
    // These replies carry no status or message of their own: their arrival is the success, which
    // the HTTP envelope states as status 0 and "ok".
    n["status"] = "0";
    n["msg"] = "ok";
  } else {
    n["status"] = FromProto(reply, "status", Kind::Int);
    n["msg"] = FromProto(reply, "msg", Kind::Text);
  }
  // The report route answers a reply with a non-zero status with that status and message alone,
  // by its definition: there are no counters on the HTTP side to compare with.
  if (op == Op::Report && n["status"] != "0") return n;
  if (op != Op::Fission) DataFromProto(op, reply, n);
  return n;
}

struct HTTPReply {
  int http = 0;
  json::value body;
  std::string raw;
};

Neutral FromHTTP(Op op, const HTTPReply& r) {
  Neutral n;
  if (!r.body.is_object()) {
    n["status"] = "<not a JSON object: " + r.raw + ">";
    return n;
  }
  const json::object& o = r.body.get_object();
  n["status"] = FromJSON(o, "status", Kind::Int);
  n["msg"] = FromJSON(o, "msg", Kind::Text);
  for (const auto& [k, v] : o) {
    EXPECT_TRUE(k == "status" || k == "msg" || k == "data") << "envelope key \"" << k << "\" is compared nowhere";
  }
  if (auto it = o.find("data"); it != o.end()) {
    if (it->value().is_object()) {
      DataFromJSON(op, it->value().get_object(), n);
    } else {
      n["data"] = "<not an object: " + json::serialize(it->value()) + ">";
    }
  }
  return n;
}

// The players a case's request names; each door's send has players of its own, so that one
// send's counts never reach the other's.
struct Ids {
  std::string player;  // "{player}" in a case's request
  std::string other;   // "{other}": the inviter of a fission
};

// Values that differ between two sends of one request by design, made comparable.
void Normalise(Neutral& n, const Ids& ids) {
  if (auto it = n.find("data.url"); it != n.end()) {
    // The standard landing URL carries the second it was made at; the two sends may fall on
    // either side of a second.
    it->second = std::regex_replace(it->second, std::regex("from_time=[0-9]+"), "from_time={time}");
    // A landing URL names the player it was made for, a player of the send's own.
    ReplaceAll(it->second, ids.player, "{player}");
  }
  if (auto it = n.find("data.uuid"); it != n.end()) {
    // A new id per answer, for the client to report with: the same form on both doors, never
    // the same value.
    if (std::regex_match(it->second, std::regex("[0-9a-f]{32}"))) it->second = "{uuid}";
  }
}

// ---- Statistics and log lines ----

// A statistics record a send left, with the send's players and the second it was made at
// normalised as in the answers.
Neutral NormalRecord(const ops::Record& r, const Ids& ids) {
  Neutral n(r.begin(), r.end());
  for (auto& [k, v] : n) {
    ReplaceAll(v, ids.player, "{player}");
    ReplaceAll(v, ids.other, "{other}");
  }
  if (n.contains("time")) n["time"] = "{time}";
  return n;
}

// The numbers of a fission that the HTTP body carries as JSON numbers: a number the body leaves
// out is 0 there, and the door writes it into the request as "0" where the RPC message leaves
// the text empty. The statistics record and the "[req]" line show it so, by design.
const std::set<std::string> kFissionNumbers = {"userprop",  "userid", "fromuserid",    "gcount", "vvalue",
                                               "fromuserprop", "fromgcount", "fromvvalue", "region", "gameid",
                                               "roomid", "fromsharetime", "materialid"};
// The same numbers under their keys in the "relation" record.
const std::map<std::string, std::string> kRelationNumbers = {
    {"userprop", "userprop"},   {"userid", "userid"},         {"fromgcount", "fromgcount"},
    {"from_vipvalue", "fromvvalue"}, {"region", "region"},     {"share_gameid", "gameid"},
    {"share_roomid", "roomid"}, {"share_time", "fromsharetime"}, {"materialid", "materialid"}};

// The fission request the HTTP door makes of the body a client writes for `a`.
pb::ArgFission AsTheHTTPDoorMakesIt(const pb::ArgFission& a) {
  pb::ArgFission m = a;
  const auto* d = m.GetDescriptor();
  for (const std::string& name : kFissionNumbers) {
    const FieldDescriptor* f = d->FindFieldByName(name);
    if (m.GetReflection()->GetString(m, f).empty()) m.GetReflection()->SetString(&m, f, "0");
  }
  return m;
}

struct LogLine {
  std::string raw;
  json::object fields;
};

// The names of a line's fields, in order.
std::vector<std::string> KeysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// ---- The requests ----

struct Request {
  Op op = Op::GetLimit;
  pb::ArgLimit limit;
  pb::ArgShare share;
  pb::ArgReport report;
  pb::ArgFission fission;

  Message& Arg() { return const_cast<Message&>(std::as_const(*this).Arg()); }
  const Message& Arg() const {
    switch (op) {
      case Op::GetLimit: return limit;
      case Op::ShareData: return share;
      case Op::Report: return report;
      case Op::Fission: break;
    }
    return fission;
  }
  std::string Mch() {
    const Message& m = Arg();
    return m.GetReflection()->GetString(m, m.GetDescriptor()->FindFieldByName("mch_id"));
  }
};

template <class M>
using Tweak = std::function<void(M&)>;

// GetLimit of a player of the app, on platform 1.
Request Limit(Tweak<pb::ArgLimit> tweak = nullptr) {
  Request r;
  r.op = Op::GetLimit;
  auto& a = r.limit;
  a.set_openid("{player}");
  a.set_mch_id(kMch);
  a.set_app_type("app");
  a.set_req_id("rq-{player}");
  a.set_platform(1);
  if (tweak) tweak(a);
  return r;
}

// ShareData at `func` for a player of the app on its channel, on platform 1.
Request Share(const std::string& func, Tweak<pb::ArgShare> tweak = nullptr) {
  Request r;
  r.op = Op::ShareData;
  auto& a = r.share;
  a.set_openid("{player}");
  a.set_mch_id(kMch);
  a.set_app_type("app");
  a.set_req_id("rq-{player}");
  a.set_func(func);
  a.set_app_id(kApp);
  a.set_channel_id(kChannel);
  a.set_platform(1);
  a.set_region(440305);
  a.set_transmitargs("back=1&to=2");
  if (tweak) tweak(a);
  return r;
}

// A report of a `type` ("share" or "ad") at `func` with `result`, shared to a group.
Request Report(const std::string& func, const std::string& type, int32_t result,
               Tweak<pb::ArgReport> tweak = nullptr) {
  Request r;
  r.op = Op::Report;
  auto& a = r.report;
  a.set_openid("{player}");
  a.set_mch_id(kMch);
  a.set_app_type("app");
  a.set_req_id("rq-{player}");
  a.set_func(func);
  a.set_type(type);
  a.set_result(result);
  a.set_method(2);
  a.set_app_id(kApp);
  a.set_channel_id(kChannel);
  a.set_platform(1);
  a.set_uuid("u-{player}");
  a.set_material("image");
  if (tweak) tweak(a);
  return r;
}

// A new user ({player}) brought in by {other}.
Request Fission(Tweak<pb::ArgFission> tweak = nullptr) {
  Request r;
  r.op = Op::Fission;
  auto& a = r.fission;
  a.set_openid("{player}");
  a.set_mch_id(kMch);
  a.set_req_id("rq-{player}");
  a.set_userid("{player}");
  a.set_fromuserid("{other}");
  a.set_userprop("0");
  a.set_appid(kApp);
  a.set_channelid(kChannel);
  a.set_fromappid("7604");
  a.set_fromchannelid(kChannel);
  a.set_material("image");
  a.set_materialid("12");
  a.set_platformid(1);
  if (tweak) tweak(a);
  return r;
}

// The players of one send in place of the case's "{player}" and "{other}".
void Substitute(Message& m, const Ids& ids) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated() || f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) continue;
    std::string v = r->GetString(m, f);
    ReplaceAll(v, "{player}", ids.player);
    ReplaceAll(v, "{other}", ids.other);
    r->SetString(&m, f, v);
  }
}

// The fission route's body as a client writes it for the same request: the numbers the message
// carries as text travel as JSON numbers, empty ones not at all.
std::string FissionBody(const pb::ArgFission& a) {
  json::object o;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto number = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = std::stoll(v);
  };
  text("appid", a.appid());
  text("channelid", a.channelid());
  text("source", a.source());
  text("fromopenid", a.fromopenid());
  text("fromusersource", a.fromusersource());
  text("fromappid", a.fromappid());
  text("fromchannelid", a.fromchannelid());
  text("func", a.func());
  text("devicecode", a.devicecode());
  text("material", a.material());
  text("apptype", a.apptype());
  text("wxopenid", a.wxopenid());
  text("unionid", a.unionid());
  text("fromunionid", a.fromunionid());
  number("userprop", a.userprop());
  number("userid", a.userid());
  number("fromuserid", a.fromuserid());
  number("gcount", a.gcount());
  number("vvalue", a.vvalue());
  number("fromuserprop", a.fromuserprop());
  number("fromgcount", a.fromgcount());
  number("fromvvalue", a.fromvvalue());
  number("region", a.region());
  number("gameid", a.gameid());
  number("roomid", a.roomid());
  number("fromsharetime", a.fromsharetime());
  number("materialid", a.materialid());
  o["uselimit"] = a.uselimit();
  o["method"] = a.method();
  o["product_id"] = a.product_id();
  o["platformid"] = a.platformid();
  return json::serialize(o);
}

std::string QueryValue(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : v) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// ---- Player states a case may start from ----

// Counts of the day on every counter the replies carry, past the merchant's fission share count
// (50), with two of the three daily uses of "grp" taken.
players::PlayerData Counted() {
  players::PlayerData d;
  d.UpdateTime = Time::Now();
  d.TodayShareToTimeline = 1;
  d.TodayShareToGroup = 2;
  d.TodayShareToFriend = 1;
  d.TodayAD = 1;
  d.TodayAppAD = 1;
  d.TodayAwardShares = 2;
  d.TodayAwardAds = 1;
  d.FissionUserShareCount = 50;
  d.FuncStatusMap["grp"] = {2, Time::Now().Unix()};
  return d;
}

// `n` uses of the point today.
players::PlayerData Used(const std::string& tag, int32_t n) {
  players::PlayerData d;
  d.UpdateTime = Time::Now();
  d.FuncStatusMap[tag] = {n, Time::Now().Unix()};
  return d;
}

// `n` awarded adverts today.
players::PlayerData AwardedAds(int32_t n) {
  players::PlayerData d;
  d.UpdateTime = Time::Now();
  d.TodayAwardAds = n;
  return d;
}

// An inviter who brought users in before.
players::PlayerData Inviter() {
  players::PlayerData d;
  d.UpdateTime = Time::Now();
  d.FissionUsers = 2;
  d.FissionUserShareCount = 9;
  return d;
}

struct Case {
  std::string name;
  Request req;
  int32_t status;                                     // what both doors must answer
  Neutral want = {};                                  // fields the case is about, as both must answer them
  std::optional<players::PlayerData> player = std::nullopt;  // stored for {player} before the send
  std::optional<players::PlayerData> other = std::nullopt;   // stored for {other}
};

// The award dispatcher's place: grants 3000 beans on every call, so that the replies carry an
// award to compare.
asio::awaitable<ops::AwardResponse> GrantBeans(ops::AwardRequest r, Deadline) {
  ops::AwardResponse out;
  out.Code = 0;
  out.Msg = "granted " + r.Func;
  out.Prop = {{15, 3000}};
  co_return out;
}

class BothDoorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    metrics::Init("norvane", kService, "test", "127.0.0.1");
    logPath_ = std::filesystem::temp_directory_path() / ("both_doors_test_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(logPath_);  // left by an earlier process of the same id: the log appends
    ASSERT_FALSE(log::InitFile(logPath_.string(), "info", {}));
    pool_ = share::testing::OpenTestPool();
    auto addr = share::testing::RedisAddr();
    redis::Options ro;
    ro.addr = addr.Text();
    ro.pool_size = 8;
    ro.pool_timeout_s = 3;
    cache_ = redis::Client::New(ro);
    Seed();

    nacosPort_ = share::testing::FreePort();
    nacos_ = std::make_unique<Process>(Tool("nacos-lite"),
                                       std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(nacosPort_)});
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", nacosPort_, 20s));
    const std::string merchants = ::testing::TempDir() + "doors_it_merchants.yaml";
    std::ofstream(merchants) << kMch << ": {id: 76, name: doors, secret: " << SecretOf(kMch)
                             << ", only_success: true}\n"
                             << kPlainMch << ": {id: 77, name: plain, secret: " << SecretOf(kPlainMch)
                             << ", only_success: false}\n"
                             << kBareMch << ": {id: 78, name: bare, secret: " << SecretOf(kBareMch)
                             << ", only_success: false}\n";
    mchPort_ = share::testing::FreePort();
    mchsrv_ = std::make_unique<Process>(
        Tool("mchsrv"),
        std::vector<std::string>{"--data", merchants, "--listen", "127.0.0.1:" + std::to_string(mchPort_), "--nacos",
                                 "127.0.0.1:" + std::to_string(nacosPort_), "--name", "mchsrv-doors-it"});
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", mchPort_, 20s));
    merchants_ = std::make_unique<merchant::Directory>(NewRegistry(), "mchsrv-doors-it");
    // One fetch within the directory's 100 ms budget makes a merchant known; a loaded machine may
    // need a few tries, after which the last record known covers a slow answer, on both doors.
    for (const char* mch : {kMch, kPlainMch, kBareMch}) {
      ASSERT_TRUE(share::testing::Eventually([mch] { return merchants_->GetMch(Deadline::None(), mch).has_value(); },
                                             20s, 100ms))
          << mch;
    }

    units_ = std::make_unique<share::testing::Units>(pool_, cache_);
    // A player load given up at its bound is answered as a new player's, so that on a loaded
    // machine one door could answer a player's counts and the other a new player's: the bounds
    // are wide here, the answers are what is compared.
    units_->deps.player_timeout = 10s;
    ops::Outbound out;
    out.GetMch = [](Deadline d, std::string id) -> asio::awaitable<errs::Result<pb::MchInfo>> {
      co_return co_await shards::Offload([&] { return merchants_->GetMch(d, id); });
    };
    out.DetailRequest = GrantBeans;
    out.InsertSLS = [](std::string, ops::Record r, Deadline d) -> asio::awaitable<void> {
      std::string action = r.contains("action") ? r.at("action") : "";
      {
        std::lock_guard lock(statsMu_);
        stats_.push_back(std::move(r));
      }
      // As the process's statistics sink does when Kafka is configured: the request waits for
      // the broker's acknowledgement.
      if (kafka::Producer* broker = broker_.load()) {
        errs::Error sent = co_await broker->Send("share_statistics", R"({"action":")" + action + R"("})", d);
        EXPECT_FALSE(sent) << sent.Text();
      }
    };
    ops::Options options;
    options.limitPlayerTimeout = 10s;
    options.fissionPlayerTimeout = 10s;
    // One service behind both doors, as in the process.
    ops_ = std::make_unique<ops::Service>(units_->deps, out, options);

    rpcServer_ = std::make_unique<rpc::Server>(*ops_);
    rpcPort_ = share::testing::FreePort();
    rpcThread_ = std::thread([] {
      rpcServed_ = rpcHost_.Run(*rpcServer_, kService, NewRegistry(), "127.0.0.1:" + std::to_string(rpcPort_));
    });
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", rpcPort_, 20s));
    client_ = norvane::Client::NewClient({norvane::WithRegistry(NewRegistry())});

    http::Deps deps;
    deps.ops = ops_.get();
    deps.merchants = [](Deadline d, std::string mch) -> asio::awaitable<errs::Result<pb::MchInfo>> {
      errs::Result<pb::MchInfo> found = co_await merchants_->GetMchAsync(d, std::move(mch));
      if (!found) co_return errs::Unexpected(errs::MerchantNotFound);
      co_return found;
    };
    auto srv = http::New(shards::Runtime::Default(), "test", std::move(deps));
    ASSERT_TRUE(srv) << srv.error().Text();
    httpServer_ = std::move(*srv);
    auto port = httpServer_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    httpPort_ = *port;
    httpServed_ = std::async(std::launch::async, [] { return httpServer_->Serve(); });
  }

  static void TearDownTestSuite() {
    if (httpServer_) {
      httpServer_->Shutdown(Deadline::After(5s));
      httpServed_.get();
      httpServer_.reset();
    }
    if (client_) client_->Close();
    client_.reset();
    if (rpcThread_.joinable()) {
      rpcHost_.Close();
      rpcThread_.join();
    }
    rpcServer_.reset();
    ops_.reset();
    units_.reset();
    merchants_.reset();
    mchsrv_.reset();
    nacos_.reset();
    Clean();
  }

  static std::shared_ptr<norvane::NacosRegistry> NewRegistry() {
    auto [r, err] = norvane::NewRegistryWithDefaultConfig("", "127.0.0.1", nacosPort_, 100);
    EXPECT_FALSE(err) << err.Text();
    return r;
  }

  static db::ExecResult Exec(std::string_view sql, const db::Params& params = {}) {
    auto r = pool_->Exec(Deadline::After(5s), sql, params);
    if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().Text());
    return *r;
  }

  static void Clean() {
    // Player ids repeat across runs (they derive from the process id): their Redis copies and
    // leases go with their rows.
    auto keys = cache_->Do(Deadline::After(5s), {"KEYS", "sv2:it-doors*"});
    if (!keys) throw std::runtime_error("KEYS: " + keys.error().Text());
    for (const auto& k : keys->elements) (void)cache_->Del(Deadline::After(5s), k.str);
    for (const char* mch : {kMch, kPlainMch, kBareMch}) {
      Exec("DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = ?", {mch});
      Exec("DELETE FROM share_relation WHERE mch_id = ?", {mch});
      Exec("DELETE FROM share_content WHERE mch_id = ?", {mch});
      Exec("DELETE FROM domain WHERE mch_id = ?", {mch});
      Exec("DELETE FROM wechat_appid WHERE mch_id = ?", {mch});
      Exec("DELETE FROM players WHERE mch_id = ?", {mch});
      Exec("DELETE FROM func WHERE mch_id = ?", {mch});
      Exec("DELETE FROM `limit` WHERE mch_id = ?", {mch});
    }
    Exec("DELETE a FROM wechat_access a JOIN wechat_relation r ON a.relation_id = r.id WHERE r.app_id = ?", {kApp});
    Exec("DELETE FROM wechat_relation WHERE app_id = ?", {kApp});
  }

  // One content for the point: ordinary (type 1, 2) or a card (type 3).
  static void AddContent(const std::string& mch, const std::string& tag, int type, const std::string& pic,
                         const std::string& icon, const std::string& url, int isSys = 0) {
    auto c = Exec(
        "INSERT INTO share_content (mch_id, title, text, icon, pic, url, status, type, is_system_share, card_pic, "
        "card_text) VALUES (?,?,?,?,?,?,1,?,?,?,?)",
        {mch, "t-" + tag, "来玩 " + tag, icon, pic, url, type, isSys, type == 3 ? "https://cdn.doors.test/card.png" : "",
         type == 3 ? "卡片 " + tag : ""});
    auto r = Exec("INSERT INTO share_relation (mch_id, tag, app_id, channel_id, region, rel_type, status) "
                  "VALUES (?,?,'','',0,0,1)",
                  {mch, tag});
    Exec("INSERT INTO share_access (relation_id, content_id, weight) VALUES (?,?,1)",
         {static_cast<int64_t>(r.last_insert_id), static_cast<int64_t>(c.last_insert_id)});
  }

  // Both configured merchants alike; the bare one has no rows at all.
  static void Seed() {
    Clean();
    const std::string lim = R"({"client_daily_ad": 10, "client_daily_ad_app": 12, "daily_ad": 3, "daily_ad_app": 2,
      "vip_daily_ad": 20, "level_fission": {"1": {"min": 0, "max": 5}, "2": {"min": 6, "max": 100}},
      "ad_channel_appid": {"7602": ["7601"]}, "reject_msg": ["换个群试试"],
      "mini_game_share_show_normal": 3, "app_share_show_normal": 4,
      "fission_user_share_count": 50, "mini_game_share_show_limit": 1, "app_share_show_limit": 2})";
    for (const char* mch : {kMch, kPlainMch}) {
      Exec("INSERT INTO `limit` (mch_id, conf) VALUES (?, ?)", {mch, lim});
      auto func = [&](const std::string& tag, const std::string& conf) {
        Exec("INSERT INTO func (mch_id, tag, conf) VALUES (?,?,?)", {mch, tag, conf});
      };
      func("tl", R"({"tag":"tl","allow_action_type":1,"platform":3})");
      func("grp", R"({"tag":"grp","allow_action_type":2,"daily_limit":3,"daily_limit_vip":5,"platform":3,"is_award":true})");
      func("frd", R"({"tag":"frd","allow_action_type":8,"platform":3})");
      func("card", R"({"tag":"card","allow_action_type":2,"platform":3})");
      func("sys", R"({"tag":"sys","allow_action_type":2,"platform":3})");
      func("nopic", R"({"tag":"nopic","allow_action_type":2,"platform":3})");
      func("m-nopic", R"({"tag":"m-nopic","allow_action_type":2,"platform":3})");
      func("adv", R"({"tag":"adv","allow_action_type":4,"platform":3,"is_award":true,"is_award_ad":true})");
      func("none", R"({"tag":"none","allow_action_type":0,"platform":3})");
      func("lim", R"({"tag":"lim","allow_action_type":2,"daily_limit":1,"daily_limit_vip":1,"platform":3})");
      func("rej", R"({"tag":"rej","allow_action_type":2,"platform":3,"start_prob":50,"reject_limit":{"min":5,"max":6},"reject_msg":["再分享一次"]})");
      func("empty", R"({"tag":"empty","allow_action_type":2,"platform":3})");
      func("chan", R"({"tag":"chan","allow_action_type":2,"platform":3,"opt_channels":["7602"]})");
      func("plat", R"({"tag":"plat","allow_action_type":2,"platform":2})");
      AddContent(mch, "tl", 1, "https://cdn.doors.test/tl.png", "", "https://{domain}/t?u={user_id}");
      AddContent(mch, "grp", 1, "https://cdn.doors.test/grp.png", "", "");  // the standard landing URL
      AddContent(mch, "frd", 3, "", "", "https://{domain}/f?u={user_id}");
      AddContent(mch, "card", 3, "", "", "https://{domain}/c?u={user_id}");
      AddContent(mch, "sys", 1, "https://cdn.doors.test/sys.png", "", "https://{domain}/s?u={user_id}", 1);
      AddContent(mch, "nopic", 2, "", "https://cdn.doors.test/icon.png", "https://{domain}/n?u={user_id}");
      AddContent(mch, "m-nopic", 2, "", "https://cdn.doors.test/icon.png", "https://{domain}/n?u={user_id}");
      AddContent(mch, "lim", 1, "https://cdn.doors.test/lim.png", "", "https://{domain}/l?u={user_id}");
      AddContent(mch, "rej", 1, "https://cdn.doors.test/rej.png", "", "https://{domain}/r?u={user_id}");
      AddContent(mch, "chan", 1, "https://cdn.doors.test/chan.png", "", "https://{domain}/ch?u={user_id}");
      AddContent(mch, "plat", 1, "https://cdn.doors.test/plat.png", "", "https://{domain}/p?u={user_id}");
      Exec("INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES (?,?,0,'','',0,1,1)",
           {mch, "land.doors.test"});
      Exec("INSERT INTO wechat_appid (mch_id, wechat_app_id, status) VALUES (?,?,1)", {mch, kWx});
    }
    auto rel = Exec("INSERT INTO wechat_relation (app_id, channel_id, status) VALUES (?,?,1)", {kApp, kChannel});
    Exec("INSERT INTO wechat_access (relation_id, wechat_appid, status) VALUES (?,?,1)",
         {static_cast<int64_t>(rel.last_insert_id), kWx});
  }

  // A player id of its own for every send; numeric, as user ids of a fission are.
  static std::string NewPlayer() {
    static std::atomic<int> n{0};
    return std::to_string(760000000 + (::getpid() % 1000) * 1000 + n++);
  }

  static void Store(const std::string& mch, const std::string& openid, const players::PlayerData& d) {
    players::Player p(units_->repo, mch, openid);
    p.Data = d;
    errs::Error err = p.Save(Deadline::After(5s));
    ASSERT_FALSE(err) << err.Text();
  }

  // `logged`: the reply as the operation's "[resp]" line shows it, when the call succeeded.
  static Neutral ViaRPC(const Request& r, json::value* logged) {
    const auto ctx = norvane::CallContext::WithTimeout(10s);
    const std::string method = std::string(kService) + "." + NameOf(r.op);
    auto as = [&](const Message& reply) { *logged = json::parse(MessageJSON(reply)); };
    switch (r.op) {
      case Op::GetLimit: {
        pb::LimitInfo reply;
        norvane::Error err = client_->Call(ctx, method, r.limit, &reply);
        if (!err) as(reply);
        return FromRPC(r.op, err, reply);
      }
      case Op::ShareData: {
        pb::ShareData reply;
        norvane::Error err = client_->Call(ctx, method, r.share, &reply);
        if (!err) {
          // Under the share reply record's keys, every field.
          json::object o;
          for (const Field& f : ShapeOf(Op::ShareData).fields) {
            const std::string v = FromProto(reply, f.proto, f.kind);
            if (f.kind == Kind::Int) {
              o[f.json] = std::stoll(v);
            } else {
              o[f.json] = v;
            }
          }
          *logged = std::move(o);
        }
        return FromRPC(r.op, err, reply);
      }
      case Op::Report: {
        pb::ReplyReport reply;
        norvane::Error err = client_->Call(ctx, method, r.report, &reply);
        if (!err) as(reply);
        return FromRPC(r.op, err, reply);
      }
      case Op::Fission: break;
    }
    pb::ResponseCommonStatus reply;
    norvane::Error err = client_->Call(ctx, method, r.fission, &reply);
    if (!err) as(reply);
    return FromRPC(r.op, err, reply);
  }

  // A request signed with the merchant's key, as a client sends it.
  static HTTPReply Send(const std::string& method, const std::string& target, const std::string& mch,
                        const std::string& openid, const std::string& reqID, const std::string& body) {
    const std::string raw = method + " " + target + " HTTP/1.1\r\nHost: t\r\nX-MCH-ID: " + mch +
                            "\r\nX-OPENID: " + openid + "\r\nX-REQ-ID: " + reqID +
                            "\r\nX-SIGN: " + http::GetMD5ToLow(mch + openid + reqID + SecretOf(mch)) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), httpPort_});
    asio::write(sock, asio::buffer(raw));
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    HTTPReply out;
    out.http = static_cast<int>(res.result_int());
    out.raw = res.body();
    boost::system::error_code ec;
    out.body = json::parse(out.raw, ec);
    return out;
  }

  static Neutral ViaHTTP(const Request& r) {
    HTTPReply reply;
    switch (r.op) {
      case Op::GetLimit: {
        const auto& a = r.limit;
        const std::string query = "?app_type=" + QueryValue(a.app_type()) + "&platform=" +
                                  std::to_string(a.platform()) + "&vipvalue=" + std::to_string(a.vipvalue());
        reply = Send("GET", "/share/v2/limit" + query, a.mch_id(), a.openid(), a.req_id(), "");
        break;
      }
      case Op::ShareData:
        reply = Send("POST", "/share/v2/share", r.share.mch_id(), r.share.openid(), r.share.req_id(),
                     MessageJSON(r.share));
        break;
      case Op::Report:
        reply = Send("POST", "/share/v2/report", r.report.mch_id(), r.report.openid(), r.report.req_id(),
                     MessageJSON(r.report));
        break;
      case Op::Fission:
        reply = Send("POST", "/share/v2/fission", r.fission.mch_id(), r.fission.openid(), r.fission.req_id(),
                     FissionBody(r.fission));
        break;
    }
    // Every case reaches the operation: its answer, right or wrong, is an HTTP 200.
    EXPECT_EQ(reply.http, 200) << reply.raw;
    return FromHTTP(r.op, reply);
  }

  // Checks the operation's "[req]" and "[resp]" lines of one send (and the line of a share-data
  // request refused while its decision record was built) against the request and `rpcReply`, the
  // reply as the norvane send of the request got it. Returns the reply the "[resp]" line shows,
  // normalised, or null after an error.
  static json::value CheckLogLines(const Request& r, int door, const Neutral& answer, const json::value& rpcReply,
                                   const Ids& ids) {
    const std::string name = NameOf(r.op);
    const Message& arg = r.Arg();
    const std::string reqID = arg.GetReflection()->GetString(arg, arg.GetDescriptor()->FindFieldByName("req_id"));
    const bool withFunc = r.op == Op::ShareData || r.op == Op::Report;
    const bool requestOut = r.op == Op::Report;
    const std::string file =
        r.op == Op::Report ? "ops/report.cc" : r.op == Op::Fission ? "ops/fission.cc" : "ops/ops.cc";
    const std::string param =
        door == 1 && r.op == Op::Fission ? MessageJSON(AsTheHTTPDoorMakesIt(r.fission)) : MessageJSON(arg);
    const std::vector<LogLine> lines = LinesOf(reqID);
    const LogLine* in = nullptr;
    const LogLine* out = nullptr;
    for (const LogLine& l : lines) {
      const std::string msg(l.fields.at("msg").as_string());
      const std::string lv(l.fields.at("lv").as_string());
      if (msg == "constant control failed") {
        EXPECT_EQ(l.fields.at("param"), json::value(r.share.ShortDebugString())) << l.raw;
        ++controlLines_;
      }
      // Lines of the operations' own with the same message are at warn level, or come first.
      if (msg == "[req] - " + name && lv == "info") {
        EXPECT_EQ(in, nullptr) << "a second line: " << l.raw;
        in = &l;
      }
      if (msg == "[resp] - " + name && lv != "warn") out = &l;
    }
    if (!in || !out) {
      ADD_FAILURE() << "no [req] or [resp] line of " << reqID << " (" << lines.size() << " lines)";
      return nullptr;
    }
    std::vector<std::string> head = {"ts", "lv", "caller", "msg", "req_id"};
    if (withFunc) head.push_back("func");
    for (const LogLine* l : {in, out}) {
      EXPECT_NE(std::string(l->fields.at("caller").as_string()).find(file), std::string::npos) << l->raw;
      if (withFunc) {
        const std::string func = arg.GetReflection()->GetString(arg, arg.GetDescriptor()->FindFieldByName("func"));
        const json::value* logged = l->fields.if_contains("func");
        EXPECT_TRUE(logged && *logged == json::value(func)) << l->raw;
      }
    }
    auto keys = head;
    keys.push_back("param");
    EXPECT_EQ(KeysOf(in->fields), keys) << in->raw;
    EXPECT_TRUE(in->raw.ends_with(",\"param\":" + param + "}")) << in->raw << "\nwant param " << param;

    const bool failed = out->fields.at("lv") == json::value("error");
    if (door == 0) EXPECT_EQ(failed, rpcReply.is_null()) << out->raw;
    keys = head;
    if (requestOut) keys.push_back(failed ? "param" : "param:");
    keys.push_back(failed ? "error" : "result");
    EXPECT_EQ(KeysOf(out->fields), keys) << out->raw;
    if (KeysOf(out->fields) != keys) return nullptr;
    if (requestOut) {
      const std::string want =
          (failed ? ",\"param\":" : ",\"param:\":") + param + (failed ? ",\"error\":" : ",\"result\":");
      EXPECT_NE(out->raw.find(want), std::string::npos) << out->raw << "\nwant " << want;
    }
    if (failed) {
      // The line has the whole error; the answer its root cause (ShareData, Report) or the whole.
      EXPECT_TRUE(std::string(out->fields.at("error").as_string()).ends_with(ValueOf(answer, "msg"))) << out->raw;
      return nullptr;
    }
    const json::value& result = out->fields.at("result");
    if (door == 0) EXPECT_EQ(result, rpcReply) << out->raw;
    std::string text = json::serialize(result);
    ReplaceAll(text, ids.player, "{player}");
    ReplaceAll(text, ids.other, "{other}");
    text = std::regex_replace(text, std::regex("from_time=[0-9]+"), "from_time={time}");
    text = std::regex_replace(text, std::regex("\"[0-9a-f]{32}\""), "\"{uuid}\"");
    return json::parse(text);
  }

  // The statistics records left since the last call.
  static std::vector<ops::Record> TakeStats() {
    std::lock_guard lock(statsMu_);
    return std::exchange(stats_, {});
  }

  // The log lines of one request id, from the lines written since the last call.
  static std::vector<LogLine> LinesOf(const std::string& reqID) {
    log::Flush();
    std::ifstream in(logPath_);
    in.seekg(logRead_);
    std::vector<LogLine> out;
    std::string raw;
    while (std::getline(in, raw)) {
      logRead_ += static_cast<std::streamoff>(raw.size() + 1);
      boost::system::error_code ec;
      json::value v = json::parse(raw, ec);
      if (ec || !v.is_object()) continue;
      const json::value* id = v.get_object().if_contains("req_id");
      if (id && id->is_string() && id->get_string() == reqID) out.push_back({raw, std::move(v.get_object())});
    }
    return out;
  }

  static inline std::filesystem::path logPath_;
  static inline std::streamoff logRead_ = 0;
  static inline std::mutex statsMu_;
  static inline std::vector<ops::Record> stats_;
  static inline std::atomic<kafka::Producer*> broker_{nullptr};  // where records also go, when set
  static inline int controlLines_ = 0;  // "constant control failed" lines checked
  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::shared_ptr<redis::Client> cache_;
  static inline uint16_t nacosPort_ = 0, mchPort_ = 0, rpcPort_ = 0, httpPort_ = 0;
  static inline std::unique_ptr<Process> nacos_, mchsrv_;
  static inline std::unique_ptr<merchant::Directory> merchants_;
  static inline std::unique_ptr<share::testing::Units> units_;
  static inline std::unique_ptr<ops::Service> ops_;
  static inline std::unique_ptr<rpc::Server> rpcServer_;
  static inline rpc::Host rpcHost_;
  static inline std::thread rpcThread_;
  static inline norvane::Error rpcServed_;
  static inline std::unique_ptr<norvane::Client> client_;
  static inline std::unique_ptr<http::Server> httpServer_;
  static inline std::future<errs::Error> httpServed_;
};

const std::vector<Case>& Cases() {
  const int32_t missParam = errs::ErrCode(errs::MissParam);
  static const std::vector<Case> cases = {
      // ---- GetLimit ----
      {"limit: a new player of the app", Limit(), 0,
       {{"data.ad_show_limit", "12"}, {"data.share_show_limit", "4"}, {"data.fsc.grp", "[3,5,0]"}}},
      {"limit: a counted VIP of a mini-game", Limit([](auto& a) {
         a.set_app_type("minigame");
         a.set_vipvalue(1);
       }),
       0,
       {{"data.shared", "4"},
        {"data.ad_show_limit", "20"},
        {"data.share_show_limit", "1"},
        {"data.fsc.grp", "[3,5,2]"}},
       Counted()},
      {"limit: a counted player of the app", Limit(), 0, {{"data.shared", "4"}, {"data.share_show_limit", "2"}},
       Counted()},
      {"limit: a merchant without configuration", Limit([](auto& a) { a.set_mch_id(kBareMch); }),
       errs::ErrCode(errs::System)},
      {"limit: no app type", Limit([](auto& a) { a.clear_app_type(); }), missParam},
      {"limit: no player", Limit([](auto& a) { a.clear_openid(); }), missParam},

      // ---- ShareData: each kind of answer ----
      {"share: timeline", Share("tl"), 0,
       {{"data.type", "share"}, {"data.method", "1"}, {"data.material", "image"},
        {"data.url", "https://land.doors.test/t?u={player}"}}},
      {"share: group, the standard landing URL", Share("grp"), 0,
       {{"data.type", "share"}, {"data.method", "2"}, {"data.material", "image"}}},
      {"share: friend, a card", Share("frd"), 0, {{"data.method", "8"}, {"data.material", "card"}}},
      {"share: a card goes to a group", Share("card"), 0, {{"data.method", "2"}, {"data.material", "card"}}},
      {"share: a system share goes to the timeline", Share("sys"), 0,
       {{"data.method", "1"}, {"data.is_system_share", "1"}}},
      {"share: no picture, app", Share("nopic"), 0,
       {{"data.material", "url"}, {"data.image", "https://cdn.doors.test/icon.png"}}},
      {"share: no picture, mini-game", Share("nopic", [](auto& a) { a.set_app_type("minigame"); }), 0,
       {{"data.material", "card"}, {"data.image", "https://cdn.doors.test/icon.png"}}},
      {"share: advert", Share("adv"), 0, {{"data.type", "ad"}, {"data.method", "4"}}},
      {"share: a counted player past the fission share count", Share("grp"), 0,
       {{"data.share_limit", "4"}, {"data.use_limit", "2"}, {"data.share_show_all", "2"}, {"data.fusc", "50"}},
       Counted()},
      {"share: every field of the request set", Share("grp", [](auto& a) {
         a.set_force_type("share");
         a.set_force_method(258);  // the low 8 bits count: a group share
         a.set_game_round(1);
         a.set_device("ios");
         a.set_recharge_level(2);
         a.set_custom("c=1&d=2 自定义");
         a.set_transmitargs("引号\"斜杠\\ <&> 😀");
         a.set_player_level(3);
         a.set_client_ip("10.1.2.3");
         a.set_regdate("2001-01-01");
         a.set_level(4);
         a.set_gameid(5);
         a.set_roomid(6);
         a.set_wxid("wx-from-client");
         a.set_replace_coin(0);
       }),
       0, {{"data.method", "2"}, {"data.transmitargs", "引号\"斜杠\\ <&> 😀"}}},

      // ---- ShareData: refusals ----
      {"share: unknown func tag", Share("no-such-tag"), errs::ErrCode(errs::UnknownFuncTag)},
      {"share: the point's uses of the day taken", Share("lim"), errs::ErrCode(errs::ShareLimit), {}, Used("lim", 1)},
      {"share: no action allowed", Share("none"), errs::ErrCode(errs::NoAction)},
      {"share: no content", Share("empty"), errs::ErrCode(errs::NoShareContent)},
      {"share: disabled on the channel", Share("chan"), errs::ErrCode(errs::ChannelDisabled)},
      {"share: disabled on the platform", Share("plat"), errs::ErrCode(errs::PlatformDisabled)},
      {"share: a merchant without configuration", Share("grp", [](auto& a) { a.set_mch_id(kBareMch); }),
       errs::ErrCode(errs::UnknownFuncTag)},
      {"share: no app type", Share("grp", [](auto& a) { a.clear_app_type(); }), missParam},
      {"share: no player", Share("grp", [](auto& a) { a.clear_openid(); }), missParam},

      // ---- Report ----
      {"report: an advert watched, award granted", Report("adv", "ad", 1), 0,
       {{"msg", "granted adv"}, {"data.ad", "1"}, {"data.times", "1"}, {"data.prop.15", "3000"}}},
      {"report: an advert watched, a merchant without awards",
       Report("adv", "ad", 1, [](auto& a) { a.set_mch_id(kPlainMch); }), 0, {{"msg", "ok"}, {"data.ad", "1"}}},
      {"report: a group share accepted for a counted player", Report("grp", "share", 1), 0,
       {{"msg", "granted grp"}, {"data.shared", "5"}, {"data.times", "3"}, {"data.shared_award", "3"}}, Counted()},
      // Report does not look the uuid up: one no share answer ever gave is counted all the same.
      {"report: a uuid no share answer gave",
       Report("grp", "share", 1, [](auto& a) {
         a.set_mch_id(kPlainMch);
         a.set_uuid("no-such-share");
       }),
       0, {{"msg", "ok"}, {"data.shared", "1"}}},
      {"report: a share rejected", Report("rej", "share", 1), errs::ErrCode(errs::ShareReject),
       {{"msg", "再分享一次"}}},
      {"report: a share failed", Report("grp", "share", -1), errs::ErrCode(errs::ShareReject),
       {{"msg", "换个群试试"}}},
      {"report: an advert closed", Report("adv", "ad", -1), errs::ErrCode(errs::CloseAD), {{"msg", "close ad"}}},
      {"report: no advert shown", Report("adv", "ad", 7), errs::ErrCode(errs::NoAD), {{"msg", "no ad"}}},
      {"report: neither a share nor an advert", Report("grp", "visit", 1), 0, {{"data.times", "1"}}},
      {"report: the award cap of the day reached", Report("adv", "ad", 1), errs::ErrCode(errs::FuncLimit), {},
       AwardedAds(2)},
      {"report: the point's uses of the day taken", Report("lim", "share", 1), errs::ErrCode(errs::ShareLimit), {},
       Used("lim", 1)},
      {"report: unknown func tag", Report("no-such-tag", "ad", 1), errs::ErrCode(errs::UnknownFuncTag)},
      {"report: a merchant without configuration", Report("adv", "ad", 1, [](auto& a) { a.set_mch_id(kBareMch); }),
       errs::ErrCode(errs::UnknownFuncTag)},
      {"report: no player", Report("adv", "ad", 1, [](auto& a) { a.clear_openid(); }), missParam},

      // ---- Fission ----
      {"fission: a new user brought in", Fission(), 0, {{"msg", "ok"}}, std::nullopt, Inviter()},
      {"fission: a user who clicked a card, an inviter never seen",
       Fission([](auto& a) { a.set_userprop("2"); }), 0, {{"msg", "ok"}}},
      {"fission: the user is the inviter", Fission([](auto& a) { a.set_fromuserid("{player}"); }), 0, {{"msg", "ok"}}},
      {"fission: no inviter", Fission([](auto& a) { a.clear_fromuserid(); }), 0, {{"msg", ""}}},
      {"fission: inviter 0", Fission([](auto& a) { a.set_fromuserid("0"); }), 0, {{"msg", ""}}},
      {"fission: no player", Fission([](auto& a) { a.clear_openid(); }), missParam},
  };
  return cases;
}

TEST_F(BothDoorsTest, TheSameRequestGetsTheSameAnswer) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::array<Neutral, 2> answers;                // norvane, HTTP
    std::array<std::vector<Neutral>, 2> records;  // the statistics records each send left
    std::array<json::value, 2> logged;            // the reply each "[resp]" line shows
    json::value rpcReply;
    for (int door = 0; door < 2; ++door) {
      const Ids ids{NewPlayer(), NewPlayer()};
      Request r = c.req;
      Substitute(r.Arg(), ids);
      if (c.player) Store(r.Mch(), ids.player, *c.player);
      if (c.other) Store(r.Mch(), ids.other, *c.other);
      TakeStats();
      answers[door] = door == 0 ? ViaRPC(r, &rpcReply) : ViaHTTP(r);
      for (const ops::Record& rec : TakeStats()) records[door].push_back(NormalRecord(rec, ids));
      logged[door] = CheckLogLines(r, door, answers[door], rpcReply, ids);
      Normalise(answers[door], ids);
    }
    std::set<std::string> keys;
    for (const auto& a : answers) {
      for (const auto& [k, v] : a) keys.insert(k);
    }
    for (const auto& k : keys) {
      EXPECT_EQ(ValueOf(answers[0], k), ValueOf(answers[1], k)) << k << " (left: norvane, right: HTTP)";
    }
    // The case took the path it is about: two doors agreeing on an answer nobody meant prove little.
    EXPECT_EQ(ValueOf(answers[0], "status"), std::to_string(c.status)) << ValueOf(answers[0], "msg");
    for (const auto& [k, v] : c.want) EXPECT_EQ(ValueOf(answers[0], k), v) << k;

    EXPECT_EQ(logged[0], logged[1]) << "the replies of the [resp] lines (left: norvane, right: HTTP)";
    ASSERT_EQ(records[0].size(), records[1].size()) << "statistics records";
    for (size_t i = 0; i < records[0].size(); ++i) {
      std::set<std::string> recordKeys;
      for (const auto& rec : records) {
        for (const auto& [k, v] : rec[i]) recordKeys.insert(k);
      }
      for (const auto& k : recordKeys) {
        std::string rpcValue = ValueOf(records[0][i], k);
        if (c.req.op == Op::Fission && kRelationNumbers.contains(k) && rpcValue.empty()) rpcValue = "0";
        EXPECT_EQ(rpcValue, ValueOf(records[1][i], k)) << "statistics " << k << " (left: norvane, right: HTTP)";
      }
    }
  }
  // The refused share-data requests were among the cases.
  EXPECT_GT(controlLines_, 0);
}

// A Kafka broker 200 ms away: every ShareData waits for its statistics record's acknowledgement,
// each request on its own coroutine, so the distance adds to every answer's time but does not
// bound how many answers a second either door gives. (With a thread held per waiting request, 64
// threads answered at most 320 a second; 256 callers here could be answered about 1,200 times.)
TEST_F(BothDoorsTest, ABrokerFarAwayDoesNotCapShareData) {
  kafka_testing::MockCluster cluster("share_statistics");
  auto producer = kafka::Producer::New(
      {.brokers = {cluster.bootstrap}, .version = kafka::kVersion, .reports = &shards::Runtime::Default().At(0)});
  ASSERT_TRUE(producer) << producer.error().Text();
  errs::Error first = (*producer)->SendMessage("share_statistics", "{}");  // connected, the topic known
  ASSERT_FALSE(first) << first.Text();
  cluster.SetRtt(200ms);
  broker_ = producer->get();

  constexpr int kCallers = 256;
  for (int door = 0; door < 2; ++door) {
    SCOPED_TRACE(door == 0 ? "norvane" : "HTTP");
    auto send = [door](const Request& r) {
      json::value logged;
      return ValueOf(door == 0 ? ViaRPC(r, &logged) : ViaHTTP(r), "status");
    };
    std::vector<Request> callers(kCallers, Share("tl"));
    for (Request& r : callers) Substitute(r.Arg(), {NewPlayer(), NewPlayer()});
    // The answer waits for the broker: the path under test is taken.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(send(callers[0]), "0");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    std::atomic<bool> counting{false}, done{false};
    std::atomic<int> answered{0}, failed{0};
    std::vector<std::thread> threads;
    for (const Request& r : callers) {
      threads.emplace_back([&, r] {
        while (!done) {
          if (send(r) != "0") {
            failed++;
          } else if (counting) {
            answered++;
          }
        }
      });
    }
    std::this_thread::sleep_for(1s);  // every caller's player loaded, the callers in step
    counting = true;
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    counting = false;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - from;
    done = true;
    for (auto& t : threads) t.join();
    const double perSecond = answered / took.count();
    EXPECT_GE(perSecond, 600) << answered << " answers in " << took.count() << " s";
    EXPECT_EQ(failed.load(), 0);
  }
  broker_ = nullptr;
  TakeStats();
}

}  // namespace
}  // namespace share
