// Hot helpers of every request: one weighted round-robin step over a 10-item catalogue list,
// and one JSON log line with three fields (written to /dev/null, so the encoder is measured,
// not the disk). References in the same run: a plain modulo step and a bare snprintf line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "base/log.h"
#include "base/utils.h"

namespace {

void BM_Next10(benchmark::State& state) {
  std::vector<int64_t> weights = {5, 3, 8, 1, 2, 9, 4, 4, 6, 7};
  int last = -1;
  int64_t cw = 0;
  for (auto _ : state) {
    auto r = share::utils::NextBy(weights.size(), last, cw, [&](size_t i) { return weights[i]; });
    last = r.index;
    cw = r.cw;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Next10);

void BM_PlainRoundRobin10(benchmark::State& state) {
  std::vector<int64_t> weights = {5, 3, 8, 1, 2, 9, 4, 4, 6, 7};
  size_t last = 0;
  for (auto _ : state) {
    last = (last + 1) % weights.size();
    benchmark::DoNotOptimize(weights[last]);
  }
}
BENCHMARK(BM_PlainRoundRobin10);

void BM_LogLine3Fields(benchmark::State& state) {
  share::log::Reset();
  share::log::Init("/dev/null", "info");
  for (auto _ : state) {
    share::log::Info("[req] - ShareData", "req_id", "0af3c1d2e4f5a6b7c8d9e0f1a2b3c4d5", "mchID", "m001", "n", 42);
  }
  share::log::Reset();
}
BENCHMARK(BM_LogLine3Fields);

void BM_SnprintfLineReference(benchmark::State& state) {
  FILE* f = std::fopen("/dev/null", "w");
  char buf[512];
  for (auto _ : state) {
    int n = std::snprintf(buf, sizeof buf, "{\"msg\":\"%s\",\"req_id\":\"%s\",\"mchID\":\"%s\",\"n\":%d}\n",
                          "[req] - ShareData", "0af3c1d2e4f5a6b7c8d9e0f1a2b3c4d5", "m001", 42);
    std::fwrite(buf, 1, static_cast<size_t>(n), f);
    std::fflush(f);
  }
  std::fclose(f);
}
BENCHMARK(BM_SnprintfLineReference);

}  // namespace

BENCHMARK_MAIN();
