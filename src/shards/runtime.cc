#include "shards/runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace shards {
namespace {

thread_local Shard* tls_current = nullptr;

unsigned EnvUnsigned(const char* name, unsigned def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n == 0 || n > 4096) return def;
  return static_cast<unsigned>(n);
}

}  // namespace

bool Shard::IsCurrent() const { return tls_current == this; }

Shard* Current() noexcept { return tls_current; }

void MayBlock(const char* what, std::source_location where) {
#ifdef SHARE_CHECK_BLOCKING
  if (Shard* s = tls_current) {
    std::fprintf(stderr, "blocking call on shard %u: %s at %s:%u (%s)\n", s->Index(), what, where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name());
    std::fflush(stderr);
    std::abort();
  }
#else
  (void)what;
  (void)where;
#endif
}

namespace {

std::string ReadSmall(const char* path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

unsigned CpuQuotaOf(const std::string& cpu_max, const std::string& cfs_quota, const std::string& cfs_period) {
  double quota = -1, period = 0;
  try {
    if (!cpu_max.empty()) {
      std::istringstream in(cpu_max);
      std::string q;
      in >> q >> period;
      if (q != "max" && !q.empty()) quota = std::stod(q);
    } else if (!cfs_quota.empty() && !cfs_period.empty()) {
      quota = std::stod(cfs_quota);
      period = std::stod(cfs_period);
    }
  } catch (...) {
    return 0;
  }
  if (quota <= 0 || period <= 0) return 0;
  return std::max(1u, static_cast<unsigned>(std::ceil(quota / period)));
}

unsigned CpuQuota() {
  return CpuQuotaOf(ReadSmall("/sys/fs/cgroup/cpu.max"), ReadSmall("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
                    ReadSmall("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
}

Runtime::Runtime(unsigned shards, unsigned blocking) : blocking_(std::max(1u, blocking)) {
  shards = std::max(1u, shards);
  shards_.reserve(shards);
  for (unsigned i = 0; i < shards; ++i) shards_.push_back(std::unique_ptr<Shard>(new Shard(i)));
  for (auto& s : shards_) {
    Shard* raw = s.get();
    raw->thread_ = std::thread([raw] {
      tls_current = raw;
      raw->io_.run();
      tls_current = nullptr;
    });
  }
}

Runtime::~Runtime() {
  for (auto& s : shards_) {
    s->guard_.reset();
    s->io_.stop();
  }
  for (auto& s : shards_) {
    if (s->thread_.joinable()) s->thread_.join();
  }
  blocking_.join();
  // Every shard's unrun handlers first, then (as the shards are destroyed) their services.
  // Destroying a handler can post another to a shard already shut down (a client's close
  // hands its connections back to their shards): a few passes take those too.
  for (int pass = 0; pass < 4; ++pass) {
    for (auto& s : shards_) s->io_.shutdown();
  }
}

Runtime& Runtime::Default() {
  static Runtime* rt = [] {
    unsigned n = CpuQuota();
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    auto* made = new Runtime(EnvUnsigned("SHARE_SHARDS", n), EnvUnsigned("SHARE_BLOCKING_THREADS", 4));
    // Its shards stop when the process exits, before the statics made before it are destroyed:
    // a handler still queued then (a closed client's last one) must not run against objects the
    // exit is tearing down. What was queued stays unrun; the caller's own shard is not joined.
    std::atexit([] {
      Runtime& rt = Default();
      for (auto& s : rt.shards_) {
        s->guard_.reset();
        s->io_.stop();
      }
      for (auto& s : rt.shards_) {
        if (s->thread_.joinable() && s->thread_.get_id() != std::this_thread::get_id()) s->thread_.join();
      }
    });
    return made;
  }();
  return *rt;
}

}  // namespace shards
