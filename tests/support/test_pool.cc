#include "test_pool.h"

#include <chrono>
#include <stdexcept>

#include "test_env.h"

namespace share::testing {

std::shared_ptr<db::Pool> OpenTestPool(int max_open, int max_idle) {
  auto addr = MysqlAddr();
  db::PoolConfig cfg;
  cfg.host = addr.host;
  cfg.port = addr.port;
  cfg.user = MysqlUser();
  cfg.password = MysqlPassword();
  cfg.database = MysqlDatabase();
  cfg.max_open = max_open;
  cfg.max_idle = max_idle;
  auto pool = db::Pool::Open(cfg);
  if (!pool) throw std::runtime_error("open pool: " + pool.error().Text());
  if (auto err = (*pool)->Ping(Deadline::After(std::chrono::seconds(5)))) {
    throw std::runtime_error("ping " + addr.Text() + ": " + err.Text());
  }
  return *pool;
}

}  // namespace share::testing
