#pragma once
// The WeChat app id under which an app and channel of a merchant share (the `wx_id` of a share
// reply). Not cached: every call runs its query (a request's coroutine awaits it on its shard).
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"

namespace share::db {
class Pool;
}

namespace share::wxid {

class Lookup {
 public:
  explicit Lookup(std::shared_ptr<db::Pool> pool);
  // The app id of the enabled relation (app, channel), its enabled access row and the merchant's
  // enabled app id row; when several match, whichever the database returns first. No match: ""
  // and db::ErrNoRows; database errors are returned unchanged.
  errs::Result<std::string> GetWechatAppID(Deadline deadline, std::string_view mchID, std::string_view appID,
                                           std::string_view channedID);
  // The same query for a coroutine on a shard of the pool's runtime, with the same answers and
  // errors; the shard serves on while it waits.
  boost::asio::awaitable<errs::Result<std::string>> GetWechatAppIDAsync(Deadline deadline, std::string mchID,
                                                                        std::string appID, std::string channelID);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace share::wxid
