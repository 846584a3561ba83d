#pragma once
// The requests and replies of the four share operations: plain records, the operations' own
// words. Each front door translates its forms into these and back, and nowhere else: rpc/ the
// protobuf messages of its methods, http/ the query, the JSON bodies and the JSON answers.
// Fields carry the names the callers know them by (the RPC messages' field names).
//
// A few request fields are sent by callers but read by no operation; they are kept apart at the
// end of their record so that the operation's "[req]" log line still shows all the caller sent.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace share::ops {

// GetLimit: the player's counters of the day and the show limits.
struct LimitRequest {
  std::string openid;
  std::string mch_id;
  std::string app_type;
  std::string req_id;
  int32_t platform = 0;
  int32_t vipvalue = 0;
};

struct LimitReply {
  int32_t shared = 0;
  int32_t shared_award = 0;
  int32_t ad = 0;
  int32_t ad_award = 0;
  int32_t ad_show_limit = 0;
  int32_t share_show_limit = 0;
  int32_t fission_user_share_count = 0;
  int32_t times = 0;
  // Bare func tag of each limited function point: [daily limit, VIP daily limit, uses today].
  std::map<std::string, std::vector<int32_t>> fsc;
};

// ShareData: the decision at a function point and, for a share, its material.
struct ShareRequest {
  std::string openid;
  std::string mch_id;
  std::string app_type;
  std::string req_id;
  std::string func;
  std::string app_id;
  std::string channel_id;
  std::string force_type;
  int32_t platform = 0;
  int32_t region = 0;
  int32_t game_round = 0;
  int32_t recharge_level = 0;
  std::string custom;
  int32_t force_method = 0;
  int32_t player_level = 0;
  std::string client_ip;
  std::string regdate;
  int32_t gameid = 0;
  int32_t roomid = 0;
  std::string wxid;
  std::string transmitargs;

  // Sent, not read. `replace_coin` is the HTTP door's business: it respells the func tag before
  // and after the operation.
  std::string device;
  int32_t level = 0;
  int32_t replace_coin = 0;
};

struct ShareReply {
  std::string type;  // "share", "ad", or empty
  std::string func;
  std::string material;  // "image", "card", "a2m", "url"
  int32_t material_id = 0;
  std::string wx_id;
  int32_t is_system_share = 0;
  std::string domain;
  std::string title;
  std::string url;
  std::string image;
  std::string text;
  int32_t share_limit = 0;
  int32_t share_a_limit = 0;
  int32_t ad_limit = 0;
  int32_t ad_a_limit = 0;
  int32_t use_limit = 0;
  int32_t ad_show_all = 0;
  int32_t share_show_all = 0;
  int32_t fission_user_share_count = 0;
  std::string uuid;
  int32_t method = 0;
  std::string transmitargs;
  int32_t needreport = 0;
  int32_t syncreport = 0;
};

// Report: the outcome of a share or advert the client reports.
struct ReportRequest {
  std::string openid;
  std::string mch_id;
  std::string req_id;
  std::string app_id;
  std::string channel_id;
  int32_t result = 0;
  std::string result_msg;
  int32_t platform = 0;
  std::string uuid;
  int32_t gameid = 0;
  int32_t roomid = 0;
  int32_t region = 0;
  std::string func;
  std::string type;  // "share" or "ad"
  int32_t method = 0;
  std::string material;
  int32_t materialid = 0;
  std::string wxid;
  std::string domain;
  std::string custom;
  std::string ad_platform;
  int32_t is_system_share = 0;
  std::string source;
  std::string regdate;
  std::string devicecode;
  std::string forcetype;
  int32_t forcemethod = 0;
  std::string app_type;
  int32_t ingame = 0;
  int32_t roomlevel = 0;
  int32_t inrealgame = 0;

  // Sent, not read (`replace_coin`: see ShareRequest).
  int32_t gcount = 0;
  int32_t ts = 0;
  std::string nonce;
  int32_t userid = 0;
  int32_t ver = 0;
  int32_t level = 0;
  int32_t func_prop = 0;
  int32_t vipvalue = 0;
  int32_t replace_coin = 0;
};

struct ReportReply {
  int32_t shared = 0;
  int32_t shared_award = 0;
  int32_t ad = 0;
  int32_t ad_award = 0;
  int32_t ad_show_limit = 0;
  int32_t share_show_limit = 0;
  int32_t fission_user_share_count = 0;
  int32_t times = 0;
  int32_t status = 0;  // 0, a refused report's code, or the award dispatcher's code
  std::string msg;
  std::map<std::string, int64_t> prop;  // the awarded props: prop id to amount
};

// Fission: a user brought in by another user's share. Most quantities travel as decimal text,
// as the RPC door's callers send them; the statistics record carries them as sent.
struct FissionRequest {
  std::string openid;
  std::string mch_id;
  std::string req_id;
  std::string userprop;
  std::string source;
  std::string userid;      // the new user
  std::string fromuserid;  // the inviting user
  std::string gcount;
  std::string vvalue;
  std::string fromopenid;
  std::string fromuserprop;
  std::string fromusersource;
  std::string fromgcount;
  std::string fromvvalue;
  std::string fromappid;
  std::string fromchannelid;
  std::string region;
  std::string gameid;
  std::string roomid;
  std::string fromsharetime;
  std::string func;
  std::string devicecode;
  std::string material;
  std::string materialid;
  std::string apptype;
  std::string appid;
  std::string channelid;
  std::string wxopenid;
  std::string unionid;
  std::string fromunionid;
  int32_t uselimit = 0;
  int32_t method = 0;
  int32_t product_id = 0;
  int32_t platformid = 0;

  // Sent, not read.
  std::string action;
  std::string level;
  std::string isnew;
  std::string time;
  std::string bought;
  std::string type;
  std::string result;
};

struct FissionReply {
  int32_t status = 0;
  std::string msg;  // "ok" once the inviter was credited; empty when there was nobody to credit
};

}  // namespace share::ops
