#pragma once
// The WeChat app id under which an app and channel of a merchant share (the `wx_id` of a share
// reply). Not cached: every call runs its query.
#include <memory>
#include <string>
#include <string_view>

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

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace share::wxid
