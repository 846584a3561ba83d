/*
 * Turns a HOST:PORT string, a user and a database name into a connection pool that has already
 * answered a ping, or into an error prefixed with "mysql".
 */
#include "mysql.h"

#include <chrono>
#include <cstdlib>

namespace sharectl {

share::errs::Result<std::shared_ptr<share::db::Pool>> OpenMysql(const std::string& addr, const std::string& user,
                                                               const std::string& database, int max_open) {
  share::db::PoolConfig cfg;
  auto colon = addr.rfind(':');
  // Without a colon, rfind gives npos and substr then takes the whole string as the host.
  cfg.host = addr.substr(0, colon);
  cfg.port = colon == std::string::npos ? 3306 : static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1));
  cfg.user = user;
  const char* pw = std::getenv("SHARE_MYSQL_PASSWORD");
  cfg.password = pw ? pw : "share";
  cfg.database = database;
  // Zero or less leaves the limit that PoolConfig starts with.
  if (max_open > 0) cfg.max_open = max_open;
  auto pool = share::db::Pool::Open(cfg);
  if (!pool) return std::unexpected(share::errs::Wrap(pool.error(), "mysql"));
  if (auto err = (*pool)->Ping(share::Deadline::After(std::chrono::seconds(10)))) {
    return std::unexpected(share::errs::Wrap(err, "mysql"));
  }
  return pool;
}

}  // namespace sharectl
