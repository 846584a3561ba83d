// Report: judges and counts the outcome of a share or advert the client reports.
#include "base/log.h"
#include "base/time.h"
#include "ops/ops.h"

namespace share::ops {

namespace {

// Counts an advert the client reports (result 1 watched, -1 closed, else none shown).
errs::Error reportAD(engine::Control& c, int32_t result) {
  if (result == -1) return errs::CloseAD;
  if (result != 1) return errs::NoAD;
  auto& d = c.player.Data;
  if (c.appType == engine::AppTypeApp) {
    if (d.TodayAppAD == 0) ++d.AppADDays;
    ++d.TodayAppAD;
    ++d.AppAD;
  } else {
    if (d.TodayAD == 0) ++d.ADDays;
    ++d.TodayAD;
    ++d.AD;
  }
  if (c.funCfg->IsAwardAD) ++d.TodayAwardAds;
  d.UpdateTime = Time::Now();
  return {};
}

// True when the player already had the awards of the day the merchant allows for this kind
// of report. Mini-games get two more shares than configured.
bool awardCapReached(const engine::Control& c, const std::string& type) {
  const auto& l = *c.limit;
  const auto& d = c.player.Data;
  if (c.appType == engine::AppTypeApp) {
    if (type == "ad") return l.DailyADApp > 0 && d.TodayAwardAds >= l.DailyADApp;
    if (type == "share") return l.AppShareShowNormal >= 1 && d.TodayAwardShares >= l.AppShareShowNormal;
    return false;
  }
  if (type == "ad") return l.DailyAD >= 1 && d.TodayAwardAds >= l.DailyAD;
  if (type == "share") return l.MiniGameShareShowNormal >= 1 && d.TodayAwardShares >= l.MiniGameShareShowNormal + 2;
  return false;
}

// The awarded props as the reply carries them (keyed by the prop id in decimal), and the first
// of them, in ascending prop order, for the statistics.
std::string fillProps(const std::map<int32_t, int64_t>& props, pb::ReplyReport* reply) {
  std::string first;
  for (const auto& [id, amount] : props) {
    std::string key = std::to_string(id);
    if (first.empty()) first = key;
    (*reply->mutable_prop())[std::move(key)] = amount;
  }
  return first;
}

}  // namespace

boost::asio::awaitable<errs::Error> Service::Report(const RequestContext& ctx, const pb::ArgReport& arg,
                                                   pb::ReplyReport* reply) {
  std::string param = log::Enabled(log::Level::Info) ? detail::MessageJSON(arg) : std::string();
  log::Info("[req] - Report", "req_id", arg.req_id(), "func", arg.func(), "param", log::Raw{param});
  reply->set_msg("ok");
  errs::Error err = co_await report(ctx, arg, reply);
  if (err) {
    log::Error("[resp] - Report", "req_id", arg.req_id(), "func", arg.func(), "param",
               log::Raw{param.empty() ? detail::MessageJSON(arg) : param}, "error", err);
    co_return errs::Root(err);
  }
  if (log::Enabled(log::Level::Info))
    log::Info("[resp] - Report", "req_id", arg.req_id(), "func", arg.func(), "param:", log::Raw{param}, "result",
            log::Raw{detail::MessageJSON(*reply)});
  co_return errs::Error{};
}

boost::asio::awaitable<errs::Error> Service::report(const RequestContext& ctx, const pb::ArgReport& arg,
                                                   pb::ReplyReport* reply) {
  if (arg.mch_id().empty() || arg.openid().empty()) co_return errs::MissParam;
  const Deadline deadline = ctx.deadline;

  const uint8_t method = static_cast<uint8_t>(arg.method() & 0xff);
  // From the player's load to its save nobody else changes the player, so two overlapping
  // reports both count: in this process the player's lock (no Redis round trip between requests
  // of one process), across instances the player's lease, waited for until the deadline.
  // Both are released before the merchant lookup. The wait for both counts from here, so a
  // request queued behind a waiting one is not held for two waits.
  const Deadline lockBy = deadline.Min(Deadline::After(deps_.players.options().lease_wait));
  auto held = co_await locks_.Lock(arg.mch_id(), arg.openid(), lockBy);
  // Still held by another request of this process at the deadline: answered like a lease that
  // another instance kept.
  if (!held) co_return errs::Wrap(errs::System, "player data unavailable");
  auto ctl = co_await engine::ConstructControlAsync(deps_, arg.mch_id(), arg.openid(), arg.app_type(), arg.func(),
                                                    arg.platform(), arg.app_id(), arg.channel_id(), method, lockBy,
                                                    deadline);
  if (!ctl) co_return ctl.error();
  engine::Control& c = *ctl;
  c.IsSysShare = arg.is_system_share();
  // Counting onto a record that could not be read for sure (or without the lease) would save it
  // over newer counts.
  if (c.player.Uncertain) co_return errs::Wrap(errs::System, "player data unavailable");

  if (c.funCfg->IsAward && awardCapReached(c, arg.type())) co_return errs::FuncLimit;

  auto& d = c.player.Data;
  Record promotion{{"id", arg.openid()}};
  errs::Error reportErr;
  if (arg.type() == "ad") {
    reportErr = reportAD(c, arg.result());
    promotion["@+ad"] = "1";
    promotion["ad_today"] = std::to_string(d.TodayAD + d.TodayAppAD + 1);
  } else if (arg.type() == "share") {
    reportErr = c.reportShare(arg.result(), method);
    promotion["@+share"] = "1";
    promotion["share_today"] = std::to_string(d.TodayShareToTimeline + d.TodayShareToGroup + 1);
  }

  std::string resultText;
  if (reportErr) {
    resultText = arg.result_msg().empty() || arg.result_msg() == "ok" ? "reject" : arg.result_msg();
    if (reportErr == errs::CloseAD) {
      reply->set_status(3000006);
      reply->set_msg("close ad");
    } else if (reportErr == errs::NoAD) {
      reply->set_status(3000002);
      reply->set_msg("no ad");
    } else {
      reply->set_status(3000003);
      reply->set_msg(c.GetRejectMsg(method));
    }
  } else {
    resultText = arg.result_msg().empty() ? "ok" : arg.result_msg();
  }

  if (co_await c.reachedFuncLimitAsync()) co_return errs::ShareLimit;

  if (!reportErr) {
    auto& status = d.FuncStatusMap[c.bareTag()];
    ++status.Val;
    status.LastTime = Time::Now().Unix();
    reply->set_times(status.Val);
  }

  if (errs::Error err = co_await c.player.SaveAsync(deadline)) {
    log::Warn("[req] - report", "req_id", arg.req_id(), "param", log::Raw{detail::MessageJSON(arg)}, "error",
              errs::Wrap(err, "save player data failed"));
    // Neither store holds this report's count: answering success would lose it for good, an
    // error lets the client report again.
    co_return errs::Wrap(errs::System, "save player data failed");
  }
  co_await c.player.UnlockAsync();
  held.Unlock();

  const limit::Limit& l = *c.limit;
  const bool app = arg.app_type() == engine::AppTypeApp;
  reply->set_shared(d.TodayShareToTimeline + d.TodayShareToGroup + d.TodayShareToFriend);
  reply->set_shared_award(d.TodayAwardShares);
  reply->set_ad(d.TodayAppAD + d.TodayAD);
  reply->set_ad_award(d.TodayAwardAds);
  reply->set_fission_user_share_count(d.FissionUserShareCount);
  reply->set_ad_show_limit(app ? l.ClientAdApp : l.ClientAD);
  reply->set_share_show_limit(app ? l.AppShareShowNormal : l.MiniGameShareShowNormal);
  if (l.FissionUserShareCount > 0 && d.FissionUserShareCount >= l.FissionUserShareCount) {
    reply->set_share_show_limit(app ? l.AppShareShowLimit : l.MiniGameShareShowLimit);
  }

  // The door may have looked the merchant up already (the HTTP signature): no second call.
  errs::Result<pb::MchInfo> mch = errs::Unexpected(errs::Wrap(errs::RPC, "no merchant client"));
  if (ctx.mch) {
    mch = *ctx.mch;
  } else if (out_.GetMch) {
    mch = co_await out_.GetMch(deadline, arg.mch_id());
  }
  if (!mch) {
    // Without the merchant's policy nothing more can be decided: the counted report stands.
    log::Warn("[resp] - Report", "req_id", arg.req_id(), "error", errs::Wrap(mch.error(), "get merchant info failed"));
    co_return errs::Error{};
  }

  std::string funcProp;
  if (mch->only_success() && !reportErr) {
    if (out_.DetailRequest) {
      AwardRequest req;
      req.OpenID = arg.openid();
      req.AppID = arg.app_id();
      req.ChannelID = arg.channel_id();
      req.MchID = arg.mch_id();
      req.Func = arg.func();
      req.ShareType = arg.type();
      req.ShareStatus = 0;
      req.ShareMsg = "ok";
      req.UUID = arg.uuid();
      req.Times = reply->times();
      req.TS = Time::Now().Unix();
      req.Custom = arg.custom();
      req.GameID = arg.gameid();
      auto awarding = out_.DetailRequest(std::move(req), deadline);
      AwardResponse resp = co_await std::move(awarding);
      reply->set_status(resp.Code);
      reply->set_msg(resp.Msg);
      funcProp = fillProps(resp.Prop, reply);
    } else {
      log::Warn("award dispatcher not available", "req_id", arg.req_id(), "func", arg.func());
    }
  }

  if (out_.updatePromotionData) out_.updatePromotionData(arg.openid(), promotion);

  if (out_.insertSLS) {
    Record r{
        {"action", "report"},
        {"uuid", arg.uuid()},
        {"userid", arg.openid()},
        {"isnew", detail::IsNew(arg.regdate())},
        {"time", Time::Now().String()},
        {"level", std::to_string(l.Level(d.FissionUserShareCount))},
        {"bought", arg.source().starts_with("buy-") ? "1" : "0"},
        {"appid", detail::AppIDStat(arg.app_id(), arg.platform())},
        {"channelid", arg.channel_id()},
        {"productid", arg.app_id()},
        {"platformid", detail::PlatformIDStat(arg.platform())},
        {"source", arg.source()},
        {"apptype", arg.app_type()},
        {"region", std::to_string(arg.region())},
        {"gameid", std::to_string(arg.gameid())},
        {"roomid", std::to_string(arg.roomid())},
        {"ingame", std::to_string(arg.ingame())},
        {"roomlevel", std::to_string(arg.roomlevel())},
        {"inrealgame", std::to_string(arg.inrealgame())},
        {"func", arg.func()},
        {"devicecode", arg.devicecode()},
        {"forcetype", arg.forcetype()},
        {"forcemethod", std::to_string(arg.forcemethod())},
        {"type", arg.type()},
        {"result", resultText},
        {"method", std::to_string(arg.method())},
        {"material", arg.material()},
        {"materialid", std::to_string(arg.materialid())},
        {"wxid", arg.wxid()},
        {"domain", arg.domain()},
        {"custom", arg.custom()},
        {"ad_platform", arg.ad_platform()},
        {"is_system_share", std::to_string(arg.is_system_share())},
        {"share_a_today", std::to_string(d.TodayAwardShares)},
        {"ad_a_today", std::to_string(d.TodayAwardAds)},
        {"fusc", std::to_string(d.FissionUserShareCount)},
        {"func_prop", funcProp},
        {"uselimit", std::to_string(reply->times())},
    };
    co_await out_.insertSLS("share", std::move(r), deadline);
  }
  co_return errs::Error{};
}

}  // namespace share::ops
