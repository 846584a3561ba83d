// GetLimit and ShareData, and what the four operations share.
#include "ops/ops.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <boost/json.hpp>
#include <functional>

#include "base/log.h"
#include "base/time.h"
#include "base/utils.h"
#include "shards/runtime.h"

namespace share::ops {

namespace detail {

// The date form is matched as a prefix, so a regdate with a time after the day still counts, while
// the six-digit form has to match in full.
std::string IsNew(std::string_view regdate, Time now) {
  std::string day = now.String().substr(0, 10);  // 2024-03-05
  // The offsets below count on exactly ten characters. A shorter time string skips both
  // comparisons and gives "0".
  if (day.size() == 10) {
    if (regdate.starts_with(day)) return "1";
    std::string shortDay = day.substr(2, 2) + day.substr(5, 2) + day.substr(8, 2);  // 240305
    if (regdate == shortDay) return "1";
  }
  return "0";
}

// With "1001", platform 1 gives "1001" and platform 2 gives "1002".
std::string AppIDStat(std::string_view appID, int32_t platform) {
  int64_t id = utils::Atoi64(appID);
  if ((platform & 1) == 0) ++id;
  return std::to_string(id);
}

std::string PlatformIDStat(int32_t platform) { return (platform & 1) ? "11" : "12"; }

// A message that can't be printed becomes "{}", so the log line around it is still written. Fields
// at their default value are left out, as protobuf's printer does unless told otherwise.
std::string MessageJSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(m, &out, o).ok()) return "{}";
  return out;
}

}  // namespace detail

namespace {

// Zero means no time was recorded. Without that test it would be taken as a moment in 1970 and
// compared like a real day.
bool SameLocalDay(int64_t unixA, Time b) { return unixA != 0 && Time::FromUnix(unixA).LocalDay() == b.LocalDay(); }

// GetLimit and ShareData both take their share total from here, so the two replies count the same
// three kinds of share.
int32_t Shares(const players::PlayerData& d) {
  return d.TodayShareToTimeline + d.TodayShareToGroup + d.TodayShareToFriend;
}
int32_t Ads(const players::PlayerData& d) { return d.TodayAppAD + d.TodayAD; }

// A limit of zero or less switches the check off. With a limit of 3, counts 0 to 2 pass and 3 is
// limited. Fission sets the inviter's count back to 0, which lifts the restriction again.
bool FissionLimited(const limit::Limit& lim, const players::PlayerData& d) {
  return lim.FissionUserShareCount > 0 && d.FissionUserShareCount >= lim.FissionUserShareCount;
}

}  // namespace

// Several fields change name on the way: Shared becomes share_limit, SharedAward share_a_limit,
// Times use_limit and AdShowLimit ad_show_all. A field added to RespShareData has to be added here
// and in ToJSON, or one front door will lack it.
void ToProto(const RespShareData& r, pb::ShareData* out) {
  out->set_type(r.Type);
  out->set_func(r.Func);
  out->set_material(r.Material);
  out->set_material_id(r.MaterialId);
  out->set_wx_id(r.WxId);
  out->set_is_system_share(r.IsSysShare);
  out->set_domain(r.Domain);
  out->set_title(r.Title);
  out->set_url(r.Url);
  out->set_image(r.Image);
  out->set_text(r.Text);
  out->set_share_limit(r.Shared);
  out->set_share_a_limit(r.SharedAward);
  out->set_ad_limit(r.Ad);
  out->set_ad_a_limit(r.AdAward);
  out->set_use_limit(r.Times);
  out->set_ad_show_all(r.AdShowLimit);
  out->set_share_show_all(r.ShareShowLimit);
  out->set_fission_user_share_count(r.FissionUserShareCount);
  out->set_uuid(r.Uuid);
  out->set_method(r.Method);
  out->set_transmitargs(r.Transmitargs);
  out->set_needreport(r.Needreport);
  out->set_syncreport(r.Syncreport);
}

