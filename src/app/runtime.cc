/*
 * Picks a thread count: the CPU quota when it is above zero, otherwise the processor count, with
 * one as the floor.
 */
#include "app/runtime.h"

#include <thread>

#include "shards/runtime.h"

namespace share::app {

int QuotaThreads(const std::string& cpu_max, const std::string& cfs_quota, const std::string& cfs_period,
                 int processors) {
  const unsigned quota = shards::CpuQuotaOf(cpu_max, cfs_quota, cfs_period);
  if (quota > 0) return static_cast<int>(quota);
  return processors < 1 ? 1 : processors;
}

int ParallelThreads() {
  const unsigned quota = shards::CpuQuota();
  if (quota > 0) return static_cast<int>(quota);
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  // hardware_concurrency may return 0 when the count is unknown; that becomes one thread.
  return processors < 1 ? 1 : processors;
}

}  // namespace share::app
