#include "test_pool.h"

#include <chrono>
#include <stdexcept>

#include "eventually.h"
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

std::shared_ptr<db::Pool> OpenDeadPool() {
  db::PoolConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = FreePort();
  cfg.user = "nobody";
  cfg.database = "none";
  cfg.connect_timeout_ms = 1000;
  auto pool = db::Pool::Open(cfg);
  if (!pool) throw std::runtime_error("open pool: " + pool.error().Text());
  return *pool;
}

}  // namespace share::testing

namespace share::testing {

using namespace std::chrono_literals;

PoolGate::PoolGate(std::shared_ptr<db::Pool> pool, std::string lock_name)
    : pool_(std::move(pool)), holder_(OpenTestPool(1, 1)), name_(std::move(lock_name)) {
  auto got = holder_->QueryRow(Deadline::After(10s), "SELECT GET_LOCK(?, 0)", {name_});
  if (!got || got->Int(0).value_or(0) != 1) throw std::runtime_error("PoolGate: lock " + name_ + " not taken");
  blocked_ = std::thread([this] {
    (void)pool_->QueryRow(Deadline::After(120s), "SELECT GET_LOCK(?, 120)", {name_});
  });
  // Taken once the pool has its one connection out and none idle.
  if (!Eventually([&] { auto s = pool_->Stats(); return s.open == 1 && s.idle == 0; }, 60s, 1ms)) {
    throw std::runtime_error("PoolGate: connection never taken");
  }
}

void PoolGate::Release() {
  if (!blocked_.joinable()) return;
  // The holder pool has one connection, so this runs on the one that holds the lock.
  (void)holder_->QueryRow(Deadline::After(10s), "SELECT RELEASE_LOCK(?)", {name_});
  blocked_.join();
  // The blocked query took the lock on its way out; give it back on that same connection.
  (void)pool_->QueryRow(Deadline::After(10s), "SELECT RELEASE_LOCK(?)", {name_});
}

PoolGate::~PoolGate() { Release(); }

}  // namespace share::testing
