// The action decision, the daily use limit of a function point and the judgement of a reported
// share. Every draw goes through utils::Rand(), so tests can fix the draws.
#include <algorithm>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "base/utils.h"
#include "share/control.h"
#include "shards/runtime.h"

namespace share::engine {

namespace {

template <class Map, class Key>
auto valueOr(const Map& m, const Key& key, typename Map::mapped_type def) {
  auto it = m.find(key);
  return it == m.end() ? def : it->second;
}

// Sums of configured and stored numbers are taken in 64 bits and brought back into int32:
// extreme values (a misconfigured step, a corrupt counter) must give an extreme percentage or
// count, not wrap around to a small or negative one.
int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int32_t sharesToday(const players::PlayerData& d) {
  return clamp32(int64_t{d.TodayShareToGroup} + d.TodayShareToTimeline + d.TodayShareToFriend);
}

// How a trace shows the mask of allowed actions and a change of it.
std::string maskText(uint8_t m) { return fmt::format("mask {}", m); }
std::string maskChange(uint8_t from, uint8_t to) { return fmt::format("mask {} -> {}", from, to); }

// Local year and day of the year, the day boundary of function statuses.
bool sameLocalDay(int64_t a, int64_t b) {
  std::time_t ta = static_cast<std::time_t>(a), tb = static_cast<std::time_t>(b);
  std::tm ma{}, mb{};
  localtime_r(&ta, &ma);
  localtime_r(&tb, &mb);
  return ma.tm_year == mb.tm_year && ma.tm_yday == mb.tm_yday;
}

}  // namespace

bool Control::canWatchAD(Trace* trace) const {
  if (limit->AppRechargeNoAD == 0 || RechargeLevel < limit->AppRechargeNoAD) {
    Note(trace, "app_recharge_no_ad", [&] {
      return std::pair{fmt::format("recharge level {} against {} (0: off)", RechargeLevel, limit->AppRechargeNoAD),
                       std::string("below: channel list applies")};
    });
    return true;
  }
  return ProbHitTraced(trace, "app_recharge_no_ad_prob", limit->AppRechargeNoAdProb, [&] {
    return fmt::format("recharge level {} at or past {}: channel list applies by chance", RechargeLevel,
                       limit->AppRechargeNoAD);
  });
}

int32_t Control::getADProbability() const {
  return clamp32(int64_t{50} + valueOr(limit->LevelExtraADProb, PlayerLevel, 0));
}

bool Control::isDisableShareToGroup() const { return utils::InSliceString(ChannelID, limit->DisableGroupChannels); }

int32_t Control::getSuccessProbability() const {
  return clamp32(int64_t{funCfg->StartProb} + int64_t{funCfg->ProbStep} * player.Data.ShareRejectCount +
                 valueOr(limit->LevelExtraProb, PlayerLevel, 0));
}

uint8_t Control::getAllowActions(Trace* trace) const {
  const auto& fc = *funCfg;
  const auto& lim = *limit;
  const auto& data = player.Data;
  uint8_t mask = fc.AllowActionType;
  if (trace) {
    trace->Step("allow_action_type", fmt::format("function point {} allows {}", funcTag, mask), maskText(mask));
    trace->maskBy = "allow_action_type";
  }
  // Notes a rule that may change the mask, and remembers which rule changed it last.
  auto setMask = [&](std::string_view rule, uint8_t to, auto&& detail) {
    if (trace) {
      trace->Step(std::string(rule), detail(), to == mask ? std::string("mask kept") : maskChange(mask, to));
      if (to != mask) trace->maskBy = std::string(rule);
    }
    mask = to;
  };

  // Per app (and channel, "0" standing for the app's other channels) narrowing.
  if (auto app = fc.AppAction.find(AppID); app != fc.AppAction.end()) {
    if (auto ch = app->second.find(ChannelID); ch != app->second.end()) {
      setMask("app_action", mask & ch->second,
              [&] { return fmt::format("app {} channel {}: {}", AppID, ChannelID, ch->second); });
    } else if (auto any = app->second.find("0"); any != app->second.end()) {
      setMask("app_action", mask & any->second,
              [&] { return fmt::format("app {} channel {} unlisted, channel 0: {}", AppID, ChannelID, any->second); });
    }
  }

  if (mask & ActionAD) {
    // Paying players at or past AppRechargeNoAD are checked against the channel list only by
    // chance; when they are not, their advert bit stays as configured.
    if (canWatchAD(trace)) {
      bool listed = false;
      if (auto ch = lim.ADChannelAppID.find(ChannelID); ch != lim.ADChannelAppID.end()) {
        listed = utils::InSliceString(AppID, ch->second);
      }
      setMask("ad_channel_appid", listed ? mask : static_cast<uint8_t>(mask & ~ActionAD), [&] {
        return fmt::format("app {} on channel {}: {}", AppID, ChannelID,
                           listed ? "listed for adverts" : "not listed, advert cleared");
      });
      if (!listed && mask == 0) {
        log::Warn("埋点只可看广告，但该渠道未添加到可看广告列表中，请检查", "tag", funcTag, "app_type", appType,
                  "app_id", AppID, "channel_id", ChannelID);
      }
    }
  }

  if (!fc.LevelAction.empty()) {
    int32_t level = lim.Level(data.FissionUserShareCount);
    if (auto lv = fc.LevelAction.find(level); lv != fc.LevelAction.end()) {
      setMask("level_action", mask & lv->second, [&] {
        return fmt::format("fission shares {} -> level {}: {}", data.FissionUserShareCount, level, lv->second);
      });
    } else {
      Note(trace, "level_action", [&] {
        return std::pair{fmt::format("fission shares {} -> level {}: not configured", data.FissionUserShareCount, level),
                         std::string("mask kept")};
      });
    }
  }

  if (appType == AppTypeMiniGame) {
    if (mask == ActionFriend) {
      Note(trace, "minigame", [] { return std::pair{std::string("friend share only"), std::string("mask 8")}; });
      if (trace) trace->mask = mask;
      return ActionFriend;
    }
    setMask("minigame", mask & static_cast<uint8_t>(ActionGroup | ActionAD | ActionFriend),  // no timeline
            [] { return std::string("mini-games never share to the timeline"); });
    if (mask & ActionAD) {
      bool app = utils::InSliceString(AppID, lim.MiniADApps);
      bool city = utils::InSliceInt32(Region / 100 * 100, lim.MiniADRegions);
      setMask("mini_ad_apps", app && city ? ActionAD : mask, [&] {
        return fmt::format("app {} {} mini_ad_apps; city {} {} mini_ad_regions", AppID, app ? "in" : "not in",
                           Region / 100 * 100, city ? "in" : "not in");
      });
    }
  }

  if (!(mask & ActionAD)) {
    if (trace) trace->mask = mask & ActionAll;
    return mask & ActionAll;
  }

  // Past the share threshold of the day only adverts remain, even when the advert cap of the
  // day is reached as well: the threshold is checked first on purpose.
  int32_t shares = sharesToday(data);
  if (auto ch = lim.AppChannelDailyShare.find(ChannelID); ch != lim.AppChannelDailyShare.end() && ch->second > 0) {
    bool over = shares > ch->second;
    setMask("app_channel_daily_share", over ? ActionAD : mask, [&] {
      return fmt::format("shares today {} > channel {} threshold {}: {}", shares, ChannelID, ch->second,
                         over ? "yes, adverts only" : "no");
    });
    if (over) {
      if (trace) trace->mask = mask;
      return ActionAD;
    }
  }
  if (lim.DailySuccessShareThreshold > 0) {
    bool over = shares > lim.DailySuccessShareThreshold;
    setMask("daily_success_share_threshold", over ? ActionAD : mask, [&] {
      return fmt::format("shares today {} > {}: {}", shares, lim.DailySuccessShareThreshold,
                         over ? "yes, adverts only" : "no");
    });
    if (over) {
      if (trace) trace->mask = mask;
      return ActionAD;
    }
  }

  bool native = appType == AppTypeApp;
  int32_t cap = native ? lim.DailyADApp : lim.DailyAD;
  int32_t count = native ? data.TodayAppAD : data.TodayAD;
  if (cap > 0) {
    bool reached = count >= cap;
    setMask(native ? "daily_ad_app" : "daily_ad", reached ? static_cast<uint8_t>(mask & ActionAll & ~ActionAD) : mask,
            [&] {
              return fmt::format("adverts today {} against cap {}: {}", count, cap,
                                 reached ? "reached, advert cleared" : "below");
            });
  }
  if (trace) trace->mask = mask & ActionAll;
  return mask & ActionAll;
}

uint8_t Control::getAction(Trace* trace) const {
  // Every way out names its rule in the trace.
  auto decided = [trace](std::string_view rule, uint8_t action) {
    if (trace) trace->Decided(std::string(rule), action);
    return action;
  };
  uint8_t mask = getAllowActions(trace);
  if (mask == 0) return decided(trace ? trace->maskBy : std::string(), ActionNone);

  const auto& fc = *funCfg;
  if (!fc.IPAction.empty()) {
    // An address override is the operator's word: returned as configured, not checked
    // against the mask.
    auto ip = fc.IPAction.find(ClientIP);
    Note(trace, "ip_action", [&] {
      return std::pair{fmt::format("client address \"{}\" {}", ClientIP, ip != fc.IPAction.end() ? "listed" : "not listed"),
                       ip != fc.IPAction.end() ? fmt::format("returns {}", ip->second) : std::string()};
    });
    if (ip != fc.IPAction.end()) return decided("ip_action", ip->second);
  }

  const std::string empty;
  const std::string& force = fc.IgnoreForceType ? empty : ForceType;
  if (!ForceType.empty()) {
    Note(trace, "force_type", [&] {
      return std::pair{fmt::format("request forces \"{}\" method {}{}", ForceType, ForceMethod,
                                   fc.IgnoreForceType ? ", ignored (ignore_force_type)" : ""),
                       std::string()};
    });
  }
  // The rule that picks among the share targets when no draw does.
  std::string_view target = "share_target";

  if (force == "ad") {
    if (mask & ActionAD) return decided("force_type", ActionAD);
  } else if (force == "share") {
    target = "force_type";
    if ((mask & (ActionTimeline | ActionGroup | ActionFriend)) && ForceMethod != 0 && (ForceMethod & mask)) {
      Note(trace, "force_type", [&] { return std::pair{std::string("share method shares a bit with the mask"), maskChange(mask, ForceMethod)}; });
      mask = ForceMethod;
    }
  } else if (mask & ActionAD) {
    if (mask == ActionAD) return decided(trace ? trace->maskBy : std::string(), ActionAD);
    bool draw = true;
    if (!fc.ForceActionOrder.empty()) {
      int32_t n = 0;
      if (auto st = player.Data.FuncStatusMap.find(bareTag()); st != player.Data.FuncStatusMap.end()) {
        n = st->second.Val;
      }
      bool inOrder = n >= 0 && static_cast<size_t>(n) < fc.ForceActionOrder.size();
      Note(trace, "force_action_order", [&] {
        return std::pair{fmt::format("uses today {} of {} turns{}", n, fc.ForceActionOrder.size(),
                                     inOrder ? fmt::format(": turn \"{}\"", fc.ForceActionOrder[static_cast<size_t>(n)])
                                             : std::string(": past the end, ordinary draw")),
                         std::string()};
      });
      if (inOrder) {
        if (fc.ForceActionOrder[static_cast<size_t>(n)] == "ad") return decided("force_action_order", ActionAD);
        draw = false;  // a share turn of the order: straight to the share target
        target = "force_action_order";
      }
    }
    if (draw) {
      if (fc.ADFirst) return decided("ad_first", ActionAD);
      int32_t pct = getADProbability();
      bool hit = ProbHitTraced(trace, "level_ad_prob", pct, [&] {
        return fmt::format("advert percent 50 + {} for player level {}", pct - 50, PlayerLevel);
      });
      if (hit) return decided("level_ad_prob", ActionAD);
      target = "level_ad_prob";  // the missed draw sent the request to a share
    }
  }

  // The share target.
  if (mask & ActionFriend) return decided("friend_first", ActionFriend);
  if (isDisableShareToGroup()) {
    Note(trace, "disable_group_channelds", [&] { return std::pair{fmt::format("channel {} listed", ChannelID), std::string("timeline or nothing")}; });
    return decided("disable_group_channelds", mask & ActionTimeline);
  }
  if (utils::InSliceString(AppID, limit->AppShareGroupIDs)) {
    Note(trace, "app_share_group_ids", [&] { return std::pair{fmt::format("app {} listed", AppID), std::string("group or nothing")}; });
    return decided("app_share_group_ids", mask & ActionGroup);
  }
  uint8_t rest = mask & static_cast<uint8_t>(~ActionAD);
  if (rest == (ActionTimeline | ActionGroup)) {
    bool hit = ProbHitTraced(trace, "allshare_timeline_prob", limit->AllShareTimelineProb,
                             [] { return std::string("timeline and group both allowed: timeline on a hit"); });
    return decided("allshare_timeline_prob", hit ? ActionTimeline : ActionGroup);
  }
  Note(trace, "share_target", [&] { return std::pair{fmt::format("one share target left in mask {}", mask), std::string()}; });
  return decided(target == "share_target" && trace ? std::string_view(trace->maskBy) : target, rest);
}

// The first check of a day resets the point's status and saves it at once. A request that
// did not take the player's lease (share data) takes it now and loads the player again: a report
// may have saved since this request's load, and saving the older record would take its count
// back. Without the lease, or over a record not read for sure, the reset stays in memory and the
// next check of the day tries again; a failed save likewise shows at the next one.
boost::asio::awaitable<void> Control::saveFuncReset(std::string tag, int64_t now) {
  auto reset = [&] {
    auto& status = player.Data.FuncStatusMap[tag];
    status.Val = 0;
    status.LastTime = now;
  };
  if (player.Uncertain) co_return reset();
  const bool tookLease = !player.Locked();
  if (tookLease) {
    const auto budget = deps_ ? deps_->player_timeout : std::chrono::milliseconds(500);
    const Deadline by = requestDeadline.Min(Deadline::After(budget));
    errs::Error err = co_await player.LockAsync(by);
    // Loaded again under the lease. A failed load leaves Data as the first load had it.
    if (!err && player.Locked()) err = co_await player.GetPlayerDataAsync(by);
    if (player.Uncertain) {
      log::Warn("func status reset not saved", "mchID", player.MchID, "openid", player.OpenID, "error", err);
      co_await player.UnlockAsync();
      co_return reset();
    }
    // Reset meanwhile by another request: nothing to save.
    if (sameLocalDay(player.Data.FuncStatusMap[tag].LastTime, now)) {
      co_await player.UnlockAsync();
      co_return;
    }
  }
  reset();
  (void)co_await player.SaveAsync(requestDeadline);
  if (tookLease) co_await player.UnlockAsync();
}

boost::asio::awaitable<bool> Control::checkFuncLimitSavingResetAsync(Trace* trace) {
  const auto& fc = *funCfg;
  int32_t daily = fc.DailyLimit;
  bool vip = RechargeLevel > 0 && fc.DailyLimitVIP > 0;
  if (vip) daily = fc.DailyLimitVIP;

  // A new status starts at 0, 0 and so always takes the reset below.
  const std::string tag = bareTag();
  int64_t now = Time::Now().Unix();
  if (!sameLocalDay(player.Data.FuncStatusMap[tag].LastTime, now)) co_await saveFuncReset(tag, now);
  const players::FuncStatus& status = player.Data.FuncStatusMap[tag];
  bool reached = daily > 0 && status.Val >= daily;
  Note(trace, vip ? "daily_limit_vip" : "daily_limit", [&] {
    return std::pair{fmt::format("uses today of {} {} against limit {} (0: none)", bareTag(), status.Val, daily),
                     std::string(reached ? "reached: no decision" : "not reached")};
  });
  co_return reached;
}

bool Control::checkFuncLimitSavingReset(Trace* trace) {
  return shards::Wait(checkFuncLimitSavingResetAsync(trace));
}

errs::Error Control::reportShare(int32_t result, uint8_t action) {
  if (result == -1) return errs::ShareFailed;

  auto& data = player.Data;
  const auto& fc = *funCfg;
  bool friendAccepted = action == ActionFriend && result == 1;

  if (!friendAccepted && fc.StartProb >= 1 && fc.StartProb <= 99 &&
      !((platform == 1 || platform == 11) && IsSysShare == 1)) {
    bool reject = false;
    if (fc.RejectLimit) {
      int32_t n = data.ShareRejectCount;
      if (n < fc.RejectLimit->Min) {
        reject = true;
      } else if (n < fc.RejectLimit->Max && !utils::ProbHit(getSuccessProbability())) {
        reject = true;
      }
    } else {
      int32_t level = limit->Level(data.FissionUserShareCount);
      auto minIt = limit->LevelMinReject.find(level);
      auto maxIt = limit->LevelMaxReject.find(level);
      if (minIt != limit->LevelMinReject.end() && data.ShareRejectCount < minIt->second) {
        reject = true;
      } else if (maxIt != limit->LevelMaxReject.end() && data.ShareRejectCount < maxIt->second &&
                 !utils::ProbHit(getSuccessProbability())) {
        reject = true;
      }
    }
    if (reject) {
      data.ShareRejectCount++;
      return errs::ShareReject;
    }
  }

  data.ShareRejectCount = 0;
  switch (ReportMethod) {
    case ActionTimeline:
      if (data.TodayShareToTimeline == 0) data.ShareToTimelineDays++;
      data.TodayShareToTimeline++;
      data.ShareToTimeline++;
      break;
    case ActionGroup:
      if (data.TodayShareToGroup == 0) data.ShareToGroupDays++;
      data.TodayShareToGroup++;
      data.ShareToGroup++;
      break;
    case ActionFriend:
      if (data.TodayShareToFriend == 0) data.ShareToFriendDays++;
      data.TodayShareToFriend++;
      data.ShareToFriend++;
      break;
    default:
      break;
  }
  if (fc.IsAward) {
    data.TodayAwardShares++;
    data.FissionUserShareCount++;
  }
  return {};
}

std::string Control::GetRejectMsg(uint8_t action) const {
  if (action == ActionTimeline && !limit->RejectMsgTimeline.empty()) return limit->RejectMsgTimeline;
  const std::vector<std::string>* list = nullptr;
  if (!funCfg->RejectMsg.empty()) {
    list = &funCfg->RejectMsg;
  } else if (!limit->RejectMsg.empty()) {
    list = &limit->RejectMsg;
  } else {
    return {};
  }
  // The game round picks the message when it names one; otherwise any of them.
  if (GameRound >= 0 && static_cast<size_t>(GameRound) < list->size()) return (*list)[static_cast<size_t>(GameRound)];
  return (*list)[static_cast<size_t>(utils::Rand().Intn(static_cast<int64_t>(list->size())))];
}

}  // namespace share::engine
