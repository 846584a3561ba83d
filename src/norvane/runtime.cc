/*
 * Sizes and starts the shared io_context threads and worker pool. Default takes the CPU quota or
 * else the hardware thread count, and lets the environment override it. The work guard keeps idle
 * threads inside run until the destructor stops them.
 */
#include "norvane/runtime.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>

namespace norvane {
namespace {

unsigned EnvUnsigned(const char* name, unsigned def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  // "8" gives 8; "8x", 0 and anything above 4096 give def.
  if (*end != '\0' || n == 0 || n > 4096) return def;
  return static_cast<unsigned>(n);
}

}  // namespace

unsigned CpuQuota() {
  std::ifstream v2("/sys/fs/cgroup/cpu.max");
  std::string quota;
  double period = 0;
  if (v2 >> quota >> period) {
    if (quota == "max" || period <= 0) return 0;
    // "150000 100000" is 1.5 CPUs and gives 2.
    return static_cast<unsigned>(std::ceil(std::stod(quota) / period));
  }
  std::ifstream q("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), p("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  double qv = 0, pv = 0;
  // Without a limit the v1 quota is -1, which fails qv > 0.
  if (q >> qv && p >> pv && qv > 0 && pv > 0) return static_cast<unsigned>(std::ceil(qv / pv));
  return 0;
}

Runtime::Runtime(unsigned io_threads, unsigned workers)
    : guard_(asio::make_work_guard(io_)), workers_(workers) {
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  workers_.join();
}

Runtime& Runtime::Default() {
  static Runtime* rt = [] {
    unsigned n = CpuQuota();
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    return new Runtime(EnvUnsigned("NORVANE_IO_THREADS", n), EnvUnsigned("NORVANE_WORKERS", 64));
  }();
  return *rt;
}

}  // namespace norvane
