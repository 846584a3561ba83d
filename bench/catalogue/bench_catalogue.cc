// Warm selections of the share catalogue and the domain rotation: after the first load they
// touch memory only, so their cost is reported beside a bare std::unordered_map lookup of a
// string key, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "content/content.h"
#include "domain/domain.h"
#include "storage/db/db.h"
#include "test_env.h"
#include "test_pool.h"

namespace {

using namespace std::chrono_literals;
using namespace share;

// Every row the fixture inserts carries this value or hangs off a row that does, and Cleanup
// deletes by it, so it must not match an id whose data should survive.
const std::string kMch = "bench-catalogue";

// Owns the pool and the two objects under test for the whole run. Setup must succeed before a
// benchmark uses them, since both pointers stay null until its last steps.
struct Fixture {
  std::shared_ptr<db::Pool> pool;
  std::unique_ptr<content::Catalogue> catalogue;
  std::unique_ptr<domain::Rotation> rotation;

  // Turns a failed statement into an exception that names the SQL, so Setup stops at the first
  // error. The returned id is meaningful only after an INSERT that generates one; Cleanup ignores
  // it.
  uint64_t Exec(std::string_view sql, const db::Params& params) {
    auto r = pool->Exec(Deadline::After(5s), sql, params);
    if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().Text());
    return r->last_insert_id;
  }
  void Cleanup() {
    // Access rows are found only by joining to their relation, so they go first; once the
    // relations were deleted, this join would match nothing and the access rows would stay behind.
    Exec("DELETE a FROM share_access a JOIN share_relation r ON a.`relation_id`=r.`id` WHERE r.`mch_id`=?", {kMch});
    Exec("DELETE FROM share_relation WHERE `mch_id`=?", {kMch});
    Exec("DELETE FROM share_content WHERE `mch_id`=?", {kMch});
    Exec("DELETE FROM domain WHERE `mch_id`=?", {kMch});
  }
  void Setup() {
    pool = share::testing::OpenTestPool();
    // Clears rows left by a run that ended before its final Cleanup, which would otherwise add
    // candidates to the selections.
    Cleanup();
    // A realistic spread: candidates at three of the four visited regions, one elsewhere.
    const int32_t regions[] = {0, 0, 440000, 440300, 440305, 110000};
    // Numbers the rows and varies them: n = 3 gives "content 3" at region 440300 with rel_type -5
    // and weight 4.
    int n = 0;
    for (int32_t region : regions) {
      std::string title = "content " + std::to_string(n);
      auto id = Exec("INSERT INTO share_content (`mch_id`,`title`,`text`,`url`) VALUES (?,?,?,?)",
                     {kMch, title, "{city} text of " + title, "https://{domain}/landing?u={user_id}"});
      auto rel = Exec("INSERT INTO share_relation (`mch_id`,`tag`,`app_id`,`channel_id`,`region`,`rel_type`) "
                      "VALUES (?,?,?,?,?,?)",
                      {kMch, "m-login", "1001", "ch7", region, n % 2 ? -5 : 0});
      Exec("INSERT INTO share_access (`relation_id`,`content_id`,`weight`) VALUES (?,?,?)",
           {static_cast<int64_t>(rel), static_cast<int64_t>(id), 1 + n});
      ++n;
    }
    // The domains sit at region 440000 with an empty channel, while the requests ask for 440305
    // and "ch7", so no row matches a request exactly.
    for (auto url : {"a.example.com", "b.example.com", "c.example.com"}) {
      Exec("INSERT INTO domain (`mch_id`,`url`,`region`,`app_id`,`channel_id`,`used`) VALUES (?,?,?,?,?,1)",
           {kMch, url, 440000, "1001", ""});
    }
    catalogue = std::make_unique<content::Catalogue>(pool);
    rotation = std::make_unique<domain::Rotation>(pool);
    // First selections load from MySQL; everything measured afterwards is warm.
    auto c = catalogue->SelectContent(kMch, "1001", "ch7", "m-login", 440305, 3);
    if (!c) throw std::runtime_error("warm-up content: " + c.error().Text());
    auto d = rotation->SelectDomain(kMch, "1001", "ch7", 440305, 1, 0, 100);
    if (!d) throw std::runtime_error("warm-up domain: " + d.error().Text());
  }
};

