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
#include "storage/redis/async.h"

namespace share::award {

namespace json = boost::json;
template <class T>
using Task = boost::asio::awaitable<T>;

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
// The Lua scripts that make a claim atomic. Each runs on the award Redis as one step, so no
// other claim (on this or another instance) sees the value between its read and its removal.
//
// Takes a hash field that holds something to claim: returns {value, the key's ms to live} and
// removes the field; nil (and the field untouched) for a missing, empty or "0" value.
constexpr std::string_view kTakeField = R"lua(
local v = redis.call('HGET', KEYS[1], ARGV[1])
if not v or v == '' or v == '0' then return false end
local ttl = redis.call('PTTL', KEYS[1])
redis.call('HDEL', KEYS[1], ARGV[1])
return {v, ttl}
)lua";
// The same for a whole string key.
constexpr std::string_view kTakeKey = R"lua(
local v = redis.call('GET', KEYS[1])
if not v or v == '' or v == '0' then return false end
local ttl = redis.call('PTTL', KEYS[1])
redis.call('DEL', KEYS[1])
return {v, ttl}
)lua";
// Puts a taken field back unless the field has a value again; a hash that vanished with the
// field gets its time to live back. 1 when put back.
constexpr std::string_view kPutBackField = R"lua(
if redis.call('HSETNX', KEYS[1], ARGV[1], ARGV[2]) == 0 then return 0 end
local ttl = tonumber(ARGV[3])
if ttl > 0 and redis.call('PTTL', KEYS[1]) == -1 then redis.call('PEXPIRE', KEYS[1], ttl) end
return 1
)lua";
// Puts a taken key back, with its time to live, unless it exists again. 1 when put back.
constexpr std::string_view kPutBackKey = R"lua(
local ttl = tonumber(ARGV[2])
local r
if ttl > 0 then r = redis.call('SET', KEYS[1], ARGV[1], 'PX', ttl, 'NX') else r = redis.call('SET', KEYS[1], ARGV[1], 'NX') end
if r then return 1 end
return 0
)lua";
// Replaces a hash field only while it still holds the text it was read with: 1 when replaced.
// The shake rule edits one entry of the player's day object this way, so an edit never
// overwrites a change made since its read (another prize marked, an entry the platform added).
constexpr std::string_view kSwapField = R"lua(
if redis.call('HGET', KEYS[1], ARGV[1]) ~= ARGV[2] then return 0 end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[3])
return 1
)lua";

// Tries of a compare-and-set on one player's day object before giving up: each failed try means
// the object changed in between, which only other claims of the same player do.
constexpr int kSwapTries = 16;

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