// The keys differ from the proto names in places: Text is "desc" here, FissionUserShareCount is
// "fusc", and the material and wx ids lose their underscore. Every key is written, also at zero or
// empty.
std::string ToJSON(const RespShareData& r) {
  boost::json::object o;
  o["type"] = r.Type;
  o["func"] = r.Func;
  o["material"] = r.Material;
  o["materialid"] = r.MaterialId;
  o["wxid"] = r.WxId;
  o["is_system_share"] = r.IsSysShare;
  o["domain"] = r.Domain;
  o["title"] = r.Title;
  o["url"] = r.Url;
  o["image"] = r.Image;
  o["desc"] = r.Text;
  o["share_limit"] = r.Shared;
  o["share_a_limit"] = r.SharedAward;
  o["ad_limit"] = r.Ad;
  o["ad_a_limit"] = r.AdAward;
  o["use_limit"] = r.Times;
  o["ad_show_all"] = r.AdShowLimit;
  o["share_show_all"] = r.ShareShowLimit;
  o["fusc"] = r.FissionUserShareCount;
  o["uuid"] = r.Uuid;
  o["method"] = r.Method;
  o["transmitargs"] = r.Transmitargs;
  o["needreport"] = r.Needreport;
  o["syncreport"] = r.Syncreport;
  return boost::json::serialize(o);
}

// Works in two steps: the request first counts itself as a user of the player's entry under mu_,
// then waits for that entry's own mutex with mu_ free. Waiting under mu_ would stall requests for
// all other players.
boost::asio::awaitable<PlayerLocks::Guard> PlayerLocks::Lock(std::string_view mchID, std::string_view openID,
                                                              Deadline deadline) {
  std::string key;
  key.reserve(mchID.size() + 1 + openID.size());
  // The zero byte keeps pairs apart that would join to the same text: "ab" with "c" and "a" with
  // "bc" get different keys.
  key.append(mchID).append(1, '\0').append(openID);
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    // Counted before the wait, so the present holder's release can't erase the entry while this
    // request is queued on it.
    ++slot->users;
    // The entry lives on the heap, so the pointer holds even when other requests insert players
    // and the map rehashes.
    entry = slot.get();  // stays while users > 0
  }
  // The deadline's point in time, or no bound at all.
  const auto until = deadline.IsSet() ? deadline.When() : shards::Clock::time_point::max();
  shards::AsyncMutex::Guard held = co_await entry->mu.Lock(until);
  // The deadline passed first. The count taken above has to be given back here, since the empty
  // guard returned has no owner to release it.
  if (!held) {
    release(key);
    co_return Guard();
  }
  // From here the guard owns both the mutex and the count. Its Unlock frees the mutex first and
  // then calls release, because release may destroy the entry the mutex is in.
  co_return Guard(this, std::move(key), std::move(held));
}

// Gives back one count, and the last user out erases the entry. With one request holding and one
// waiting, users goes from 2 to 1 and the entry stays; the second release brings it to 0 and
// removes it. This keeps the map from growing with every player ever seen.
void PlayerLocks::release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && --it->second->users == 0) entries_.erase(it);
}

size_t PlayerLocks::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {

// The merchant record stays null, as callers of the blocking forms have none to pass.
RequestContext ContextOf(Deadline deadline, const std::string& reqID) {
  RequestContext ctx;
  ctx.deadline = deadline;
  ctx.req_id = reqID;
  return ctx;
}

}  // namespace

// The coroutine keeps only a reference to the context. The temporary made here lives until the
// whole expression ends, so it outlasts the wait; storing the awaitable first and waiting in a
// later statement would leave that reference dangling. The three forms below rely on the same.
errs::Error Service::GetLimit(Deadline deadline, const pb::ArgLimit& arg, pb::LimitInfo* reply) {
  return shards::Wait(GetLimit(ContextOf(deadline, arg.req_id()), arg, reply));
}
errs::Error Service::ShareData(Deadline deadline, const pb::ArgShare& arg, RespShareData* reply) {
  return shards::Wait(ShareData(ContextOf(deadline, arg.req_id()), arg, reply));
}
errs::Error Service::Report(Deadline deadline, const pb::ArgReport& arg, pb::ReplyReport* reply) {
  return shards::Wait(Report(ContextOf(deadline, arg.req_id()), arg, reply));
}
errs::Error Service::Fission(Deadline deadline, const pb::ArgFission& arg, pb::ResponseCommonStatus* reply) {
  return shards::Wait(Fission(ContextOf(deadline, arg.req_id()), arg, reply));
}