// Not owned: it points at main's local fixture, because registered benchmark functions receive
// only the state. All benchmark threads share it.
Fixture* g_fixture = nullptr;

void BM_UnorderedMapLookup(benchmark::State& state) {
  // The reference: one lookup of a catalogue-sized string key in a map of a thousand.
  std::unordered_map<std::string, int> map;
  // Each benchmark thread builds its own map, so the two-thread reference has no sharing, unlike
  // the selections below.
  for (int i = 0; i < 1000; ++i) map.emplace("mch" + std::to_string(i) + "&m-login&1001&ch7", i);
  const std::string key = "mch500&m-login&1001&ch7";
  for (auto _ : state) {
    auto it = map.find(key);
    benchmark::DoNotOptimize(it);
  }
}
// Runs with one and with two threads; the library appends "/threads:1" and "/threads:2" to the
// name, which PrintRatios relies on.
BENCHMARK(BM_UnorderedMapLookup)->ThreadRange(1, 2);

void BM_SelectContent(benchmark::State& state) {
  for (auto _ : state) {
    auto c = g_fixture->catalogue->SelectContent(kMch, "1001", "ch7", "m-login", 440305, 3);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_SelectContent)->ThreadRange(1, 2);

void BM_SelectDomain(benchmark::State& state) {
  // Served through the record the request key fell back to at its first selection.
  for (auto _ : state) {
    // The arguments must stay equal to those of the warm-up call in Setup, or the first iteration
    // could include a load.
    auto d = g_fixture->rotation->SelectDomain(kMch, "1001", "ch7", 440305, 1, 0, 100);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_SelectDomain)->ThreadRange(1, 2);

// Keeps the per-thread-count times so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregate rows such as means are left out; if a benchmark is repeated, its last repetition
      // overwrites the earlier ones.
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns_[r.benchmark_name()] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* threads : {"threads:1", "threads:2"}) {
      auto ref = ns_.find(std::string("BM_UnorderedMapLookup/") + threads);
      // Without a usable reference, for example when a filter excluded it, the thread count is
      // skipped, which also avoids dividing by zero.
      if (ref == ns_.end() || ref->second.real <= 0 || ref->second.cpu <= 0) continue;
      for (const char* name : {"BM_SelectContent", "BM_SelectDomain"}) {
        auto it = ns_.find(std::string(name) + "/" + threads);
        if (it == ns_.end()) continue;
        const Times& t = it->second;
        const Times& r = ref->second;
        // A selection at 300 ns beside a lookup at 20 ns prints a ratio of 15.0x. Only real time
        // decides the target. The figures are nanoseconds only while the benchmarks keep the
        // default time unit.
        std::printf(
            "%-17s %-9s real %7.1f ns (map lookup %5.1f ns, ratio %5.1fx)  cpu %7.1f ns (map lookup %5.1f ns, "
            "ratio %5.1fx)  target < 2000 ns: %s\n",
            name, threads, t.real, r.real, t.real / r.real, t.cpu, r.cpu, t.cpu / r.cpu,
            t.real < 2000 ? "met" : "MISSED");
      }
    }
  }

 private:
  struct Times {
    double real = 0, cpu = 0;
  };
  std::map<std::string, Times> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Fixture fixture;
  try {
    fixture.Setup();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_catalogue: %s\n", e.what());
    return 1;
  }
  // Must be set before the run starts, as the selection benchmarks dereference it unchecked.
  g_fixture = &fixture;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  fixture.Cleanup();
  benchmark::Shutdown();
  return 0;
}
