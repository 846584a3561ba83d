// Fission: a new user arrived through another user's share.
#include "base/log.h"
#include "base/time.h"
#include "base/utils.h"
#include "ops/describe.h"
#include "ops/frame.h"
#include "ops/ops.h"

namespace share::ops {

namespace {

std::string OrZero(const std::string& s) { return s.empty() ? "0" : s; }

// A share of the "friend" material is attributed to the platform's own app, channel and product.
constexpr const char* kFriendShareAppID = "1002";
constexpr const char* kFriendShareChannelID = "818";
constexpr const char* kFriendShareProductID = "1001";

}  // namespace

// The inviting player's load and save have a bound of their own (within the request's); the
// relation call is fire and forget.
boost::asio::awaitable<errs::Error> Service::Fission(const RequestContext& ctx, const FissionRequest& req,
                                                    FissionReply* reply) {
  static constexpr detail::Frame kFrame{.req = "[req] - Fission", .resp = "[resp] - Fission"};
  return framed(kFrame, std::source_location::current(), ctx, req, reply, &Service::fission);
}

boost::asio::awaitable<errs::Error> Service::fission(const RequestContext& ctx, const FissionRequest& arg,
                                                    FissionReply* reply) {
  if (arg.mch_id.empty() || arg.openid.empty()) co_return errs::MissParam;

  if (arg.fromuserid == arg.userid) {
    log::Warn("[req] - Fission", "req_id", arg.req_id, "param", arg, "error", "fromuserid is same as userid");
  }

  errs::Error result;
  int64_t userID = utils::Atoi64(arg.userid);
  int64_t fromUserID = utils::Atoi64(arg.fromuserid);
  if (userID > 0 && fromUserID > 0) {
    if (out_.AddUserRelation) {
      out_.AddUserRelation(static_cast<uint64_t>(userID), static_cast<uint64_t>(fromUserID),
                           utils::Atoi64(arg.userprop) != 0 ? "wechat_card_click" : "register_wechat_card");
    }

    // The inviter's load and save share one budget, one lock and the inviter's lease; the
    // relation calls above stay outside them.
    Deadline budget = ctx.deadline.Min(Deadline::After(options_.fissionPlayerTimeout));
    auto held = co_await locks_.Lock(arg.mch_id, arg.fromuserid, budget);
    players::Player inviter(deps_.players, arg.mch_id, arg.fromuserid);
    // The player still locked by another request at the budget's end: the inviter is not
    // read, so not credited.
    // Each co_await is a statement of its own: g++ 12 destroys the temporaries of a conditional
    // expression holding a co_await twice (seen: the error's text freed under a log line).
    errs::Error loadErr = players::ErrBusy;
    if (held) {
      errs::Error locked = co_await inviter.LockAsync(budget);
      loadErr = locked;
    }
    if (!loadErr) {
      errs::Error loaded = co_await inviter.GetPlayerDataAsync(budget);
      loadErr = loaded;
    }
    if (loadErr) {
      log::Error("[resp] - Fission", "req_id", arg.req_id, "error", loadErr);
      inviter.Data = {};
    }
    if (!held) inviter.Uncertain = true;
    if (inviter.Uncertain) {
      // Crediting empty or stale data would overwrite the inviter's stored counts.
      result = errs::Wrap(errs::System, "inviter data unavailable");
    } else {
      auto& d = inviter.Data;
      d.LastFissionTime = Time::Now();
      ++d.FissionUsers;
      ++d.TodayFissionUsers;
      d.FissionUserShareCount = 0;
      result = co_await inviter.SaveAsync(budget);
    }
    co_await inviter.UnlockAsync();
    held.Unlock();
    if (!result) {
      reply->status = 0;
      reply->msg = "ok";
    }
  }

  if (out_.InsertSLS) {
    bool friendMaterial = arg.material == "friend";
    int64_t fromApp = utils::Atoi64(arg.fromappid);
    std::string shareProduct =
        friendMaterial ? kFriendShareProductID : std::to_string(fromApp % 2 == 0 ? fromApp - 1 : fromApp);
    Record r{
        {"action", "relation"},
        {"level", "1"},
        {"type", "share"},
        {"result", "ok"},
        {"userid", arg.userid},
        {"openid", arg.wxopenid},
        {"userprop", arg.userprop},
        {"source", arg.source},
        {"gcount", OrZero(arg.gcount)},
        {"vipvalue", OrZero(arg.vvalue)},
        {"fromuserid", OrZero(arg.fromuserid)},
        {"fromopenid", OrZero(arg.fromopenid)},
        {"fromuserprop", OrZero(arg.fromuserprop)},
        {"from_source", OrZero(arg.fromusersource)},
        {"fromgcount", arg.fromgcount},
        {"from_vipvalue", arg.fromvvalue},
        {"isnew", arg.userprop == "0" ? "1" : "0"},
        {"time", Time::Now().String()},
        {"bought", arg.source.starts_with("buy-") ? "1" : "0"},
        {"appid", detail::AppIDStat(arg.appid, arg.platformid)},
        {"channelid", arg.channelid},
        {"share_appid", friendMaterial ? kFriendShareAppID : OrZero(arg.fromappid)},
        {"share_channelid", friendMaterial ? kFriendShareChannelID : arg.fromchannelid},
        {"share_productid", shareProduct},
        {"productid", std::to_string(arg.product_id)},
        {"platformid", detail::PlatformIDStat(arg.platformid)},
        {"apptype", arg.apptype},
        {"region", arg.region},
        {"share_gameid", arg.gameid},
        {"share_roomid", arg.roomid},
        {"share_time", arg.fromsharetime},
        {"func", arg.func},
        {"devicecode", arg.devicecode},
        {"material", arg.material},
        {"materialid", arg.materialid},
        {"unionid", arg.unionid},
        {"fromunionid", arg.fromunionid},
        {"uselimit", std::to_string(arg.uselimit)},
        {"method", std::to_string(arg.method)},
    };
    co_await out_.InsertSLS("share", std::move(r), ctx.deadline);
  }
  co_return result;
}

}  // namespace share::ops
