// The operations' records to and from the RPC messages (messages.h).
#include "rpc/messages.h"

namespace share::rpc {

// The record is not reset first: a member without an assignment here keeps its old value. A
// message field the sender left unset is read as its protobuf default, and that default overwrites
// the member too. A field added to both the message and the record needs its own line here, or its
// value is silently dropped.
void FromProto(const pb::ArgLimit& in, ops::LimitRequest* out) {
  out->openid = in.openid();
  out->mch_id = in.mch_id();
  out->app_type = in.app_type();
  out->req_id = in.req_id();
  out->platform = in.platform();
  out->vipvalue = in.vipvalue();
}

// Plain assignments with no checks and no way to report failure: an empty openid, for instance,
// reaches the operation as it came, so any rule about values has to be applied after the
// conversion.
void FromProto(const pb::ArgShare& in, ops::ShareRequest* out) {
  out->openid = in.openid();
  out->mch_id = in.mch_id();
  out->app_type = in.app_type();
  out->req_id = in.req_id();
  out->func = in.func();
  out->app_id = in.app_id();
  out->channel_id = in.channel_id();
  out->force_type = in.force_type();
  out->platform = in.platform();
  out->region = in.region();
  out->game_round = in.game_round();
  out->device = in.device();
  out->recharge_level = in.recharge_level();
  out->custom = in.custom();
  out->force_method = in.force_method();
  out->player_level = in.player_level();
  out->client_ip = in.client_ip();
  out->regdate = in.regdate();
  out->level = in.level();
  out->gameid = in.gameid();
  out->roomid = in.roomid();
  out->wxid = in.wxid();
  out->transmitargs = in.transmitargs();
  out->replace_coin = in.replace_coin();
}

void FromProto(const pb::ArgReport& in, ops::ReportRequest* out) {
  out->openid = in.openid();
  out->mch_id = in.mch_id();
  out->req_id = in.req_id();
  out->app_id = in.app_id();
  out->channel_id = in.channel_id();
  out->result = in.result();
  out->result_msg = in.result_msg();
  out->platform = in.platform();
  out->uuid = in.uuid();
  out->gcount = in.gcount();
  out->gameid = in.gameid();
  out->roomid = in.roomid();
  out->ts = in.ts();
  out->nonce = in.nonce();
  out->userid = in.userid();
  out->region = in.region();
  out->func = in.func();
  out->type = in.type();
  out->method = in.method();
  out->material = in.material();
  out->materialid = in.materialid();
  out->wxid = in.wxid();
  out->domain = in.domain();
  out->custom = in.custom();
  out->ad_platform = in.ad_platform();
  out->ver = in.ver();
  out->is_system_share = in.is_system_share();
  out->source = in.source();
  out->regdate = in.regdate();
  out->level = in.level();
  out->devicecode = in.devicecode();
  // Spelled without an underscore in this message, as is forcemethod, while ArgShare has
  // force_type and force_method; lines cannot be carried over between the two conversions
  // unchanged.
  out->forcetype = in.forcetype();
  out->forcemethod = in.forcemethod();
  out->func_prop = in.func_prop();
  out->app_type = in.app_type();
  out->vipvalue = in.vipvalue();
  out->ingame = in.ingame();
  out->roomlevel = in.roomlevel();
  out->inrealgame = in.inrealgame();
  out->replace_coin = in.replace_coin();
}

void FromProto(const pb::ArgFission& in, ops::FissionRequest* out) {
  out->openid = in.openid();
  out->mch_id = in.mch_id();
  out->req_id = in.req_id();
  out->userprop = in.userprop();
  out->source = in.source();
  out->userid = in.userid();
  // The from... fields sit beside plain ones that differ only by the prefix, such as userid and
  // fromuserid or gcount and fromgcount. A swapped pair may still compile, so match both sides of
  // the assignment by name when editing.
  out->fromuserid = in.fromuserid();
  out->gcount = in.gcount();
  out->vvalue = in.vvalue();
  out->fromopenid = in.fromopenid();
  out->fromuserprop = in.fromuserprop();
  out->fromusersource = in.fromusersource();
  out->fromgcount = in.fromgcount();
  out->fromvvalue = in.fromvvalue();
  out->fromappid = in.fromappid();
  out->fromchannelid = in.fromchannelid();
  out->region = in.region();
  out->gameid = in.gameid();
  out->roomid = in.roomid();
  out->fromsharetime = in.fromsharetime();
  out->func = in.func();
  out->devicecode = in.devicecode();
  out->material = in.material();
  out->materialid = in.materialid();
  out->action = in.action();
  out->level = in.level();
  out->isnew = in.isnew();
  out->time = in.time();
  out->bought = in.bought();
  // This message writes apptype, appid and channelid where ArgReport has app_type, app_id and
  // channel_id.
  out->apptype = in.apptype();
  out->type = in.type();
  out->result = in.result();
  out->appid = in.appid();
  out->channelid = in.channelid();
  out->wxopenid = in.wxopenid();
  out->unionid = in.unionid();
  out->fromunionid = in.fromunionid();
  out->uselimit = in.uselimit();
  out->method = in.method();
  out->product_id = in.product_id();
  out->platformid = in.platformid();
}

// The scalar fields are overwritten, but the fsc map is merged into what the message already
// holds, so a reused message must be cleared by the caller if old tags are not to show up in the
// reply.
void ToProto(const ops::LimitReply& in, pb::LimitInfo* out) {
  out->set_shared(in.shared);
  out->set_shared_award(in.shared_award);
  out->set_ad(in.ad);
  out->set_ad_award(in.ad_award);
  out->set_ad_show_limit(in.ad_show_limit);
  out->set_share_show_limit(in.share_show_limit);
  out->set_fission_user_share_count(in.fission_user_share_count);
  out->set_times(in.times);
  auto& fsc = *out->mutable_fsc();
  for (const auto& [tag, limits] : in.fsc) {
    // A new Items for each tag keeps one tag's limits out of the next. A tag with no limits still
    // gets an entry, with an empty list.
    pb::Items items;
    for (int32_t v : limits) items.add_item(v);
    // Replaces the whole list of a tag that is already there rather than appending to it: with a =
    // [1] in the message and a = [2, 3] in the reply, the result is [2, 3]. A tag found only in
    // the message stays.
    fsc[tag] = std::move(items);
  }
}

// Every field set here is a singular one, so filling the same message twice leaves nothing of the
// first reply in them. The setters copy text into the message, which therefore does not depend on
// the reply afterwards.
void ToProto(const ops::ShareReply& in, pb::ShareData* out) {
  out->set_type(in.type);
  out->set_func(in.func);
  out->set_material(in.material);
  out->set_material_id(in.material_id);
  out->set_wx_id(in.wx_id);
  out->set_is_system_share(in.is_system_share);
  out->set_domain(in.domain);
  out->set_title(in.title);
  out->set_url(in.url);
  out->set_image(in.image);
  out->set_text(in.text);
  out->set_share_limit(in.share_limit);
  out->set_share_a_limit(in.share_a_limit);
  out->set_ad_limit(in.ad_limit);
  out->set_ad_a_limit(in.ad_a_limit);
  out->set_use_limit(in.use_limit);
  out->set_ad_show_all(in.ad_show_all);
  out->set_share_show_all(in.share_show_all);
  out->set_fission_user_share_count(in.fission_user_share_count);
  out->set_uuid(in.uuid);
  out->set_method(in.method);
  out->set_transmitargs(in.transmitargs);
  out->set_needreport(in.needreport);
  out->set_syncreport(in.syncreport);
}

void ToProto(const ops::ReportReply& in, pb::ReplyReport* out) {
  out->set_shared(in.shared);
  out->set_shared_award(in.shared_award);
  out->set_ad(in.ad);
  out->set_ad_award(in.ad_award);
  out->set_ad_show_limit(in.ad_show_limit);
  out->set_share_show_limit(in.share_show_limit);
  out->set_fission_user_share_count(in.fission_user_share_count);
  out->set_times(in.times);
  out->set_status(in.status);
  out->set_msg(in.msg);
  auto& prop = *out->mutable_prop();
  // Assigns rather than adds: if the message already has id 7 with amount 2 and the reply has 7
  // with 5, the result is 5, not 7. Ids found only in the message remain, as with the tags of fsc.
  for (const auto& [id, amount] : in.prop) prop[id] = amount;
}

// Only these two fields are touched; whatever else the caller put in the message is left as it
// was.
void ToProto(const ops::FissionReply& in, pb::ResponseCommonStatus* out) {
  out->set_status(in.status);
  out->set_msg(in.msg);
}

}  // namespace share::rpc
