// GetLimit and ShareData, and what the four operations share.
#include "ops/ops.h"

#include <fmt/format.h>

#include <functional>

#include "base/log.h"
#include "base/time.h"
#include "base/utils.h"
#include "ops/describe.h"
#include "ops/frame.h"
#include "shards/runtime.h"

namespace share::ops {

namespace detail {

std::string IsNew(std::string_view regdate, Time now) {
  std::string day = now.String().substr(0, 10);  // 2024-03-05
  if (day.size() == 10) {
    if (regdate.starts_with(day)) return "1";
    std::string shortDay = day.substr(2, 2) + day.substr(5, 2) + day.substr(8, 2);  // 240305
    if (regdate == shortDay) return "1";
  }
  return "0";
}

std::string AppIDStat(std::string_view appID, int32_t platform) {
  int64_t id = utils::Atoi64(appID);
  if ((platform & 1) == 0) ++id;
  return std::to_string(id);
}

std::string PlatformIDStat(int32_t platform) { return (platform & 1) ? "11" : "12"; }

}  // namespace detail

namespace {

bool SameLocalDay(int64_t unixA, Time b) { return unixA != 0 && Time::FromUnix(unixA).LocalDay() == b.LocalDay(); }

int32_t Shares(const players::PlayerData& d) {
  return d.TodayShareToTimeline + d.TodayShareToGroup + d.TodayShareToFriend;
}
int32_t Ads(const players::PlayerData& d) { return d.TodayAppAD + d.TodayAD; }

bool FissionLimited(const limit::Limit& lim, const players::PlayerData& d) {
  return lim.FissionUserShareCount > 0 && d.FissionUserShareCount >= lim.FissionUserShareCount;
}

}  // namespace

boost::asio::awaitable<PlayerLocks::Guard> PlayerLocks::Lock(std::string_view mchID, std::string_view openID,
                                                              Deadline deadline) {
  std::string key;
  key.reserve(mchID.size() + 1 + openID.size());
  key.append(mchID).append(1, '\0').append(openID);
  Entry* entry = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    entry = slot.get();  // stays while users > 0
  }
  // The deadline's point in time, or no bound at all.
  const auto until = deadline.IsSet() ? deadline.When() : shards::Clock::time_point::max();
  shards::AsyncMutex::Guard held = co_await entry->mu.Lock(until);
  if (!held) {
    release(key);
    co_return Guard();
  }
  co_return Guard(this, std::move(key), std::move(held));
}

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

RequestContext ContextOf(Deadline deadline, const std::string& reqID) {
  RequestContext ctx;
  ctx.deadline = deadline;
  ctx.req_id = reqID;
  return ctx;
}

}  // namespace

errs::Error Service::GetLimit(Deadline deadline, const LimitRequest& req, LimitReply* reply) {
  return shards::Wait(GetLimit(ContextOf(deadline, req.req_id), req, reply));
}
errs::Error Service::ShareData(Deadline deadline, const ShareRequest& req, ShareReply* reply) {
  return shards::Wait(ShareData(ContextOf(deadline, req.req_id), req, reply));
}
errs::Error Service::Report(Deadline deadline, const ReportRequest& req, ReportReply* reply) {
  return shards::Wait(Report(ContextOf(deadline, req.req_id), req, reply));
}
errs::Error Service::Fission(Deadline deadline, const FissionRequest& req, FissionReply* reply) {
  return shards::Wait(Fission(ContextOf(deadline, req.req_id), req, reply));
}

Service::Service(const engine::Deps& deps, Outbound out, Options options)
    : deps_(deps), out_(std::move(out)), options_(std::move(options)) {}

// ---- GetLimit ----

boost::asio::awaitable<errs::Error> Service::GetLimit(const RequestContext& ctx, const LimitRequest& req,
                                                     LimitReply* reply) {
  static constexpr detail::Frame kFrame{.req = "[req] - GetLimit", .resp = "[resp] - GetLimit"};
  return framed(kFrame, std::source_location::current(), ctx, req, reply, &Service::getLimit);
}

