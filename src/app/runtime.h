#pragma once
// What the process learns about the machine it runs on.
#include <string>

namespace share::app {

// Threads that run tasks in parallel: the container's CPU quota when one is visible (cgroup v2
// "cpu.max", else v1 "cpu.cfs_quota_us"/"cpu.cfs_period_us", rounded up), else the processors.
int ParallelThreads();
// The same rule over the text of the control files, for tests: empty text means "not there".
int QuotaThreads(const std::string& cpu_max, const std::string& cfs_quota, const std::string& cfs_period,
                 int processors);

}  // namespace share::app
