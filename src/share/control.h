#pragma once
// The per-request decision record. Every share-data and report request first becomes a Control:
// what the request says, the merchant's limits, the function point's configuration and the
// player's stored counters. The action decision, the share material and the result judgement
// all work on it.
//
//   engine::Deps deps{limits, funcs, playersRepo, catalogue, rotation, wxids, regionNames};
//   auto ctl = engine::ConstructControl(deps, "m001", openID, "app", "signin", 1, "2001", "1001", 0);
//   if (!ctl) return ctl.error();            // UnknownFuncTag, PlatformDisabled, ChannelDisabled...
//   ctl->Region = 440305;
//   if (ctl->checkFuncLimitSavingReset()) return errs::ShareLimit;
//   uint8_t action = ctl->getAction();
//   auto material = ctl->GetShareData();      // for a share decision (1, 2, 8)
//
// A Control belongs to the request that built it and is never shared. The Limit and FuncConf it
// holds are read-only snapshots of the merchant caches; the player is the request's own copy.
// The decision methods need no database, so a test can fill a Control by hand.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "players/players.h"
#include "share/action.h"
#include "share/material.h"
#include "share/trace.h"

namespace share::content {
class Catalogue;
}
namespace share::domain {
class Rotation;
}
namespace share::wxid {
class Lookup;
}
namespace share::regions {
class Lookup;
}

namespace share::engine {

// The process-wide units a request works with, built once at start-up (and by tests). The
// request path awaits the coroutine forms (…Async) on its shard; the forms without "Async" run
// the same coroutines for a caller that may block.
struct Deps {
  limit::Store& limits;
  funcpoint::Store& funcs;
  const players::Repository& players;
  content::Catalogue& catalogue;
  domain::Rotation& domains;
  wxid::Lookup& wxids;
  regions::Lookup& regions;
  // Bound on each WeChat app id and region name query of the share material.
  std::chrono::milliseconds lookup_timeout{2000};
  // Bound on loading the player; past it the request goes on with a new player.
  std::chrono::milliseconds player_timeout{500};
};

class Control {
 public:
  // A Control for the player, with everything else at its zero value; ConstructControl fills it.
  // Without `deps` the decision methods work and GetShareData fails with System.
  Control(const players::Repository& repo, std::string mchID, std::string openID, const Deps* deps = nullptr);

  std::string mchID;
  std::string funcTag;  // configuration tag: "m-" + the request's tag for mini-games
  int32_t platform = 0;
  std::string appType;
  std::shared_ptr<const limit::Limit> limit;
  std::shared_ptr<const funcpoint::FuncConf> funCfg;
  players::Player player;
  std::string AppID;
  std::string ChannelID;
  std::string ForceType;  // "ad", "share" or anything else
  int32_t RechargeLevel = 0;
  int32_t PlayerLevel = 0;
  int32_t Region = 0;  // six-digit administrative division code
  int32_t IsSysShare = 0;
  std::string ClientIP;
  int32_t GameRound = 0;
  uint8_t ForceMethod = 0;
  uint8_t ReportMethod = 0;  // 1 timeline, 2 group, 8 friend; 0 for share data
  // The request's deadline: every store the decision and the material wait for gives up at it,
  // or at its own bound when that comes first.
  Deadline requestDeadline;

  // ---- Action decision (action.cc) ----
  // Each decision function takes an optional Trace (trace.h) that notes the rules it consults;
  // with or without one it decides alike and takes the same draws.

  // The actions allowed now: the point's actions narrowed by the app, advert, level and
  // mini-game rules, or only adverts once the player's shares of the day pass a threshold.
  uint8_t getAllowActions(Trace* trace = nullptr) const;
  // The decision: one of 0, 1, 2, 4, 8 (a per-IP override is returned as configured).
  uint8_t getAction(Trace* trace = nullptr) const;
  // True when today's uses of the function point reached its daily limit. Not a pure check: the
  // first check of a day resets the point's status and saves the player: under the player's
  // lease, taken here and the player loaded again when the request did not take it; never over a
  // record that was not read for sure.
  boost::asio::awaitable<bool> checkFuncLimitSavingResetAsync(Trace* trace = nullptr);
  bool checkFuncLimitSavingReset(Trace* trace = nullptr);
  // Judges a reported share: ShareFailed for result -1, ShareReject when the player is asked to
  // share again, else counts the share in the player's record (in memory) and returns no error.
  errs::Error reportShare(int32_t result, uint8_t action);
  // The message shown when a reported share is refused; possibly empty.
  std::string GetRejectMsg(uint8_t action) const;

  // Inner rules, exposed for the decision tests.
  bool canWatchAD(Trace* trace = nullptr) const;
  int32_t getADProbability() const;
  bool isDisableShareToGroup() const;
  int32_t getSuccessProbability() const;
  // The tag the player's function statuses are kept under: funcTag without the "m-" that
  // mini-game requests put in front.
  std::string bareTag() const;

  // ---- Share material (material.cc) ----

  // Picks a content and builds the material of a share: texts with their place names, the
  // WeChat app id, a landing domain and the landing URL. Errors: NoShareContent, NoWxAPPID,
  // NoResolveImg (wrapped), or a domain error wrapped with "get domain failed".
  boost::asio::awaitable<errs::Result<ShareData>> GetShareDataAsync(Trace* trace = nullptr);
  errs::Result<ShareData> GetShareData(Trace* trace = nullptr);

  const Deps* deps() const { return deps_; }

 private:
  boost::asio::awaitable<void> saveFuncReset(std::string tag, int64_t now);

  const Deps* deps_;
};

// Builds the Control of a request: loads the player (a new one when that fails or takes longer
// than Deps::player_timeout), the function point under its configuration tag and the merchant's
// limits. Errors: UnknownFuncTag or PlatformDisabled wrapped with "appType:%s funcTag:%s" and
// the cause, ChannelDisabled, System wrapping a missing limit.
// A request that will change the player passes `lockBy`: the player's lease is taken before
// the load, waiting for another holder until then, and kept by the Control's player. A lease
// not taken leaves the player Uncertain and not loaded, like a failing store.
// `within` is the request's deadline (none for tools): the player's load waits at most until
// then, or Deps::player_timeout when that comes first; it becomes the Control's requestDeadline.
boost::asio::awaitable<errs::Result<Control>> ConstructControlAsync(
    const Deps& deps, std::string mchID, std::string openID, std::string appType, std::string funcTag, int32_t platform,
    std::string appID, std::string channelID, uint8_t reportMethod, std::optional<Deadline> lockBy = std::nullopt,
    Deadline within = Deadline::None());
// The same for a caller that may block (tools, tests).
errs::Result<Control> ConstructControl(const Deps& deps, const std::string& mchID, const std::string& openID,
                                       const std::string& appType, const std::string& funcTag, int32_t platform,
                                       const std::string& appID, const std::string& channelID,
                                       uint8_t reportMethod, std::optional<Deadline> lockBy = std::nullopt);

}  // namespace share::engine