std::optional<uint32_t> UserID(std::string_view openID) {
  if (openID.empty() || openID.size() > 10 || openID[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : openID) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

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

std::string PropText(const ResponseCommon& r) {
  if (!r.Ran) return "";
  return r.Prop ? EncodeAmounts(*r.Prop) : "null";
}

std::string Describe(const ResponseCommon& r) {
  return fmt::format("{{Code:{} Msg:{} Prop:{} Data:<nil>}}", r.Code, r.Msg, PropText(r));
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

Deadline Awarder::redisBy(Deadline deadline) const { return deadline.Min(Deadline::After(options_.redis_timeout)); }

Task<Grant> Awarder::grant(const RequestAward& req, uint32_t user, std::string optype, Amounts amounts,
                           std::vector<std::string> ext, std::string claim) const {
  Grant g = Grant::NotSent;
  if (deps_.OpDataXX) {
    // The amounts stay here for the line below: the grant gets its own copy.
    auto sent = deps_.OpDataXX(user, std::move(optype), amounts, std::move(ext), 0);
    g = co_await std::move(sent);
  }
  if (g == Grant::Unknown) {
    // The player is told it failed and cannot claim it again: what the prop server did is for
    // the reconciliation to find out, from this line.
    log::Warn("prop grant outcome unknown", "userid", user, "openid", req.OpenID, "func", req.Func, "claim", claim,
              "amounts", log::Raw{EncodeAmounts(amounts)});
  }
  co_return g;
}

namespace {

bool Definite(Grant g) { return g == Grant::Refused || g == Grant::NotSent; }

// A take script's answer of {value, ttl}, or nothing for nil.
template <class Taken>
errs::Result<std::optional<Taken>> TakenOf(errs::Result<redis::Reply> r) {
  if (!r) return errs::Unexpected(r.error());
  if (r->type == redis::Reply::Type::Nil) return std::optional<Taken>();
  if (r->type != redis::Reply::Type::Array || r->elements.size() != 2) {
    return errs::Unexpected(errs::Error::New("unexpected reply to the claim script"));
  }
  return std::optional<Taken>(Taken{r->elements[0].str, r->elements[1].integer});
}

}  // namespace

// The scripts' keys and arguments go in locals, and every call with arguments to build is made
// on a line of its own before it is awaited: g++ 12 cannot keep a braced list inside a co_await
// expression and mishandles temporaries with destructors there.
Task<errs::Result<std::optional<Awarder::Taken>>> Awarder::takeField(std::string key, std::string field,
                                                                      Deadline deadline) const {
  const std::vector<std::string> keys{std::move(key)}, args{std::move(field)};
  auto r = co_await deps_.redis->Eval(redisBy(deadline), kTakeField, keys, args);
  co_return TakenOf<Taken>(std::move(r));
}

Task<errs::Result<std::optional<Awarder::Taken>>> Awarder::takeKey(std::string key, Deadline deadline) const {
  const std::vector<std::string> keys{std::move(key)};
  auto r = co_await deps_.redis->Eval(redisBy(deadline), kTakeKey, keys);
  co_return TakenOf<Taken>(std::move(r));
}

// A put-back follows a grant, which the request's deadline does not cut short: it has its own
// budget, or a refusal that came late would lose the player's claim.
Task<void> Awarder::putBackField(std::string key, std::string field, Taken taken) const {
  const std::vector<std::string> keys{key}, args{field, taken.value, std::to_string(taken.pttl)};
  auto r = co_await deps_.redis->Eval(Deadline::After(options_.redis_timeout), kPutBackField, keys, args);
  if (!r) {
    log::Error("award claim not put back", "key", key, "field", field, "value", taken.value, "error", r.error());
  } else if (r->integer == 0) {
    log::Warn("award claim not put back: a newer value is in place", "key", key, "field", field, "value", taken.value);
  }
}

Task<void> Awarder::putBackKey(std::string key, Taken taken) const {
  const std::vector<std::string> keys{key}, args{taken.value, std::to_string(taken.pttl)};
  auto r = co_await deps_.redis->Eval(Deadline::After(options_.redis_timeout), kPutBackKey, keys, args);
  if (!r) {
    log::Error("award claim not put back", "key", key, "value", taken.value, "error", r.error());
  } else if (r->integer == 0) {
    log::Warn("award claim not put back: a newer value is in place", "key", key, "value", taken.value);
  }
}

Task<ResponseCommon> Awarder::DetailRequest(RequestAward req, Deadline deadline) const {
  ResponseCommon resp;
  auto answer = [&resp](const errs::Error& e) {
    resp.Code = errs::ErrCode(e);
    resp.Msg = std::string(e.Message());
  };
  if (req.ShareStatus != 0) {
    answer(errs::Success);
    co_return resp;
  }
  if (req.Func.empty() || req.MchID.empty()) {
    answer(errs::MissParam);
    co_return resp;
  }

  if (auto rule = FuncAwardHandles(req.Func)) {
    auto run = (this->**rule)(req, deadline);
    Outcome out = co_await std::move(run);
    resp.Code = out.code;
    resp.Msg = std::move(out.msg);
    resp.Ran = true;
    resp.Prop = std::move(out.amounts);
    co_return resp;
  }

  // The configured award of the tag exactly as asked: an "m-" tag has its own entry.
  const std::string funcKey = req.Func + "_" + req.MchID;
  auto info = deps_.funcs ? deps_.funcs->GetFuncMap(funcKey) : nullptr;
  if (!info || (info->AwardsType != 0 && info->AwardsType != 1)) {
    answer(errs::Success);
    co_return resp;
  }
  const auto user = UserID(req.OpenID);
  if (!user) {
    answer(errs::ParamInvalid);
    co_return resp;
  }

  const Amounts* amounts = &info->Awards;
  if (info->AwardsType == 1) {
    auto tier = info->AwardsByNum.find(req.Times);
    // No tier for this count: the operation still goes out, empty, as the prop server expects
    // one per awarded share.
    amounts = tier == info->AwardsByNum.end() ? nullptr : &tier->second;
  }
  std::vector<std::string> ext = {req.Func, req.ShareType, req.ShareType + std::to_string(req.Times)};
  auto sending = grant(req, *user, "share", amounts ? *amounts : Amounts{}, std::move(ext), funcKey);
  const Grant g = co_await std::move(sending);
  if (g != Grant::Granted) {
    log::Errorf("opdata err:%s", Describe(req));
    answer(errs::OpDataFail);
    co_return resp;
  }
  resp.Ran = true;
  if (amounts) resp.Prop = *amounts;
  answer(errs::Success);
  co_return resp;
}

namespace {

// The player's day object as stored: the text (nothing when the field is missing or could not be
// read) and its JSON (empty when missing or not an object).
struct Day {
  std::optional<std::string> text;
  json::object object;
};
Task<Day> ReadDay(redis::Async& rc, Deadline dl, std::string key, std::string field) {
  Day d;
  auto stored = co_await rc.HGet(dl, key, field);
  if (stored) {
    d.text = std::move(*stored);
    std::error_code ec;
    json::value parsed = json::parse(*d.text, ec);
    if (!ec && parsed.is_object()) d.object = std::move(parsed.get_object());
  }
  co_return d;
}

Task<errs::Result<bool>> SwapField(redis::Async& rc, Deadline dl, std::string key, std::string field, std::string was,
                                   std::string now) {
  const std::vector<std::string> keys{std::move(key)}, args{std::move(field), std::move(was), std::move(now)};
  auto r = co_await rc.Eval(dl, kSwapField, keys, args);
  if (!r) co_return errs::Unexpected(r.error());
  co_return r->integer == 1;
}

// Gives entry `index` of the day object its value from before the claim, but only while it still
// reads as the claim marked it: whatever changed it since (the platform) wins. It follows a grant,
// so it has its own budget (see Awarder::putBackField).
Task<void> PutShakeBack(redis::Async& rc, std::chrono::milliseconds timeout, std::string key, std::string openID,
                        std::string index, json::array marked, json::value unclaimed) {
  for (int tries = 0; tries < kSwapTries; ++tries) {
    const Deadline dl = Deadline::After(timeout);
    auto read = ReadDay(rc, dl, key, openID);
    Day day = co_await std::move(read);
    auto it = day.object.find(index);
    if (!day.text || it == day.object.end() || it->value() != json::value(marked)) {
      log::Warn("[摇一摇]claim not put back: the entry changed", "userid", openID, "key", key, "index", index);
      co_return;
    }
    it->value() = unclaimed;
    auto swap = SwapField(rc, dl, key, openID, *day.text, json::serialize(day.object));
    auto swapped = co_await std::move(swap);
    if (!swapped) {
      log::Error("[摇一摇]claim not put back", "userid", openID, "key", key, "index", index, "error", swapped.error());
      co_return;
    }
    if (*swapped) co_return;
  }
  log::Error("[摇一摇]claim not put back", "userid", openID, "key", key, "index", index, "error",
             "the day object kept changing");
}

}  // namespace

Task<Outcome> Awarder::awardShake(const RequestAward& req, Deadline deadline) const {
  if (req.Custom.empty()) co_return Answer(errs::MissParam);
  ParsedQuery q = ParseQuery(req.Custom);
  if (q.err) co_return Answer(errs::ParamInvalid);
  const Values& v = q.values;

  const int shakeIndex = utils::Atoi(v.Get("shake_index"));
  if (shakeIndex == 0) co_return Answer(errs::MissParam, "shake index was empty");
  std::string date = v.Get("date");
  if (date.empty()) date = Today();
  const int ver = utils::Atoi(v.Get("ver"));
  const int ext = utils::Atoi(v.Get("ext"));
  int serverID = 0, roomID = 0;
  if (ver != 2) {
    serverID = utils::Atoi(v.Get("server_id"));
    if (serverID == 0) co_return Answer(errs::MissParam, "server id was empty");
    roomID = utils::Atoi(v.Get("room_id"));
    if (roomID == 0) co_return Answer(errs::MissParam, "room id was empty");
  }
  const auto user = UserID(req.OpenID);
  if (!user) co_return Answer(errs::ParamInvalid);

  const std::string awardKey = "shake_award_" + date;
  const std::string index = std::to_string(shakeIndex);
  const std::string claim = awardKey + ":" + req.OpenID + ":" + index;

  // The entry is marked delivered before the grant, by a compare-and-set of the day object, so
  // two claims of one prize cannot both pass the check. A set that finds the object changed
  // reads it again and redoes the edit on what is there now.
  ShakeEntry entry;
  json::value unclaimed;  // the entry as it was, to put back
  json::array marked;     // the entry as marked
  int32_t propID = 0;
  int64_t count = 0;
  for (int tries = 0;; ++tries) {
    const Deadline dl = redisBy(deadline);
    auto read = ReadDay(*deps_.redis, dl, awardKey, req.OpenID);
    Day day = co_await std::move(read);
    auto found = ReadEntry(day.object, index);
    if (!found) {
      log::Errorf("[摇一摇]PALLAX道具操作失败,用户：%s,没有奖励信息重复请求", req.OpenID);
      co_return Outcome{std::nullopt, 0, ""};
    }
    if (found->delivered != 0) {
      log::Errorf("[摇一摇]PALLAX道具操作失败,用户：%s,重复请求奖励", req.OpenID);
      co_return Outcome{std::nullopt, 0, ""};
    }
    entry = *found;
    propID = ShakePropID(entry.propType, ext == 1);
    count = entry.count;
    // Vouchers are worth real money: never more than 50 from one shake, whatever was stored.
    if (propID >= 0 && entry.propType == 7 && count > 50) count = 50;
    unclaimed = day.object[index];
    marked = json::array{entry.propType, count, 1, entry.begin, entry.end};
    day.object[index] = marked;
    auto swap = SwapField(*deps_.redis, dl, awardKey, req.OpenID, *day.text, json::serialize(day.object));
    auto swapped = co_await std::move(swap);
    if (!swapped) {
      // Not marked, or not known to be: nothing is granted. Had the set gone through, the entry
      // reads as delivered from now on; this line is what tells.
      log::Error("[摇一摇]mark delivered failed", "userid", req.OpenID, "key", awardKey, "index", index, "error",
                 swapped.error());
      co_return Outcome{std::nullopt, 0, ""};
    }
    if (*swapped) break;
    if (tries + 1 == kSwapTries) {
      log::Error("[摇一摇]mark delivered failed", "userid", req.OpenID, "key", awardKey, "index", index, "error",
                 "the day object kept changing");
      co_return Outcome{std::nullopt, 0, ""};
    }
  }

  Grant granted = Grant::Granted;  // types that grant nothing through the prop server count as granted
  if (propID >= 0) {
    if (count != entry.count) log::Errorf("[摇一摇]礼券警告,用户：%s,操作类型：%d,数量：%d", req.OpenID, 7, entry.count);
    Amounts amounts = {{propID, count}};
    std::vector<std::string> extra = {"shake", req.ShareType, std::to_string(req.GameID)};
    auto sending = grant(req, *user, "box", std::move(amounts), std::move(extra), claim);
    granted = co_await std::move(sending);
    if (granted != Grant::Granted) {
      log::Errorf("[摇一摇]PALLAX道具操作失败,用户：%s,操作类型：%d,数量：%d", req.OpenID, entry.propType, count);
    }
    if (Definite(granted)) {
      // The entry goes back to undelivered so the player can claim it once the prop server is
      // back.
      auto putBack = PutShakeBack(*deps_.redis, options_.redis_timeout, awardKey, req.OpenID, index, marked, unclaimed);
      co_await std::move(putBack);
      co_return Answer(errs::OpDataFail);
    }
  }

  // The entry is marked delivered by now: the claim's time is recorded on its own budget (see
  // AwarderOptions).
  const std::string timeKey = "shake_time_" + date;
  const Time now = Time::Now();
  const Deadline dl = Deadline::After(options_.redis_timeout);
  const std::vector<std::pair<std::string, std::string>> claimed{{req.OpenID, std::to_string(now.Unix())}};
  auto recorded = co_await deps_.redis->HSet(dl, timeKey, claimed);
  if (!recorded) {
    log::Error("[摇一摇]record claim time failed", "userid", req.OpenID, "error", recorded.error());
  } else {
    (void)co_await deps_.redis->Expire(dl, timeKey, std::chrono::seconds(86400));
  }
  // The statistics record says a prize was delivered: not sent while that is unknown.
  if (granted == Grant::Unknown) co_return Answer(errs::OpDataFail);

  const std::map<std::string, std::string> record = {
      {"appid", req.AppID},
      {"channelid", req.ChannelID},
      {"action", "ok"},
      {"userid", req.OpenID},
      {"server_id", std::to_string(serverID)},
      {"room_id", std::to_string(roomID)},
      {"shake_index", index},
      {"prop_type", std::to_string(entry.propType)},
      {"prop_count", std::to_string(count)},
      {"prop_begin", std::to_string(entry.begin)},
      {"prop_end", std::to_string(entry.end)},
      {"time", now.String()},
  };
  errs::Error sent = deps_.insertSLS ? deps_.insertSLS("lucky_shake", record)
                                     : errs::Error::New("no platform service client");
  if (sent) log::Error("call pallax.InsertSLS failed", "error", sent);

  if (propID < 0) co_return Outcome{std::nullopt, 0, ""};
  co_return Granted({{propID, count}});
}

Task<Outcome> Awarder::awardMoneyTree(const RequestAward& req, Deadline deadline) const {
  if (req.OpenID.empty()) co_return Answer(errs::MissParam);
  const auto user = UserID(req.OpenID);
  if (!user) co_return Answer(errs::ParamInvalid);
  static const std::string key = "money_tree_share_money";
  auto take = takeField(key, req.OpenID, deadline);
  auto taken = co_await std::move(take);
  if (!taken) log::Warn("[摇钱树]claim failed", "userid", req.OpenID, "key", key, "error", taken.error());
  if (!taken || !*taken) co_return Answer(errs::NoAward);
  const std::string stored = (*taken)->value;
  const int64_t amount = utils::Atoi64(stored);
  std::vector<std::string> ext = {"double", req.ShareType};
  auto sending = grant(req, *user, "moneytree", Amounts{{kBeans, amount}}, std::move(ext), key + ":" + req.OpenID);
  const Grant g = co_await std::move(sending);
  if (g != Grant::Granted) {
    log::Errorf("[摇钱树]PALLAX道具操作失败,用户：%s,豆豆数量：%s", req.OpenID, stored);
    if (Definite(g)) {
      auto putBack = putBackField(key, req.OpenID, **taken);  // the amount stays for the next claim
      co_await std::move(putBack);
    }
    co_return Answer(errs::OpDataFail);
  }
  co_return Granted({{kBeans, amount}});
}

Task<Outcome> Awarder::awardGdSjStage(const RequestAward& req, Deadline deadline) const {
  if (req.OpenID.empty()) co_return Answer(errs::MissParam);
  const auto user = UserID(req.OpenID);
  if (!user) co_return Answer(errs::ParamInvalid);
  const std::string key = req.Func + "_" + req.OpenID;
  auto take = takeKey(key, deadline);
  auto taken = co_await std::move(take);
  if (!taken) log::Warn("[掼蛋升级]claim failed", "userid", req.OpenID, "key", key, "error", taken.error());
  if (!taken || !*taken) co_return Answer(errs::NoAward);
  const std::string stored = (*taken)->value;
  const int64_t amount = utils::Atoi64(stored);
  std::vector<std::string> ext = {req.Func, req.ShareType};
  auto sending = grant(req, *user, "share", Amounts{{kBeans, amount}}, std::move(ext), key);
  const Grant g = co_await std::move(sending);
  if (g != Grant::Granted) {
    log::Errorf("[掼蛋升级]PALLAX道具操作失败,用户：%s,豆豆数量：%s", req.OpenID, stored);
    if (Definite(g)) {
      auto putBack = putBackKey(key, **taken);  // the amount stays for the next claim
      co_await std::move(putBack);
    }
    co_return Answer(errs::OpDataFail);
  }
  co_return Granted({{kBeans, amount}});
}

Task<Outcome> Awarder::awardLackMoney(const RequestAward& req, Deadline) const {
  if (req.OpenID.empty()) co_return Answer(errs::MissParam);
  const auto user = UserID(req.OpenID);
  if (!user) co_return Answer(errs::ParamInvalid);
  const int64_t amount = 100 * int64_t{utils::RandInt(30, 45)};  // 3000, 3100, ... 4400
  std::vector<std::string> ext = {req.Func, req.ShareType};
  auto sending = grant(req, *user, "share", Amounts{{kBeans, amount}}, std::move(ext), req.Func);
  const Grant g = co_await std::move(sending);
  if (g != Grant::Granted) {
    log::Errorf("[豆豆不足]PALLAX道具操作失败,用户：%s,豆豆数量：%d", req.OpenID, amount);
    co_return Answer(errs::OpDataFail);
  }
  co_return Granted({{kBeans, amount}}, std::string(errs::Success.Message()));
}

Task<Outcome> Awarder::LackMoneyAgain(const RequestAward& req, Deadline) const {
  if (req.OpenID.empty() || req.Custom.empty()) co_return Answer(errs::MissParam);
  const auto user = UserID(req.OpenID);
  if (!user) co_return Answer(errs::ParamInvalid);
  ParsedQuery q = ParseQuery(req.Custom);
  if (q.err) co_return Answer(errs::ParamInvalid);
  // No "give" at all reads as 0 and is refused by the range check below like any other bad value.
  const int64_t amount = utils::Atoi64(BeforeDot(q.values.Get("give")));
  if (amount < 3000 || amount > 4500) {
    log::Error("豆豆防刷,限制3000-4500,用户ID:" + req.OpenID + " 客户端传值:" + std::to_string(amount));
    co_return Answer(errs::NoAward);
  }
  const Amounts amounts = {{kBeans, amount}};
  std::vector<std::string> ext = {"settle", req.ShareType, req.Func};
  auto sending = grant(req, *user, "share", amounts, std::move(ext), req.Func);
  const Grant g = co_await std::move(sending);
  if (g != Grant::Granted) {
    log::Errorf("[结算界面]PALLAX道具操作失败,用户：%s,prop:%s", req.OpenID, GoMap(amounts));
    co_return Answer(errs::OpDataFail);
  }
  co_return Granted(amounts);
}

Task<Outcome> Awarder::awardFailGiveMoney(const RequestAward& req, Deadline) const { return settle(req, false); }
Task<Outcome> Awarder::awardWinGiveMoney(const RequestAward& req, Deadline) const { return settle(req, true); }

// The loss and win screens share one procedure; they differ in the codes of their error answers
// and in how a give with a decimal point reads (the win screen keeps its whole part).
Task<Outcome> Awarder::settle(const RequestAward& req, bool win) const {
  if (req.OpenID.empty() || req.Custom.empty()) co_return Answer(errs::MissParam);
  const auto user = UserID(req.OpenID);
  if (!user) co_return Answer(errs::ParamInvalid);
  ParsedQuery q = ParseQuery(req.Custom);
  if (q.err) co_return win ? Answer(errs::ParamInvalid, "params parse error") : Answer(errs::ParamInvalid);
  const errs::Error& code = win ? errs::MissParam : errs::ParamInvalid;

  const std::string roomText = q.values.Get("room_type");
  if (roomText.empty()) co_return Answer(code, "room type was empty");
  const int roomType = utils::Atoi(roomText);
  std::string give = q.values.Get("give");
  if (win) give = BeforeDot(std::move(give));
  if (roomType < 0 || roomType > 5) co_return Answer(code, "room type was error");
  if (give.empty()) co_return Answer(code, "give was empty");

  int64_t amount = utils::Atoi64(give);
  const Cap& cap = CapOf(roomType);
  if (amount > cap.cap) {
    log::Info(win ? cap.win : cap.loss);
    amount = cap.cap;
  }
  // The amount is the client's word: a negative one would take beans away, and nothing is no
  // grant at all.
  if (amount <= 0) co_return Answer(errs::NoAward);
  const Amounts amounts = {{kBeans, amount}};
  std::vector<std::string> ext = {"settle", req.ShareType, req.Func};
  auto sending = grant(req, *user, "share", amounts, std::move(ext), req.Func);
  const Grant g = co_await std::move(sending);
  if (g != Grant::Granted) {
    log::Errorf("[结算界面]PALLAX道具操作失败,用户：%s,prop:%s", req.OpenID, GoMap(amounts));
    co_return Answer(errs::OpDataFail);
  }
  co_return Granted(amounts);
}

}  // namespace share::award
