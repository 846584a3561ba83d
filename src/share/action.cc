// The action decision, the daily use limit of a function point and the judgement of a reported
// share. Every draw goes through utils::Rand(), so tests can fix the draws.
#include <algorithm>
#include <ctime>
#include <limits>

#include "base/log.h"
#include "base/time.h"
#include "base/utils.h"
#include "share/control.h"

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

// Local year and day of the year, the day boundary of function statuses.
bool sameLocalDay(int64_t a, int64_t b) {
  std::time_t ta = static_cast<std::time_t>(a), tb = static_cast<std::time_t>(b);
  std::tm ma{}, mb{};
  localtime_r(&ta, &ma);
  localtime_r(&tb, &mb);
  return ma.tm_year == mb.tm_year && ma.tm_yday == mb.tm_yday;
}

}  // namespace

bool Control::canWatchAD() const {
  if (limit->AppRechargeNoAD == 0 || RechargeLevel < limit->AppRechargeNoAD) return true;
  return utils::ProbHit(limit->AppRechargeNoAdProb);
}

int32_t Control::getADProbability() const {
  return clamp32(int64_t{50} + valueOr(limit->LevelExtraADProb, PlayerLevel, 0));
}

bool Control::isDisableShareToGroup() const { return utils::InSliceString(ChannelID, limit->DisableGroupChannels); }

int32_t Control::getSuccessProbability() const {
  return clamp32(int64_t{funCfg->StartProb} + int64_t{funCfg->ProbStep} * player.Data.ShareRejectCount +
                 valueOr(limit->LevelExtraProb, PlayerLevel, 0));
}

uint8_t Control::getAllowActions() const {
  const auto& fc = *funCfg;
  const auto& lim = *limit;
  const auto& data = player.Data;
  uint8_t mask = fc.AllowActionType;

  // Per app (and channel, "0" standing for the app's other channels) narrowing.
  if (auto app = fc.AppAction.find(AppID); app != fc.AppAction.end()) {
    if (auto ch = app->second.find(ChannelID); ch != app->second.end()) {
      mask &= ch->second;
    } else if (auto any = app->second.find("0"); any != app->second.end()) {
      mask &= any->second;
    }
  }

  if (mask & ActionAD) {
    // Paying players at or past AppRechargeNoAD are checked against the channel list only by
    // chance; when they are not, their advert bit stays as configured.
    if (canWatchAD()) {
      bool listed = false;
      if (auto ch = lim.ADChannelAppID.find(ChannelID); ch != lim.ADChannelAppID.end()) {
        listed = utils::InSliceString(AppID, ch->second);
      }
      if (!listed) {
        mask &= static_cast<uint8_t>(~ActionAD);
        if (mask == 0) {
          log::Warn("埋点只可看广告，但该渠道未添加到可看广告列表中，请检查", "tag", funcTag, "app_type", appType,
                    "app_id", AppID, "channel_id", ChannelID);
        }
      }
    }
  }

  if (!fc.LevelAction.empty()) {
    if (auto lv = fc.LevelAction.find(lim.Level(data.FissionUserShareCount)); lv != fc.LevelAction.end()) {
      mask &= lv->second;
    }
  }

  if (appType == AppTypeMiniGame) {
    if (mask == ActionFriend) return ActionFriend;
    mask &= static_cast<uint8_t>(ActionGroup | ActionAD | ActionFriend);  // no timeline in mini-games
    if ((mask & ActionAD) && utils::InSliceString(AppID, lim.MiniADApps) &&
        utils::InSliceInt32(Region / 100 * 100, lim.MiniADRegions)) {
      mask = ActionAD;
    }
  }

  if (!(mask & ActionAD)) return mask & ActionAll;

  // Past the share threshold of the day only adverts remain, even when the advert cap of the
  // day is reached as well: the threshold is checked first on purpose.
  int32_t shares = sharesToday(data);
  if (auto ch = lim.AppChannelDailyShare.find(ChannelID);
      ch != lim.AppChannelDailyShare.end() && ch->second > 0 && shares > ch->second) {
    return ActionAD;
  }
  if (lim.DailySuccessShareThreshold > 0 && shares > lim.DailySuccessShareThreshold) return ActionAD;

  int32_t cap = appType == AppTypeApp ? lim.DailyADApp : lim.DailyAD;
  int32_t count = appType == AppTypeApp ? data.TodayAppAD : data.TodayAD;
  if (cap > 0 && count >= cap) return mask & static_cast<uint8_t>(ActionAll & ~ActionAD);

  return mask & ActionAll;
}

uint8_t Control::getAction() const {
  uint8_t mask = getAllowActions();
  if (mask == 0) return ActionNone;

  const auto& fc = *funCfg;
  if (!fc.IPAction.empty()) {
    // An address override is the operator's word: returned as configured, not checked
    // against the mask.
    if (auto ip = fc.IPAction.find(ClientIP); ip != fc.IPAction.end()) return ip->second;
  }

  const std::string empty;
  const std::string& force = fc.IgnoreForceType ? empty : ForceType;

  if (force == "ad") {
    if (mask & ActionAD) return ActionAD;
  } else if (force == "share") {
    if ((mask & (ActionTimeline | ActionGroup | ActionFriend)) && ForceMethod != 0 && (ForceMethod & mask)) {
      mask = ForceMethod;
    }
  } else if (mask & ActionAD) {
    if (mask == ActionAD) return ActionAD;
    bool draw = true;
    if (!fc.ForceActionOrder.empty()) {
      int32_t n = 0;
      if (auto st = player.Data.FuncStatusMap.find(bareTag()); st != player.Data.FuncStatusMap.end()) {
        n = st->second.Val;
      }
      if (n >= 0 && static_cast<size_t>(n) < fc.ForceActionOrder.size()) {
        if (fc.ForceActionOrder[static_cast<size_t>(n)] == "ad") return ActionAD;
        draw = false;  // a share turn of the order: straight to the share target
      }
    }
    if (draw) {
      if (fc.ADFirst) return ActionAD;
      if (utils::ProbHit(getADProbability())) return ActionAD;
    }
  }

  // The share target.
  if (mask & ActionFriend) return ActionFriend;
  if (isDisableShareToGroup()) return mask & ActionTimeline;
  if (utils::InSliceString(AppID, limit->AppShareGroupIDs)) return mask & ActionGroup;
  uint8_t rest = mask & static_cast<uint8_t>(~ActionAD);
  if (rest == (ActionTimeline | ActionGroup)) {
    return utils::ProbHit(limit->AllShareTimelineProb) ? ActionTimeline : ActionGroup;
  }
  return rest;
}

bool Control::reachedFuncLimit() {
  const auto& fc = *funCfg;
  int32_t daily = fc.DailyLimit;
  if (RechargeLevel > 0 && fc.DailyLimitVIP > 0) daily = fc.DailyLimitVIP;

  // A new status starts at 0, 0 and so always takes the reset below. Save only reads the map,
  // so the reference stays valid across it.
  auto& status = player.Data.FuncStatusMap[bareTag()];
  int64_t now = Time::Now().Unix();
  if (!sameLocalDay(status.LastTime, now)) {
    status.Val = 0;
    status.LastTime = now;
    // The first check of the day saves the reset at once. A failure shows again at the next
    // save, so its outcome is not needed here.
    (void)player.Save(Deadline::None());
  }
  return daily > 0 && status.Val >= daily;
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