boost::asio::awaitable<errs::Error> Service::getLimit(const RequestContext& ctx, const LimitRequest& arg,
                                                     LimitReply* reply) {
  if (arg.mch_id.empty() || arg.openid.empty() || arg.app_type.empty()) co_return errs::MissParam;

  auto lim = co_await deps_.limits.GetLimitAsync(arg.mch_id, ctx.deadline);
  if (!lim) {
    log::Error(lim.error().Text(), "req_id", arg.req_id, "arg", arg);
    co_return errs::System;
  }
  const limit::Limit& l = **lim;

  players::Player player(deps_.players, arg.mch_id, arg.openid);
  if (errs::Error err =
          co_await player.GetPlayerDataAsync(ctx.deadline.Min(Deadline::After(options_.limitPlayerTimeout)))) {
    log::Warn("get player failed", "req_id", arg.req_id, "arg", arg, "error", err);
    player.Data = {};
  }
  const auto& d = player.Data;

  reply->shared = Shares(d);
  reply->shared_award = d.TodayAwardShares;
  reply->ad = Ads(d);
  reply->ad_award = d.TodayAwardAds;
  reply->fission_user_share_count = d.FissionUserShareCount;
  reply->ad_show_limit = l.ClientAD;
  reply->share_show_limit = l.MiniGameShareShowNormal;

  auto funcs = co_await deps_.funcs.GetIsWardFuncAsync(arg.mch_id, arg.platform, ctx.deadline);
  if (!funcs) {
    // One line carrying the request, as operators grep for it.
    log::Error(fmt::format("limit error:{} [req] - GetLimit req_id {} param {}", funcs.error().Text(), arg.req_id,
                           LogJSON(arg)));
    co_return funcs.error();
  }
  Time now = Time::Now();
  for (auto& [tag, limits] : *funcs) {
    int32_t used = 0;
    if (auto it = d.FuncStatusMap.find(tag); it != d.FuncStatusMap.end() && SameLocalDay(it->second.LastTime, now)) {
      used = it->second.Val;
    }
    std::vector<int32_t>& items = reply->fsc[tag];
    items.assign(limits.begin(), limits.end());
    items.push_back(used);
  }

  bool app = arg.app_type == engine::AppTypeApp;
  if (app) {
    reply->ad_show_limit = l.ClientAdApp;
    reply->share_show_limit = l.AppShareShowNormal;
  }
  if (arg.vipvalue > 0) reply->ad_show_limit = l.VipDailyAd;
  if (FissionLimited(l, d)) reply->share_show_limit = app ? l.AppShareShowLimit : l.MiniGameShareShowLimit;
  reply->times = 0;
  co_return errs::Error{};
}

// ---- ShareData ----

boost::asio::awaitable<errs::Error> Service::ShareData(const RequestContext& ctx, const ShareRequest& req,
                                                      ShareReply* reply) {
  static constexpr detail::Frame kFrame{
      .req = "[req] - ShareData", .resp = "[resp] - ShareData", .func = true, .root_cause = true};
  return framed(kFrame, std::source_location::current(), ctx, req, reply, &Service::shareData);
}

