/*
 * Turns one request's identifiers into a Control ready for the decision methods. The order is
 * lease (if asked for), player, function point, channel check, limits, and only then the remaining
 * request fields. A player failure is logged and replaced by a blank record, while a function
 * point, channel or limits failure ends the build with an error.
 */
#include "share/control.h"

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/log.h"
#include "base/utils.h"
#include "shards/runtime.h"

namespace share::engine {

// mchID is declared before player, so it is copied from mch before mch is moved away; swapping the
// declarations would leave mchID moved-from.
Control::Control(const players::Repository& repo, std::string mch, std::string openID, const Deps* deps)
    : mchID(mch), player(repo, std::move(mch), std::move(openID)), deps_(deps) {}

// Strips one prefix only: a mini-game tag "m-signin" gives "signin", while the same tag under
// another app type stays whole. Needs appType and funcTag already set.
std::string Control::bareTag() const {
  if (appType == AppTypeMiniGame && funcTag.starts_with("m-")) return funcTag.substr(2);
  return funcTag;
}

boost::asio::awaitable<errs::Result<Control>> ConstructControlAsync(const Deps& deps, std::string mchID,
                                                                   std::string openID, std::string appType,
                                                                   std::string funcTag, int32_t platform,
                                                                   std::string appID, std::string channelID,
                                                                   uint8_t reportMethod, std::optional<Deadline> lockBy,
                                                                   Deadline within) {
  Control c(deps.players, mchID, openID, &deps);
  c.requestDeadline = within;

  // The player is loaded under a bound of its own, not the request's: a slow store must not
  // cost the decision, which then treats the player as new.
  errs::Error err;
  // A failed lease skips the load and shares its error path, so the request still gets a decision.
  if (lockBy) err = co_await c.player.LockAsync(*lockBy);
  if (!err) err = co_await c.player.GetPlayerDataAsync(within.Min(Deadline::After(deps.player_timeout)));
  if (err) {
    log::Warn("get player failed", "error", err);
    c.player.Data = {};
  }

  // Mini-game variants of a function point are configured under "m-" + tag; the player's
  // counters stay under the tag as the request gave it.
  std::string cfgTag = appType == AppTypeMiniGame ? "m-" + funcTag : funcTag;

  auto conf = co_await deps.funcs.GetFuncAsync(mchID, cfgTag, platform, within);
  if (!conf) {
    auto detail = errs::Wrap(conf.error(), fmt::format("appType:{} funcTag:{}", appType, cfgTag));
    if (conf.error() == funcpoint::ErrPlatformDisable) {
      co_return errs::Unexpected(errs::Wrap(errs::PlatformDisabled, detail.Text()));
    }
    co_return errs::Unexpected(errs::Wrap(errs::UnknownFuncTag, detail.Text()));
  }
  // OptChannels lists the channels to refuse, not those to admit.
  if (utils::InSliceString(channelID, (*conf)->OptChannels)) co_return errs::Unexpected(errs::ChannelDisabled);

  auto lim = co_await deps.limits.GetLimitAsync(mchID, within);
  if (!lim) co_return errs::Unexpected(errs::Wrap(errs::System, lim.error().Text()));

  // ForceType, the levels, Region, ClientIP and the other request fields keep their defaults; the
  // caller sets them before asking for a decision.
  c.funcTag = std::move(cfgTag);
  c.platform = platform;
  c.appType = std::move(appType);
  c.limit = std::move(*lim);
  c.funCfg = std::move(*conf);
  c.AppID = std::move(appID);
  c.ChannelID = std::move(channelID);
  c.ReportMethod = reportMethod;
  co_return c;
}

errs::Result<Control> ConstructControl(const Deps& deps, const std::string& mchID, const std::string& openID,
                                       const std::string& appType, const std::string& funcTag, int32_t platform,
                                       const std::string& appID, const std::string& channelID,
                                       uint8_t reportMethod, std::optional<Deadline> lockBy) {
  // No deadline is passed, so of the stores only the player's load is bounded here, by
  // player_timeout.
  return shards::Wait(ConstructControlAsync(deps, mchID, openID, appType, funcTag, platform, appID, channelID,
                                            reportMethod, lockBy));
}

}  // namespace share::engine
