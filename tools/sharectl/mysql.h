#pragma once
// The MySQL connection of the commands that read or write merchant data (decide, conf).
#include <memory>
#include <string>

#include "base/errs.h"
#include "storage/db/db.h"

namespace sharectl {

// A pool on HOST:PORT (port 3306 when left out), pinged once. The password comes from
// SHARE_MYSQL_PASSWORD, so that it never shows in the process list; unset, it is the dev stack's.
share::errs::Result<std::shared_ptr<share::db::Pool>> OpenMysql(const std::string& addr, const std::string& user,
                                                               const std::string& database, int max_open = 0);

}  // namespace sharectl
