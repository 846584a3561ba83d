#include "award/award.h"

#include <string_view>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "award/query.h"
#include "base/deadline.h"
#include "base/log.h"
#include "base/time.h"
#include "base/utils.h"
#include "storage/redis/redis.h"

namespace share::award {

namespace json = boost::json;

namespace {

constexpr int32_t kBeans = 15;

Outcome Answer(const errs::Error& e) { return {std::nullopt, errs::ErrCode(e), std::string(e.Message())}; }
Outcome Answer(const errs::Error& e, std::string msg) { return {std::nullopt, errs::ErrCode(e), std::move(msg)}; }
Outcome Granted(Amounts amounts, std::string msg = {}) { return {std::move(amounts), 0, std::move(msg)}; }

std::string GoMap(const Amounts& m) {
  std::string out = "map[";
  for (const auto& [k, v] : m) out += fmt::format("{}{}:{}", out.size() > 4 ? " " : "", k, v);
  return out + "]";
}

std::string Today() { return Time::Now().String().substr(0, 10); }

// Settlement caps by room type: the cap, and the warning texts of the loss and the win screens.
// The texts are the ones operators watch for; they do not always name the cap that applies.
struct Cap {
  int64_t cap;
  const char* loss;
  const char* win;
};
const Cap& CapOf(int roomType) {
  static const Cap caps[] = {
      {50000, "balance_give,预警，出现大于50000豆豆的客户端上报数据", "balance_give,预警，出现大于50000豆豆的客户端上报数据"},
      {10000000, "balance_give,预警，出现大于1000万豆豆的客户端上报数据", "balance_give,预警，出现大于1000万豆豆的客户端上报数据"},
      {20000, "balance_give,预警，出现大于10000豆豆的客户端上报数据", "balance_give,预警，出现大于10000豆豆的客户端上报数据"},
      {50000, "balance_give,预警，出现大于30000豆豆的客户端上报数据", "balance_give,预警，出现大于10000豆豆的客户端上报数据"},
      {80000, "balance_give,预警，出现大于30000豆豆的客户端上报数据", "balance_give,预警，出现大于10000豆豆的客户端上报数据"},
      {80000, "balance_give,预警，出现大于30000豆豆的客户端上报数据", "balance_give,预警，出现大于10000豆豆的客户端上报数据"},
  };
  return caps[roomType];
}

// The text before the first ".", so a client's 3500.9 counts as 3500.
std::string BeforeDot(std::string s) {
  if (auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);
  return s;
}

// A stored shake entry: [prop type, count, delivered, begin, end]. Entries written by other
// programs may be short or hold other things; those count as no entry rather than being guessed at.
struct ShakeEntry {
  int64_t propType = 0, count = 0, delivered = 0, begin = 0, end = 0;
};
std::optional<ShakeEntry> ReadEntry(const json::object& day, const std::string& index) {
  auto it = day.find(index);
  if (it == day.end() || !it->value().is_array()) return std::nullopt;
  const json::array& a = it->value().get_array();
  if (a.size() < 5) return std::nullopt;
  int64_t v[5];
  for (size_t i = 0; i < 5; ++i) {
    if (!a[i].is_int64()) return std::nullopt;
    v[i] = a[i].get_int64();
  }
  return ShakeEntry{v[0], v[1], v[2], v[3], v[4]};
}

}  // namespace

uint32_t UserID(const std::string& openID) { return static_cast<uint32_t>(utils::Atoi64(openID)); }

int32_t ShakePropID(int64_t propType, bool beanVariant) {
  switch (propType) {
    case 0: return beanVariant ? 15 : 14;
    case 1:
    case 2: return -1;
    case 3: return 409;
    case 4: return 404;
    case 5: return 411;
    case 7: return 16;
    case 8: return 275;
    case 9: return 274;
    case 10: return 7;
    case 11: return 272;
    case 12: return 273;
    case 13: return 281;
    case 14: return 278;
    case 15: return 280;
    default: return 0;
  }
}

std::string Describe(const RequestAward& r) {
  return fmt::format(
      "{{OpenID:{} Times:{} UUID:{} AppID:{} ChannelID:{} MchID:{} Func:{} ShareType:{} ShareStatus:{} ShareMsg:{} "
      "TS:{} Custom:{} GameID:{}}}",
      r.OpenID, r.Times, r.UUID, r.AppID, r.ChannelID, r.MchID, r.Func, r.ShareType, r.ShareStatus, r.ShareMsg, r.TS,
      r.Custom, r.GameID);
}

std::string Describe(const ResponseCommon& r) {
  return fmt::format("{{Code:{} Msg:{} Prop:{} Data:<nil>}}", r.Code, r.Msg, r.Prop);
}

Awarder::Awarder(Deps deps, AwarderOptions options) : deps_(std::move(deps)), options_(options) {}

std::optional<Awarder::Rule> Awarder::FuncAwardHandles(const std::string& func) {
  static const std::unordered_map<std::string, Rule> table = [] {
    const std::pair<const char*, Rule> base[] = {
        {"shake_in_game", &Awarder::awardShake},
        {"hb_shake_in_game", &Awarder::awardShake},
        {"moneytree", &Awarder::awardMoneyTree},
        {"fail_give_money", &Awarder::awardFailGiveMoney},
        {"win_give_money", &Awarder::awardWinGiveMoney},
        {"gd_stage_double", &Awarder::awardGdSjStage},
        {"sj_stage_double", &Awarder::awardGdSjStage},
        {"lack_money", &Awarder::awardLackMoney},
        {"fail_give_money_again", &Awarder::awardFailGiveMoney},
        {"lack_money_again", &Awarder::LackMoneyAgain},
    };
    std::unordered_map<std::string, Rule> t;
    for (const auto& [tag, rule] : base) {
      t.emplace(tag, rule);
      t.emplace(std::string("m-") + tag, rule);
    }
    return t;
  }();
  auto it = table.find(func);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool Awarder::grant(const RequestAward& req, const std::string& optype, const Amounts& amounts,
                    const std::vector<std::string>& ext) const {
  if (!deps_.OpDataXX) return false;
  return deps_.OpDataXX(UserID(req.OpenID), optype, amounts, ext, 0);
}

void Awarder::DetailRequest(const RequestAward& req, ResponseCommon& resp) const {
  auto answer = [&](const errs::Error& e) {
    resp.Code = errs::ErrCode(e);
    resp.Msg = std::string(e.Message());
  };
  if (req.ShareStatus != 0) return answer(errs::Success);
  if (req.Func.empty() || req.MchID.empty()) return answer(errs::MissParam);

  if (auto rule = FuncAwardHandles(req.Func)) {
    Outcome out = (this->**rule)(req);
    resp.Code = out.code;
    resp.Msg = std::move(out.msg);
    resp.Prop = out.amounts ? EncodeAmounts(*out.amounts) : "null";
    return;
  }

  // The configured award of the tag exactly as asked: an "m-" tag has its own entry.
  auto info = deps_.funcs ? deps_.funcs->GetFuncMap(req.Func + "_" + req.MchID) : nullptr;
  if (!info || (info->AwardsType != 0 && info->AwardsType != 1)) return answer(errs::Success);

  const Amounts* amounts = &info->Awards;
  static const Amounts none;
  if (info->AwardsType == 1) {
    auto tier = info->AwardsByNum.find(req.Times);
    // No tier for this count: the operation still goes out, empty, as the prop server expects
    // one per awarded share.
    amounts = tier == info->AwardsByNum.end() ? nullptr : &tier->second;
  }
  const std::vector<std::string> ext = {req.Func, req.ShareType, req.ShareType + std::to_string(req.Times)};
  if (!grant(req, "share", amounts ? *amounts : none, ext)) {
    log::Errorf("opdata err:%s", Describe(req));
    return answer(errs::OpDataFail);
  }
  resp.Prop = amounts ? EncodeAmounts(*amounts) : "null";
  answer(errs::Success);
}

Outcome Awarder::awardShake(const RequestAward& req) const {
  if (req.Custom.empty()) return Answer(errs::MissParam);
  ParsedQuery q = ParseQuery(req.Custom);
  if (q.err) return Answer(errs::ParamInvalid);
  const Values& v = q.values;

  const int shakeIndex = utils::Atoi(v.Get("shake_index"));
  if (shakeIndex == 0) return Answer(errs::MissParam, "shake index was empty");
  std::string date = v.Get("date");
  if (date.empty()) date = Today();
  const int ver = utils::Atoi(v.Get("ver"));
  const int ext = utils::Atoi(v.Get("ext"));
  int serverID = 0, roomID = 0;
  if (ver != 2) {
    serverID = utils::Atoi(v.Get("server_id"));
    if (serverID == 0) return Answer(errs::MissParam, "server id was empty");
    roomID = utils::Atoi(v.Get("room_id"));
    if (roomID == 0) return Answer(errs::MissParam, "room id was empty");
  }

  const std::string awardKey = "shake_award_" + date;
  json::object day;
  if (auto stored = deps_.redis->HGet(Deadline::After(options_.redis_timeout), awardKey, req.OpenID)) {
    std::error_code ec;
    json::value parsed = json::parse(*stored, ec);
    if (!ec && parsed.is_object()) day = std::move(parsed.get_object());
  }
  const std::string index = std::to_string(shakeIndex);
  auto entry = ReadEntry(day, index);
  if (!entry) {
    log::Errorf("[摇一摇]PALLAX道具操作失败,用户：%s,没有奖励信息重复请求", req.OpenID);
    return {std::nullopt, 0, ""};
  }
  if (entry->delivered != 0) {
    log::Errorf("[摇一摇]PALLAX道具操作失败,用户：%s,重复请求奖励", req.OpenID);
    return {std::nullopt, 0, ""};
  }

  const int32_t propID = ShakePropID(entry->propType, ext == 1);
  int64_t count = entry->count;
  if (propID >= 0) {
    // Vouchers are worth real money: never more than 50 from one shake, whatever was stored.
    if (entry->propType == 7 && count > 50) {
      log::Errorf("[摇一摇]礼券警告,用户：%s,操作类型：%d,数量：%d", req.OpenID, 7, count);
      count = 50;
    }
    if (!grant(req, "box", {{propID, count}}, {"shake", req.ShareType, std::to_string(req.GameID)})) {
      log::Errorf("[摇一摇]PALLAX道具操作失败,用户：%s,操作类型：%d,数量：%d", req.OpenID, entry->propType, count);
      // The entry stays undelivered so the player can claim it once the prop server is back.
      return Answer(errs::OpDataFail);
    }
  }

  day[index] = json::array{entry->propType, count, 1, entry->begin, entry->end};
  const Deadline dl = Deadline::After(options_.redis_timeout);
  if (auto r = deps_.redis->HSet(dl, awardKey, {{req.OpenID, json::serialize(day)}}); !r) {
    // The grant went through; only the mark is lost. Say so loudly: the entry can be claimed again.
    log::Error("[摇一摇]mark delivered failed", "userid", req.OpenID, "key", awardKey, "error", r.error());
  }
  const std::string timeKey = "shake_time_" + date;
  const Time now = Time::Now();
  if (auto r = deps_.redis->HSet(dl, timeKey, {{req.OpenID, std::to_string(now.Unix())}}); !r) {
    log::Error("[摇一摇]record claim time failed", "userid", req.OpenID, "error", r.error());
  } else {
    (void)deps_.redis->Expire(dl, timeKey, std::chrono::seconds(86400));
  }

  const std::map<std::string, std::string> record = {
      {"appid", req.AppID},
      {"channelid", req.ChannelID},
      {"action", "ok"},
      {"userid", req.OpenID},
      {"server_id", std::to_string(serverID)},
      {"room_id", std::to_string(roomID)},
      {"shake_index", index},
      {"prop_type", std::to_string(entry->propType)},
      {"prop_count", std::to_string(count)},
      {"prop_begin", std::to_string(entry->begin)},
      {"prop_end", std::to_string(entry->end)},
      {"time", now.String()},
  };
  errs::Error sent = deps_.insertSLS ? deps_.insertSLS("lucky_shake", record)
                                     : errs::Error::New("no platform service client");
  if (sent) log::Error("call pallax.InsertSLS failed", "error", sent);

  if (propID < 0) return {std::nullopt, 0, ""};
  return Granted({{propID, count}});
}

Outcome Awarder::awardMoneyTree(const RequestAward& req) const {
  if (req.OpenID.empty()) return Answer(errs::MissParam);
  static const std::string key = "money_tree_share_money";
  auto stored = deps_.redis->HGet(Deadline::After(options_.redis_timeout), key, req.OpenID);
  if (!stored || stored->empty() || *stored == "0") return Answer(errs::NoAward);
  const int64_t amount = utils::Atoi64(*stored);
  if (!grant(req, "moneytree", {{kBeans, amount}}, {"double", req.ShareType})) {
    log::Errorf("[摇钱树]PALLAX道具操作失败,用户：%s,豆豆数量：%s", req.OpenID, *stored);
    return Answer(errs::OpDataFail);  // the amount stays for the next claim
  }
  if (auto r = deps_.redis->HDel(Deadline::After(options_.redis_timeout), key, req.OpenID); !r) {
    log::Error("[摇钱树]delete claimed amount failed", "userid", req.OpenID, "error", r.error());
  }
  return Granted({{kBeans, amount}});
}

Outcome Awarder::awardGdSjStage(const RequestAward& req) const {
  if (req.OpenID.empty()) return Answer(errs::MissParam);
  const std::string key = req.Func + "_" + req.OpenID;
  auto stored = deps_.redis->Get(Deadline::After(options_.redis_timeout), key);
  if (!stored || stored->empty() || *stored == "0") return Answer(errs::NoAward);
  const int64_t amount = utils::Atoi64(*stored);
  if (!grant(req, "share", {{kBeans, amount}}, {req.Func, req.ShareType})) {
    log::Errorf("[掼蛋升级]PALLAX道具操作失败,用户：%s,豆豆数量：%s", req.OpenID, *stored);
    return Answer(errs::OpDataFail);  // the amount stays for the next claim
  }
  if (auto r = deps_.redis->Del(Deadline::After(options_.redis_timeout), key); !r) {
    log::Error("[掼蛋升级]delete claimed amount failed", "key", key, "error", r.error());
  }
  return Granted({{kBeans, amount}});
}

Outcome Awarder::awardLackMoney(const RequestAward& req) const {
  if (req.OpenID.empty()) return Answer(errs::MissParam);
  const int64_t amount = 100 * int64_t{utils::RandInt(30, 45)};  // 3000, 3100, ... 4400
  if (!grant(req, "share", {{kBeans, amount}}, {req.Func, req.ShareType})) {
    log::Errorf("[豆豆不足]PALLAX道具操作失败,用户：%s,豆豆数量：%d", req.OpenID, amount);
    return Answer(errs::OpDataFail);
  }
  return Granted({{kBeans, amount}}, std::string(errs::Success.Message()));
}

Outcome Awarder::LackMoneyAgain(const RequestAward& req) const {
  if (req.OpenID.empty() || req.Custom.empty()) return Answer(errs::MissParam);
  ParsedQuery q = ParseQuery(req.Custom);
  if (q.err) return Answer(errs::ParamInvalid);
  // No "give" at all reads as 0 and is refused by the range check below like any other bad value.
  const int64_t amount = utils::Atoi64(BeforeDot(q.values.Get("give")));
  if (amount < 3000 || amount > 4500) {
    log::Error("豆豆防刷,限制3000-4500,用户ID:" + req.OpenID + " 客户端传值:" + std::to_string(amount));
    return Answer(errs::NoAward);
  }
  const Amounts amounts = {{kBeans, amount}};
  if (!grant(req, "share", amounts, {"settle", req.ShareType, req.Func})) {
    log::Errorf("[结算界面]PALLAX道具操作失败,用户：%s,prop:%s", req.OpenID, GoMap(amounts));
    return Answer(errs::OpDataFail);
  }
  return Granted(amounts);
}

Outcome Awarder::awardFailGiveMoney(const RequestAward& req) const { return settle(req, false); }
Outcome Awarder::awardWinGiveMoney(const RequestAward& req) const { return settle(req, true); }

// The loss and win screens share one procedure; they differ in the codes of their error answers
// and in how a give with a decimal point reads (the win screen keeps its whole part).
Outcome Awarder::settle(const RequestAward& req, bool win) const {
  if (req.OpenID.empty() || req.Custom.empty()) return Answer(errs::MissParam);
  ParsedQuery q = ParseQuery(req.Custom);
  if (q.err) return win ? Answer(errs::ParamInvalid, "params parse error") : Answer(errs::ParamInvalid);
  const errs::Error& code = win ? errs::MissParam : errs::ParamInvalid;

  const std::string roomText = q.values.Get("room_type");
  if (roomText.empty()) return Answer(code, "room type was empty");
  const int roomType = utils::Atoi(roomText);
  std::string give = q.values.Get("give");
  if (win) give = BeforeDot(std::move(give));
  if (roomType < 0 || roomType > 5) return Answer(code, "room type was error");
  if (give.empty()) return Answer(code, "give was empty");

  int64_t amount = utils::Atoi64(give);
  const Cap& cap = CapOf(roomType);
  if (amount > cap.cap) {
    log::Info(win ? cap.win : cap.loss);
    amount = cap.cap;
  }
  const Amounts amounts = {{kBeans, amount}};
  if (!grant(req, "share", amounts, {"settle", req.ShareType, req.Func})) {
    log::Errorf("[结算界面]PALLAX道具操作失败,用户：%s,prop:%s", req.OpenID, GoMap(amounts));
    return Answer(errs::OpDataFail);
  }
  return Granted(amounts);
}

}  // namespace share::award
