/*
 * Translates between protobuf messages and the award code's own structs, and leaves the decisions
 * to the awarder and the store. An award request goes through awarder_ and its outcome lands in
 * the reply. The three edits go to the store; a failure is logged and returned, and the reply
 * stays untouched. The lookup reads the store's entry under a key built from the tag and the
 * mch_id.
 */
#include "award/service.h"

#include "base/log.h"
#include "proto/api.pb.h"
#include "proto/awards.pb.h"

namespace share::award {

namespace {

FuncAward RowOf(const pb::FuncAward& m) {
  FuncAward row;
  row.Func = m.func();
  row.MchID = m.mch_id();
  row.Awards = m.awards();
  row.LimitNum = m.limit_num();
  row.AwardsType = m.awards_type();
  row.Remark = m.remark();
  return row;
}

// Each pass searches again from the start, so an "m-" formed by a removal goes too: "mm--x"
// becomes "m-x", then "x". It matches anywhere in the tag.
std::string StripM(std::string tag) {
  for (size_t at; (at = tag.find("m-")) != std::string::npos;) tag.erase(at, 2);
  return tag;
}

}  // namespace

RequestAward FromArg(const awpb::ArgAward& a) {
  RequestAward r;
  r.OpenID = a.open_id();
  r.Times = a.times();
  r.UUID = a.uuid();
  r.AppID = a.app_id();
  r.ChannelID = a.channel_id();
  r.Func = a.func();
  r.ShareType = a.share_type();
  r.ShareStatus = a.share_status();
  r.ShareMsg = a.share_msg();
  r.TS = a.ts();
  r.Custom = a.custom();
  r.MchID = a.mch_id();
  r.GameID = a.game_id();
  return r;
}

boost::asio::awaitable<errs::Error> Service::ShareAwards(Deadline deadline, const awpb::ArgAward& arg,
                                                        awpb::ResponseAwards& reply) const {
  // req lives in the coroutine frame, so it stays valid across the await and is still there for
  // the log line.
  RequestAward req = FromArg(arg);
  auto detail = awarder_.DetailRequest(req, deadline);
  const ResponseCommon resp = co_await std::move(detail);
  reply.set_code(resp.Code);
  reply.set_msg(resp.Msg);
  // The reply carries the amounts as the JSON text callers have always read.
  reply.set_prop(PropText(resp));
  log::Infof("接收到请求参数:%s,\n 返回参数:%s", Describe(req), Describe(resp));
  co_return errs::Error{};
}

errs::Error Service::FuncAwards(const pb::FuncAward& arg, awpb::ResponseAwards& /*reply*/) const {
  auto id = store_.InsertFuncAwards(RowOf(arg));
  if (!id) {
    log::Error(id.error().Text());
    return id.error();
  }
  return {};
}

errs::Error Service::UpdateFuncAwards(const pb::FuncAward& arg, awpb::ResponseAwards& /*reply*/) const {
  log::Info("update start");
  if (errs::Error err = store_.UpdateFuncAwards(RowOf(arg))) {
    log::Error(err.Text());
    return err;
  }
  log::Info("update complete");
  return {};
}

errs::Error Service::DeleteFuncAwards(const pb::ReqFuncAward& arg, awpb::ResponseAwards& /*reply*/) const {
  if (errs::Error err = store_.DeleteFuncAwards(arg.func(), arg.mch_id())) {
    log::Error(err.Text());
    return err;
  }
  return {};
}

errs::Error Service::FuncAwardsInfo(const pb::ReqFuncAward& arg, pb::RespFuncAwardInfo& reply) const {
  const std::string func = StripM(arg.func());
  const std::string key = func + "_" + arg.mch_id();
  auto info = store_.GetFuncMap(key);
  log::Infof("background:%s", info ? Describe(*info) : std::string("<nil>"));
  // Set before the lookup is judged, so a missing entry also answers 0 and "ok". It shows only in
  // data staying unset, since mutable_data would create it.
  reply.set_code(0);
  reply.set_msg("ok");
  if (!info) {
    log::Info("not find funcKey:" + key);
    return {};
  }
  pb::FuncAward* data = reply.mutable_data();
  data->set_func(func);
  data->set_mch_id(arg.mch_id());
  // Type 1 has its amounts in AwardsByNum, any other type in Awards.
  data->set_awards(info->AwardsType == 1 ? EncodeTiers(info->AwardsByNum) : EncodeAmounts(info->Awards));
  data->set_limit_num(info->LimitNum);
  data->set_awards_type(info->AwardsType);
  data->set_remark(info->Remark);
  return {};
}

}  // namespace share::award
