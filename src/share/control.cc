#include "share/control.h"

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/log.h"
#include "base/utils.h"

namespace share::engine {

Control::Control(const players::Repository& repo, std::string mch, std::string openID, const Deps* deps)
    : mchID(mch), player(repo, std::move(mch), std::move(openID)), deps_(deps) {}

std::string Control::bareTag() const {
  if (appType == AppTypeMiniGame && funcTag.starts_with("m-")) return funcTag.substr(2);
  return funcTag;
}

errs::Result<Control> ConstructControl(const Deps& deps, const std::string& mchID, const std::string& openID,
                                       const std::string& appType, const std::string& funcTag, int32_t platform,
                                       const std::string& appID, const std::string& channelID,
                                       uint8_t reportMethod, std::optional<Deadline> lockBy) {
  Control c(deps.players, mchID, openID, &deps);

  // The player is loaded under a bound of its own, not the request's: a slow store must not
  // cost the decision, which then treats the player as new.
  errs::Error err = lockBy ? c.player.Lock(*lockBy) : errs::Error();
  if (!err) err = c.player.GetPlayerData(Deadline::After(deps.player_timeout));
  if (err) {
    log::Warn("get player failed", "error", err);
    c.player.Data = {};
  }

  // Mini-game variants of a function point are configured under "m-" + tag; the player's
  // counters stay under the tag as the request gave it.
  std::string cfgTag = appType == AppTypeMiniGame ? "m-" + funcTag : funcTag;

  auto conf = deps.funcs.GetFunc(mchID, cfgTag, platform);
  if (!conf) {
    auto detail = errs::Wrap(conf.error(), fmt::format("appType:{} funcTag:{}", appType, cfgTag));
    if (conf.error() == funcpoint::ErrPlatformDisable) {
      return errs::Unexpected(errs::Wrap(errs::PlatformDisabled, detail.Text()));
    }
    return errs::Unexpected(errs::Wrap(errs::UnknownFuncTag, detail.Text()));
  }
  if (utils::InSliceString(channelID, (*conf)->OptChannels)) return errs::Unexpected(errs::ChannelDisabled);

  auto lim = deps.limits.GetLimit(mchID);
  if (!lim) return errs::Unexpected(errs::Wrap(errs::System, lim.error().Text()));

  c.funcTag = std::move(cfgTag);
  c.platform = platform;
  c.appType = appType;
  c.limit = std::move(*lim);
  c.funCfg = std::move(*conf);
  c.AppID = appID;
  c.ChannelID = channelID;
  c.ReportMethod = reportMethod;
  return c;
}

}  // namespace share::engine
