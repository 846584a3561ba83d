#pragma once
// A pool on the harness's MariaDB, for the tests of the units that read and write it. Throws
// (failing the test) when the server is not there.
#include <memory>

#include "storage/db/db.h"

namespace share::testing {

std::shared_ptr<db::Pool> OpenTestPool(int max_open = 0, int max_idle = 2);

}  // namespace share::testing
