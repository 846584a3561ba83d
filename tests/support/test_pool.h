#pragma once
// A pool on the harness's MariaDB, for the tests of the units that read and write it. Throws
// (failing the test) when the server is not there.
#include <memory>
#include <string>
#include <thread>

#include "storage/db/db.h"

namespace share::testing {

std::shared_ptr<db::Pool> OpenTestPool(int max_open = 0, int max_idle = 2);

// A pool on a port where nothing listens: every statement fails at its dial (refused), by the
// blocking calls and the coroutine calls alike.
std::shared_ptr<db::Pool> OpenDeadPool();

}  // namespace share::testing

namespace share::testing {

// Makes every query of `pool` (opened with max_open = 1) wait until Release(): a stand-in for a
// slow database, so that requests provably arrive while a load is still running. The pool's only
// connection is held by a query blocked on a user lock ("GET_LOCK") that a second connection
// holds; the constructor returns once that connection is taken.
class PoolGate {
 public:
  PoolGate(std::shared_ptr<db::Pool> pool, std::string lock_name);
  ~PoolGate();  // releases
  PoolGate(const PoolGate&) = delete;
  PoolGate& operator=(const PoolGate&) = delete;
  void Release();

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::Pool> holder_;
  std::string name_;
  std::thread blocked_;
};

}  // namespace share::testing
