#include "app/runtime.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace share::app {
namespace {

std::string ReadSmall(const char* path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int QuotaThreads(const std::string& cpu_max, const std::string& cfs_quota, const std::string& cfs_period,
                 int processors) {
  if (processors < 1) processors = 1;
  double quota = -1, period = 0;
  if (!cpu_max.empty()) {
    std::istringstream in(cpu_max);
    std::string q;
    in >> q >> period;
    if (q != "max" && !q.empty()) {
      try {
        quota = std::stod(q);
      } catch (...) {
        quota = -1;
      }
    }
  } else if (!cfs_quota.empty() && !cfs_period.empty()) {
    try {
      quota = std::stod(cfs_quota);
      period = std::stod(cfs_period);
    } catch (...) {
      quota = -1;
    }
  }
  if (quota <= 0 || period <= 0) return processors;
  int n = static_cast<int>(std::ceil(quota / period));
  return n < 1 ? 1 : n;
}

int ParallelThreads() {
  int processors = static_cast<int>(std::thread::hardware_concurrency());
  return QuotaThreads(ReadSmall("/sys/fs/cgroup/cpu.max"), ReadSmall("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
                      ReadSmall("/sys/fs/cgroup/cpu/cpu.cfs_period_us"), processors);
}

}  // namespace share::app
