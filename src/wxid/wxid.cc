#include "wxid/wxid.h"

#include "storage/db/db.h"

namespace share::wxid {

Lookup::Lookup(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

errs::Result<std::string> Lookup::GetWechatAppID(Deadline deadline, std::string_view mchID, std::string_view appID,
                                                 std::string_view channedID) {
  auto row = pool_->QueryRow(
      deadline,
      "SELECT a.wechat_appid FROM wechat_access a, wechat_relation wr, wechat_appid wa WHERE wr.`app_id`=? AND "
      "wr.`channel_id`=? AND wa.`mch_id`=? AND wr.`status` = 1 AND a.`relation_id` = wr.`id` AND a.`wechat_appid` = "
      "wa.`wechat_app_id` AND a.`status` = 1 AND wa.`status` = 1",
      {appID, channedID, mchID});
  if (!row) return errs::Unexpected(row.error());
  return row->String(0);
}

}  // namespace share::wxid