// Only a reference to deps is kept, so it has to outlive the service.
Service::Service(const engine::Deps& deps, Outbound out, Options options)
    : deps_(deps), out_(std::move(out)), options_(std::move(options)) {}

// ---- GetLimit ----

boost::asio::awaitable<errs::Error> Service::GetLimit(const RequestContext& ctx, const pb::ArgLimit& arg,
                                                     pb::LimitInfo* reply) {
  // Rendering the message is skipped when the info line would not be written.
  std::string param = log::Enabled(log::Level::Info) ? detail::MessageJSON(arg) : std::string();
  log::Info("[req] - GetLimit", "req_id", arg.req_id(), "param", log::Raw{param});
  // All the early returns are in getLimit, so each outcome passes through the one response line
  // below.
  errs::Error err = co_await getLimit(ctx, arg, reply);
  if (err) {
    log::Error("[resp] - GetLimit", "req_id", arg.req_id(), "error", err);
  } else if (log::Enabled(log::Level::Info)) {
    log::Info("[resp] - GetLimit", "req_id", arg.req_id(), "result", log::Raw{detail::MessageJSON(*reply)});
  }
  co_return err;
}

boost::asio::awaitable<errs::Error> Service::getLimit(const RequestContext& ctx, const pb::ArgLimit& arg,
                                                     pb::LimitInfo* reply) {
  if (arg.mch_id().empty() || arg.openid().empty() || arg.app_type().empty()) co_return errs::MissParam;

  auto lim = co_await deps_.limits.GetLimitAsync(arg.mch_id(), ctx.deadline);
  if (!lim) {
    log::Error(lim.error().Text(), "req_id", arg.req_id(), "arg", log::Raw{detail::MessageJSON(arg)});
    // The caller sees only the general system error; the cause is in the log line above.
    co_return errs::System;
  }
  // The reference points into what lim holds, so lim has to stay in scope for as long as l is
  // used.
  const limit::Limit& l = **lim;

  players::Player player(deps_.players, arg.mch_id(), arg.openid());
  // The load gets the earlier of the caller's deadline and the operation's own bound. Nothing is
  // saved here, so the player's lock isn't taken.
  if (errs::Error err =
          co_await player.GetPlayerDataAsync(ctx.deadline.Min(Deadline::After(options_.limitPlayerTimeout)))) {
    log::Warn("get player failed", "req_id", arg.req_id(), "arg", log::Raw{detail::MessageJSON(arg)}, "error", err);
    // A failed load doesn't fail the request: the reply then shows zero counters together with the
    // real limits.
    player.Data = {};
  }
  const auto& d = player.Data;

  reply->set_shared(Shares(d));
  reply->set_shared_award(d.TodayAwardShares);
  reply->set_ad(Ads(d));
  reply->set_ad_award(d.TodayAwardAds);
  reply->set_fission_user_share_count(d.FissionUserShareCount);
  // These are the mini-game values. The app, VIP and fission cases further down overwrite them,
  // and the last one that applies wins.
  reply->set_ad_show_limit(l.ClientAD);
  reply->set_share_show_limit(l.MiniGameShareShowNormal);

  auto funcs = co_await deps_.funcs.GetIsWardFuncAsync(arg.mch_id(), arg.platform(), ctx.deadline);
  if (!funcs) {
    // One line carrying the request, as operators grep for it.
    log::Error(fmt::format("limit error:{} [req] - GetLimit req_id {} param {}", funcs.error().Text(), arg.req_id(),
                           detail::MessageJSON(arg)));
    co_return funcs.error();
  }
  // Read once, so that all function points are judged against the same day even if midnight passes
  // during the loop.
  Time now = Time::Now();
  auto& fsc = *reply->mutable_fsc();
  for (auto& [tag, limits] : *funcs) {
    int32_t used = 0;
    // A count last changed on another day is shown as 0; the player's data is not altered.
    if (auto it = d.FuncStatusMap.find(tag); it != d.FuncStatusMap.end() && SameLocalDay(it->second.LastTime, now)) {
      used = it->second.Val;
    }
    pb::Items items;
    for (int32_t v : limits) items.add_item(v);
    // Today's use goes last, after the configured limits: limits 5 and 3 with 2 uses give the
    // items 5, 3, 2.
    items.add_item(used);
    fsc[tag] = std::move(items);
  }

  bool app = arg.app_type() == engine::AppTypeApp;
  if (app) {
    reply->set_ad_show_limit(l.ClientAdApp);
    reply->set_share_show_limit(l.AppShareShowNormal);
  }
  // Has to follow the app case, since the VIP value replaces the advert limit for both app types.
  if (arg.vipvalue() > 0) reply->set_ad_show_limit(l.VipDailyAd);
  if (FissionLimited(l, d)) reply->set_share_show_limit(app ? l.AppShareShowLimit : l.MiniGameShareShowLimit);
  reply->set_times(0);
  co_return errs::Error{};
}

