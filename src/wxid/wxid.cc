/*
 * Finds a merchant's WeChat app id with one three-table join, run either blocking or as a
 * coroutine. Both forms bind the same SQL and read the row through one helper, so they cannot
 * drift apart.
 */
#include "wxid/wxid.h"

#include "storage/db/db.h"

namespace share::wxid {

namespace {

// Arguments: app id, channel id, merchant id.
constexpr std::string_view kAppIDSQL =
    "SELECT a.wechat_appid FROM wechat_access a, wechat_relation wr, wechat_appid wa WHERE wr.`app_id`=? AND "
    "wr.`channel_id`=? AND wa.`mch_id`=? AND wr.`status` = 1 AND a.`relation_id` = wr.`id` AND a.`wechat_appid` = "
    "wa.`wechat_app_id` AND a.`status` = 1 AND wa.`status` = 1";

// The query selects a single column, hence index 0; the error check must precede the dereference
// of the row.
errs::Result<std::string> AppIDOf(const errs::Result<db::Row>& row) {
  if (!row) return errs::Unexpected(row.error());
  return row->String(0);
}

}  // namespace

Lookup::Lookup(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

errs::Result<std::string> Lookup::GetWechatAppID(Deadline deadline, std::string_view mchID, std::string_view appID,
                                                 std::string_view channedID) {
  // Placeholders bind by position: app, channel, merchant, not the parameter order. All three are
  // strings, so a swap would still compile.
  return AppIDOf(pool_->QueryRow(deadline, kAppIDSQL, {appID, channedID, mchID}));
}

// Strings are taken by value so the coroutine frame owns them across the suspension.
boost::asio::awaitable<errs::Result<std::string>> Lookup::GetWechatAppIDAsync(Deadline deadline, std::string mchID,
                                                                              std::string appID,
                                                                              std::string channelID) {
  db::Params args{std::move(appID), std::move(channelID), std::move(mchID)};
  auto row = co_await pool_->QueryRowAsync(deadline, kAppIDSQL, std::move(args));
  co_return AppIDOf(row);
}

}  // namespace share::wxid