boost::asio::awaitable<errs::Error> Service::shareData(const RequestContext& ctx, const ShareRequest& arg,
                                                      ShareReply* reply) {
  if (arg.mch_id.empty() || arg.openid.empty() || arg.app_type.empty()) co_return errs::MissParam;

  // The player's load and the reset save of the day's first check happen under its lock, so
  // that reset never overwrites a Report's count saved meanwhile in this process; the reset
  // save takes the player's lease and loads it again against other instances.
  // A player lock that stays held past the request's deadline leaves the player unlocked in this
  // process: the decision then goes on without its lock, as a request on another instance would
  // (the reset save takes the lease either way).
  auto held = co_await locks_.Lock(arg.mch_id, arg.openid, ctx.deadline);
  auto ctl = co_await engine::ConstructControlAsync(deps_, arg.mch_id, arg.openid, arg.app_type, arg.func,
                                                    arg.platform, arg.app_id, arg.channel_id, 0, std::nullopt,
                                                    ctx.deadline);
  if (!ctl) {
    log::Error("constant control failed", "req_id", arg.req_id, "func", arg.func, "param", LogText(arg), "error",
               ctl.error());
    co_return ctl.error();
  }
  engine::Control& c = *ctl;
  c.ForceType = arg.force_type;
  c.RechargeLevel = arg.recharge_level;
  c.PlayerLevel = arg.player_level;
  c.Region = arg.region;
  c.ClientIP = arg.client_ip;
  c.ForceMethod = static_cast<uint8_t>(arg.force_method & 0xff);
  c.GameRound = arg.game_round;

  bool reached = co_await c.checkFuncLimitSavingResetAsync();
  held.Unlock();
  if (reached) co_return errs::ShareLimit;

  reply->transmitargs = arg.transmitargs;

  uint8_t action = c.getAction();
  switch (action) {
    case engine::ActionNone:
      co_return errs::NoAction;
    case engine::ActionTimeline:
    case engine::ActionGroup:
    case engine::ActionFriend: {
      auto m = co_await c.GetShareDataAsync();
      if (!m) co_return m.error();
      if (m->Type == 1) {
        reply->material = "image";
      } else if (m->Type == 3) {
        reply->material = "card";
      } else if (m->Type == 4) {
        reply->material = "a2m";
      } else if (!m->Pic.empty()) {
        reply->material = "image";
      } else {
        reply->material = arg.app_type == engine::AppTypeMiniGame ? "card" : "url";
        m->Pic = m->Icon;
      }
      reply->method = action;
      reply->type = "share";
      reply->is_system_share = m->IsSysShare;
      reply->material_id = m->ShareID;
      reply->wx_id = m->WxID;
      reply->domain = m->Domain;
      reply->title = m->Title;
      reply->url = m->Url;
      reply->image = m->Pic;
      reply->text = m->Text;
      if (m->IsSysShare == 1 && action != engine::ActionFriend) reply->method = engine::ActionTimeline;
      if ((reply->material == "card" || reply->material == "a2m") && action != engine::ActionFriend) {
        reply->method = engine::ActionGroup;
      }
      break;
    }
    case engine::ActionAD:
      reply->method = engine::ActionAD;
      reply->type = "ad";
      break;
    default:
      break;
  }

  const auto& d = c.player.Data;
  const limit::Limit& l = *c.limit;
  reply->share_limit = Shares(d);
  reply->share_a_limit = d.TodayAwardShares;
  reply->ad_limit = Ads(d);
  reply->ad_a_limit = d.TodayAwardAds;
  reply->fission_user_share_count = d.FissionUserShareCount;
  if (auto it = d.FuncStatusMap.find(c.bareTag()); it != d.FuncStatusMap.end()) reply->use_limit = it->second.Val;
  if (FissionLimited(l, d)) {
    reply->share_show_all = arg.app_type == engine::AppTypeApp ? l.AppShareShowLimit : l.MiniGameShareShowLimit;
  }
  reply->func = arg.func;
  reply->uuid = utils::UUID();

  if (out_.InsertSLS) {
    Record r{
        {"action", "getdata"},
        {"bought", "0"},
        {"userid", arg.openid},
        {"isnew", detail::IsNew(arg.regdate)},
        {"time", Time::Now().String()},
        {"level", std::to_string(l.Level(d.FissionUserShareCount))},
        {"appid", detail::AppIDStat(arg.app_id, arg.platform)},
        {"channelid", arg.channel_id},
        {"productid", arg.app_id},
        {"platformid", detail::PlatformIDStat(arg.platform)},
        {"apptype", arg.app_type},
        {"region", std::to_string(arg.region)},
        {"gameid", std::to_string(arg.gameid)},
        {"roomid", std::to_string(arg.roomid)},
        {"func", arg.func},
        {"forcetype", arg.force_type},
        {"forcemethod", std::to_string(arg.force_method)},
        {"type", reply->type},
        {"method", std::to_string(reply->method)},
        {"material", reply->material},
        {"materialid", std::to_string(reply->material_id)},
        {"wxid", arg.wxid},
        {"custom", arg.custom},
        {"share_a_today", std::to_string(d.TodayAwardShares)},
        {"ad_a_today", std::to_string(d.TodayAwardAds)},
        {"fusc", std::to_string(d.FissionUserShareCount)},
        {"uselimit", std::to_string(reply->use_limit)},
    };
    co_await out_.InsertSLS("share", std::move(r), ctx.deadline);
  }
  // Every answered share data asks the client to report its outcome, at once.
  reply->needreport = 1;
  reply->syncreport = 1;
  co_return errs::Error{};
}

}  // namespace share::ops