// ---- ShareData ----

boost::asio::awaitable<errs::Error> Service::ShareData(const RequestContext& ctx, const pb::ArgShare& arg,
                                                      RespShareData* reply) {
  std::string param = log::Enabled(log::Level::Info) ? detail::MessageJSON(arg) : std::string();
  log::Info("[req] - ShareData", "req_id", arg.req_id(), "func", arg.func(), "param", log::Raw{param});
  errs::Error err = co_await shareData(ctx, arg, reply);
  if (err) {
    log::Error("[resp] - ShareData", "req_id", arg.req_id(), "func", arg.func(), "error", err);
    // The log line keeps the full error, while the caller gets its root cause.
    co_return errs::Root(err);
  }
  // Set after success only, and before the reply is logged.
  reply->Needreport = 1;
  reply->Syncreport = 1;
  if (log::Enabled(log::Level::Info))
    log::Info("[resp] - ShareData", "req_id", arg.req_id(), "func", arg.func(), "result", log::Raw{ToJSON(*reply)});
  co_return errs::Error{};
}

boost::asio::awaitable<errs::Error> Service::shareData(const RequestContext& ctx, const pb::ArgShare& arg,
                                                      RespShareData* reply) {
  if (arg.mch_id().empty() || arg.openid().empty() || arg.app_type().empty()) co_return errs::MissParam;

  // The player's load and the reset save of the day's first check happen under its lock, so
  // that reset never overwrites a Report's count saved meanwhile in this process; the reset
  // save takes the player's lease and loads it again against other instances.
  // A player lock that stays held past the request's deadline leaves the player unlocked in this
  // process: the decision then goes on without its lock, as a request on another instance would
  // (the reset save takes the lease either way).
  auto held = co_await locks_.Lock(arg.mch_id(), arg.openid(), ctx.deadline);
  // Loads what the decision needs into one control object, including the player. On failure the
  // early return frees the player's lock through the guard's destructor.
  auto ctl = co_await engine::ConstructControlAsync(deps_, arg.mch_id(), arg.openid(), arg.app_type(), arg.func(),
                                                    arg.platform(), arg.app_id(), arg.channel_id(), 0, std::nullopt,
                                                    ctx.deadline);
  if (!ctl) {
    log::Error("constant control failed", "req_id", arg.req_id(), "func", arg.func(), "param", arg.ShortDebugString(),
               "error", ctl.error());
    co_return ctl.error();
  }
  engine::Control& c = *ctl;
  // The remaining request fields are put in place before the limit check and the choice of action
  // run on c.
  c.ForceType = arg.force_type();
  c.RechargeLevel = arg.recharge_level();
  c.PlayerLevel = arg.player_level();
  c.Region = arg.region();
  c.ClientIP = arg.client_ip();
  // Only the low eight bits are kept, so 257 becomes 1. The statistics record below carries the
  // value as it was sent.
  c.ForceMethod = static_cast<uint8_t>(arg.force_method() & 0xff);
  c.GameRound = arg.game_round();

  bool reached = co_await c.reachedFuncLimitAsync();
  // Released before the material lookup and the statistics call, so that other requests for this
  // player don't wait for them.
  held.Unlock();
  if (reached) co_return errs::ShareLimit;

  // The reply is filled from here on, and an error can still follow, so its content counts only
  // when no error is returned.
  reply->Transmitargs = arg.transmitargs();

  uint8_t action = c.getAction();
  switch (action) {
    case engine::ActionNone:
      co_return errs::NoAction;
    case engine::ActionTimeline:
    case engine::ActionGroup:
    case engine::ActionFriend: {
      auto m = co_await c.GetShareDataAsync();
      if (!m) co_return m.error();
      // The material's type decides first. For other types a picture makes it an image; without
      // one it is a card in a mini game and a url elsewhere, with the icon standing in as the
      // picture.
      if (m->Type == 1) {
        reply->Material = "image";
      } else if (m->Type == 3) {
        reply->Material = "card";
      } else if (m->Type == 4) {
        reply->Material = "a2m";
      } else if (!m->Pic.empty()) {
        reply->Material = "image";
      } else {
        reply->Material = arg.app_type() == engine::AppTypeMiniGame ? "card" : "url";
        // Changed before the copy below, so that Image receives the icon.
        m->Pic = m->Icon;
      }
      reply->Method = action;
      reply->Type = "share";
      reply->IsSysShare = m->IsSysShare;
      reply->MaterialId = m->ShareID;
      reply->WxId = m->WxID;
      reply->Domain = m->Domain;
      reply->Title = m->Title;
      reply->Url = m->Url;
      reply->Image = m->Pic;
      reply->Text = m->Text;
      // The two adjustments run in order and the later one wins: a system share chosen for a group
      // becomes timeline, but if its material is a card it ends as group. A friend share keeps its
      // method in both.
      if (m->IsSysShare == 1 && action != engine::ActionFriend) reply->Method = engine::ActionTimeline;
      if ((reply->Material == "card" || reply->Material == "a2m") && action != engine::ActionFriend) {
        reply->Method = engine::ActionGroup;
      }
      break;
    }
    // An advert has no material to look up, but its reply still gets the counters and the record
    // below.
    case engine::ActionAD:
      reply->Method = engine::ActionAD;
      reply->Type = "ad";
      break;
    default:
      break;
  }

  // Both references point into c, so they use the player data and limits the decision was made
  // with.
  const auto& d = c.player.Data;
  const limit::Limit& l = *c.limit;
  reply->Shared = Shares(d);
  reply->SharedAward = d.TodayAwardShares;
  reply->Ad = Ads(d);
  reply->AdAward = d.TodayAwardAds;
  reply->FissionUserShareCount = d.FissionUserShareCount;
  // Times stays 0 when the player has no entry under this tag.
  if (auto it = d.FuncStatusMap.find(c.bareTag()); it != d.FuncStatusMap.end()) reply->Times = it->second.Val;
  if (FissionLimited(l, d)) {
    reply->ShareShowLimit = arg.app_type() == engine::AppTypeApp ? l.AppShareShowLimit : l.MiniGameShareShowLimit;
  }
  reply->Func = arg.func();
  reply->Uuid = utils::UUID();

  // Built last because the record copies the type, method, material and use count from the
  // finished reply.
  if (out_.insertSLS) {
    Record r{
        {"action", "getdata"},
        {"bought", "0"},
        {"userid", arg.openid()},
        {"isnew", detail::IsNew(arg.regdate())},
        {"time", Time::Now().String()},
        {"level", std::to_string(l.Level(d.FissionUserShareCount))},
        {"appid", detail::AppIDStat(arg.app_id(), arg.platform())},
        {"channelid", arg.channel_id()},
        {"productid", arg.app_id()},
        {"platformid", detail::PlatformIDStat(arg.platform())},
        {"apptype", arg.app_type()},
        {"region", std::to_string(arg.region())},
        {"gameid", std::to_string(arg.gameid())},
        {"roomid", std::to_string(arg.roomid())},
        {"func", arg.func()},
        {"forcetype", arg.force_type()},
        {"forcemethod", std::to_string(arg.force_method())},
        {"type", reply->Type},
        {"method", std::to_string(reply->Method)},
        {"material", reply->Material},
        {"materialid", std::to_string(reply->MaterialId)},
        {"wxid", arg.wxid()},
        {"custom", arg.custom()},
        {"share_a_today", std::to_string(d.TodayAwardShares)},
        {"ad_a_today", std::to_string(d.TodayAwardAds)},
        {"fusc", std::to_string(d.FissionUserShareCount)},
        {"uselimit", std::to_string(reply->Times)},
    };
    // Nothing comes back from the sink, so the outcome of the request doesn't depend on it; the
    // wait is bounded by the request's deadline.
    co_await out_.insertSLS("share", std::move(r), ctx.deadline);
  }
  co_return errs::Error{};
}

}  // namespace share::ops
