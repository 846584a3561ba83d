// The pool's cost over a bare Connector/C connection for a primary-key SELECT, and a warm
// Cache read beside a bare unordered_map lookup. Both pairs run in one process on one machine;
// the ratios are printed at the end (best repetition of each). Then the same SELECT under load:
// 64 coroutines on the shards (the coroutine calls) against 64 threads (the blocking calls),
// throughput with p50/p99, in alternating rounds.
//
// Needs SHARE_TEST_MYSQL_ADDR/_USER/_PASSWORD/_DB (scripts/bench sets them).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <mysql.h>

#include "shards/runtime.h"
#include "storage/cache/cache.h"
#include "storage/db/db.h"

namespace {

using namespace std::chrono_literals;
using share::Deadline;

constexpr int kRows = 1000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "bench_db: %s is not set (run through scripts/bench)\n", name);
    std::exit(2);
  }
  return v;
}

share::db::PoolConfig Config(int maxOpen = 4, int maxIdle = 4) {
  share::db::PoolConfig cfg;
  std::string addr = Env("SHARE_TEST_MYSQL_ADDR");
  auto colon = addr.rfind(':');
  cfg.host = addr.substr(0, colon);
  cfg.port = static_cast<uint16_t>(std::stoi(addr.substr(colon + 1)));
  cfg.user = Env("SHARE_TEST_MYSQL_USER");
  cfg.password = Env("SHARE_TEST_MYSQL_PASSWORD");
  cfg.database = Env("SHARE_TEST_MYSQL_DB");
  cfg.max_open = maxOpen;
  cfg.max_idle = maxIdle;
  return cfg;
}

const char* kSelect = "SELECT `id`,`name` FROM `bench_db_pk` WHERE `id`=?";

bool g_table_made = false;

std::shared_ptr<share::db::Pool>& SharedPool() {
  static std::shared_ptr<share::db::Pool> pool = [] {
    auto p = share::db::Pool::Open(Config());
    if (!p) {
      std::fprintf(stderr, "bench_db: %s\n", p.error().Text().c_str());
      std::exit(2);
    }
    auto& pool = *p;
    auto ok = [](auto r) {
      if (!r) {
        std::fprintf(stderr, "bench_db: %s\n", r.error().Text().c_str());
        std::exit(2);
      }
    };
    ok(pool->Exec(Deadline::After(10s), "DROP TABLE IF EXISTS `bench_db_pk`"));
    ok(pool->Exec(Deadline::After(10s),
                  "CREATE TABLE `bench_db_pk` (`id` INT NOT NULL PRIMARY KEY, `name` VARCHAR(64) NOT NULL)"));
    for (int i = 0; i < kRows; ++i) {
      ok(pool->Exec(Deadline::After(10s), "INSERT INTO `bench_db_pk` VALUES (?,?)", {i, "name-" + std::to_string(i)}));
    }
    g_table_made = true;
    return pool;
  }();
  return pool;
}

void BM_PoolSelect(benchmark::State& state) {
  auto& pool = SharedPool();
  int id = 0;
  for (auto _ : state) {
    auto row = pool->QueryRow(Deadline::After(1s), kSelect, {id});
    if (!row) {
      state.SkipWithError(row.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(row->Str(1).size());
    id = (id + 7) % kRows;
  }
}

// The same statement on one blocking connection, prepared once, results into fixed buffers.
void BM_BareSelect(benchmark::State& state) {
  SharedPool();  // the table
  auto cfg = Config();
  MYSQL* m = mysql_init(nullptr);
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(), cfg.database.c_str(), cfg.port,
                          nullptr, CLIENT_FOUND_ROWS)) {
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  MYSQL_STMT* st = mysql_stmt_init(m);
  if (mysql_stmt_prepare(st, kSelect, std::strlen(kSelect)) != 0) {
    state.SkipWithError(mysql_stmt_error(st));
  }
  long long id = 0;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &id;
  char bufs[2][128];
  unsigned long lens[2];
  my_bool nulls[2];
  MYSQL_BIND res[2]{};
  for (int i = 0; i < 2; ++i) {
    res[i].buffer_type = MYSQL_TYPE_STRING;
    res[i].buffer = bufs[i];
    res[i].buffer_length = sizeof bufs[i];
    res[i].length = &lens[i];
    res[i].is_null = &nulls[i];
  }
  for (auto _ : state) {
    if (mysql_stmt_bind_param(st, &param) || mysql_stmt_execute(st) || mysql_stmt_store_result(st) ||
        mysql_stmt_bind_result(st, res)) {
      state.SkipWithError(mysql_stmt_error(st));
      break;
    }
    while (mysql_stmt_fetch(st) == 0) benchmark::DoNotOptimize(lens[1]);
    mysql_stmt_free_result(st);
    id = (id + 7) % kRows;
  }
  mysql_stmt_close(st);
  mysql_close(m);
}

// The same again with the connector's non-blocking calls and poll(), as the pool drives them:
// separates the cost of deadline-capable I/O from the cost of the pool itself.
int WaitFor(MYSQL* m, int status) {
  pollfd pfd{static_cast<int>(mysql_get_socket(m)), 0, 0};
  if (status & MYSQL_WAIT_READ) pfd.events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) pfd.events |= POLLOUT;
  ::poll(&pfd, 1, 1000);
  int ready = 0;
  if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
  if (pfd.revents & (POLLOUT | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_WRITE;
  return ready;
}

void BM_BareNonBlockingSelect(benchmark::State& state) {
  SharedPool();
  auto cfg = Config();
  MYSQL* m = mysql_init(nullptr);
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  MYSQL* ret = nullptr;
  for (int s = mysql_real_connect_start(&ret, m, cfg.host.c_str(), cfg.user.c_str(), cfg.password.c_str(),
                                        cfg.database.c_str(), cfg.port, nullptr, CLIENT_FOUND_ROWS);
       s != 0;) {
    s = mysql_real_connect_cont(&ret, m, WaitFor(m, s));
  }
  if (ret == nullptr) {
    state.SkipWithError(mysql_error(m));
    mysql_close(m);
    return;
  }
  MYSQL_STMT* st = mysql_stmt_init(m);
  int rc = 0;
  for (int s = mysql_stmt_prepare_start(&rc, st, kSelect, std::strlen(kSelect)); s != 0;) {
    s = mysql_stmt_prepare_cont(&rc, st, WaitFor(m, s));
  }
  long long id = 0;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &id;
  char bufs[2][128];
  unsigned long lens[2];
  my_bool nulls[2];
  MYSQL_BIND res[2]{};
  for (int i = 0; i < 2; ++i) {
    res[i].buffer_type = MYSQL_TYPE_STRING;
    res[i].buffer = bufs[i];
    res[i].buffer_length = sizeof bufs[i];
    res[i].length = &lens[i];
    res[i].is_null = &nulls[i];
  }
  for (auto _ : state) {
    mysql_stmt_bind_param(st, &param);
    for (int s = mysql_stmt_execute_start(&rc, st); s != 0;) s = mysql_stmt_execute_cont(&rc, st, WaitFor(m, s));
    for (int s = mysql_stmt_store_result_start(&rc, st); s != 0;) {
      s = mysql_stmt_store_result_cont(&rc, st, WaitFor(m, s));
    }
    mysql_stmt_bind_result(st, res);
    for (;;) {
      for (int s = mysql_stmt_fetch_start(&rc, st); s != 0;) s = mysql_stmt_fetch_cont(&rc, st, WaitFor(m, s));
      if (rc != 0) break;
      benchmark::DoNotOptimize(lens[1]);
    }
    mysql_stmt_free_result(st);
    id = (id + 7) % kRows;
  }
  mysql_stmt_close(st);
  mysql_close(m);
}

struct Content {
  std::string title;
  int weight = 0;
};

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 1000; ++i) {
    std::string k = "m";
    k += std::to_string(i % 50);
    k += "&share_tag_";
    k += std::to_string(i);
    k += "&wx1234&0";
    keys.push_back(std::move(k));
  }
  return keys;
}

void BM_CacheGetWarm(benchmark::State& state) {
  static share::cache::Cache cache;
  static auto keys = Keys();
  for (auto& k : keys) cache.Set(k, Content{k, 1}, "content@weight");
  size_t i = 0;
  for (auto _ : state) {
    auto v = cache.Get<const Content>(keys[i], "content@weight");
    benchmark::DoNotOptimize(v->weight);
    i = (i + 1) % keys.size();
  }
}

// A bare map of the same shared values, without locks or groups.
void BM_UnorderedMapGet(benchmark::State& state) {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  static auto keys = Keys();
  std::unordered_map<std::string, std::shared_ptr<const Content>, Hash, std::equal_to<>> map;
  for (auto& k : keys) map.emplace(k, std::make_shared<const Content>(Content{k, 1}));
  size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(std::string_view(keys[i]));
    std::shared_ptr<const Content> v = it->second;
    benchmark::DoNotOptimize(v->weight);
    i = (i + 1) % keys.size();
  }
}

// The two SELECTs alternate, so that load from elsewhere on the machine falls on both alike.
const bool kSelectsRegistered = [] {
  // Short runs, many of them: the load from elsewhere shifts over seconds, so neighbours see the
  // same load.
  for (int i = 0; i < 15; ++i) {
    benchmark::RegisterBenchmark("BM_BareSelect", BM_BareSelect)->MinTime(0.1)->UseRealTime();
    benchmark::RegisterBenchmark("BM_BareNonBlockingSelect", BM_BareNonBlockingSelect)->MinTime(0.1)->UseRealTime();
    benchmark::RegisterBenchmark("BM_PoolSelect", BM_PoolSelect)->MinTime(0.1)->UseRealTime();
  }
  return true;
}();
const bool kGetsRegistered = [] {
  for (int i = 0; i < 5; ++i) {
    benchmark::RegisterBenchmark("BM_UnorderedMapGet", BM_UnorderedMapGet)->MinTime(0.1);
    benchmark::RegisterBenchmark("BM_CacheGetWarm", BM_CacheGetWarm)->MinTime(0.1);
  }
  return true;
}();
BENCHMARK(BM_CacheGetWarm)->MinTime(0.2)->Repetitions(3)->Threads(2)->Name("BM_CacheGetWarm/2threads");

// Keeps every run's time per benchmark, in order, for the ratios. Runs of the measured code and
// of its reference alternate, so each adjacent pair saw about the same load from the rest of
// the machine: the ratio is the median of the pairwise ratios, beside the ratio of the bests.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
  }
  void Ratio(const char* what, const std::string& measured, const std::string& reference, double target) const {
    auto m = times_.find(measured), r = times_.find(reference);
    if (m == times_.end() || r == times_.end()) {
      std::printf("%s: not measured\n", what);
      return;
    }
    std::vector<double> pairs;
    for (size_t i = 0; i < std::min(m->second.size(), r->second.size()); ++i) pairs.push_back(m->second[i] / r->second[i]);
    std::sort(pairs.begin(), pairs.end());
    double median = pairs.size() % 2 ? pairs[pairs.size() / 2] : (pairs[pairs.size() / 2 - 1] + pairs[pairs.size() / 2]) / 2;
    double bestM = *std::min_element(m->second.begin(), m->second.end());
    double bestR = *std::min_element(r->second.begin(), r->second.end());
    std::printf("%s: %s best %.1f ns / %s best %.1f ns = %.3f; median of %zu paired runs = %.3f", what,
                measured.c_str(), bestM, reference.c_str(), bestR, bestM / bestR, pairs.size(), median);
    if (target > 0) std::printf(" (target <= %.2f) %s", target, median <= target ? "OK" : "OVER");
    std::printf("\n");
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

// ---- Under load: coroutines on the shards against blocking threads ----

using Clock = std::chrono::steady_clock;
constexpr int kCallers = 64;

struct Load {
  double calls_per_sec = 0;
  int64_t calls = 0;
  int64_t errors = 0;
  std::vector<int64_t> lat_ns;
};

void Merge(Load& into, Load& part) {
  into.calls += part.calls;
  into.errors += part.errors;
  into.lat_ns.insert(into.lat_ns.end(), part.lat_ns.begin(), part.lat_ns.end());
}

// kCallers threads, each calling QueryRow back to back for `dur`.
Load BlockingRound(share::db::Pool& pool, std::chrono::milliseconds dur) {
  std::vector<Load> parts(kCallers);
  std::vector<std::thread> ts;
  auto t0 = Clock::now(), end = t0 + dur;
  for (int c = 0; c < kCallers; ++c) {
    ts.emplace_back([&, c] {
      Load& me = parts[c];
      for (int id = c; Clock::now() < end; id = (id + 7) % kRows) {
        auto s = Clock::now();
        auto row = pool.QueryRow(Deadline::After(2s), kSelect, {id});
        me.lat_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s).count());
        ++(row ? me.calls : me.errors);
      }
    });
  }
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Load all;
  for (auto& p : parts) Merge(all, p);
  all.calls_per_sec = all.calls / secs;
  return all;
}

// kCallers coroutines spread over the shards, each awaiting QueryRowAsync back to back.
Load CoroutineRound(share::db::Pool& pool, shards::Runtime& rt, std::chrono::milliseconds dur) {
  namespace asio = boost::asio;
  std::vector<Load> parts(kCallers);
  std::vector<std::future<void>> done;
  auto t0 = Clock::now(), end = t0 + dur;
  for (int c = 0; c < kCallers; ++c) {
    done.push_back(asio::co_spawn(
        rt.At(c).Io(),
        [&pool, &me = parts[c], c, end]() -> asio::awaitable<void> {
          for (int id = c; Clock::now() < end; id = (id + 7) % kRows) {
            auto s = Clock::now();
            share::db::Params args{id};
            auto row = co_await pool.QueryRowAsync(Deadline::After(2s), kSelect, std::move(args));
            me.lat_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s).count());
            ++(row ? me.calls : me.errors);
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Load all;
  for (auto& p : parts) Merge(all, p);
  all.calls_per_sec = all.calls / secs;
  return all;
}

double Pct(std::vector<int64_t>& v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)] / 1000.0;
}

std::vector<std::string> g_load_summaries;  // printed after the table

// Alternating rounds of each side, each side with a pool of its own (same settings), so that
// load from elsewhere on the machine falls on both alike. The ratio is the median of the
// rounds' throughput ratios. Argument: max_open (and max_idle) of both pools.
void BM_SelectUnderLoad(benchmark::State& state) {
  const int maxOpen = static_cast<int>(state.range(0));
  SharedPool();  // the table
  unsigned n = shards::CpuQuota();
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  shards::Runtime rt(n, 1);
  auto open = [&](shards::Runtime* on) {
    auto cfg = Config(maxOpen, maxOpen);
    cfg.runtime = on;
    auto p = share::db::Pool::Open(cfg);
    if (!p) {
      std::fprintf(stderr, "bench_db: %s\n", p.error().Text().c_str());
      std::exit(2);
    }
    return *p;
  };
  auto coPool = open(&rt), blPool = open(nullptr);
  // Warm-up: connections dialled and statements prepared on both sides.
  CoroutineRound(*coPool, rt, 300ms);
  BlockingRound(*blPool, 300ms);

  constexpr int kRounds = 5;
  Load co, bl;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      Load c = CoroutineRound(*coPool, rt, 1s);
      Load b = BlockingRound(*blPool, 1s);
      ratios.push_back(b.calls_per_sec > 0 ? c.calls_per_sec / b.calls_per_sec : 0);
      co.calls_per_sec += c.calls_per_sec / kRounds;
      bl.calls_per_sec += b.calls_per_sec / kRounds;
      Merge(co, c);
      Merge(bl, b);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double ratio = ratios[kRounds / 2];
  state.counters["co_calls/s"] = co.calls_per_sec;
  state.counters["blocking_calls/s"] = bl.calls_per_sec;
  state.counters["ratio"] = ratio;
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%d callers, max_open %d: coroutines on %u shards %9.0f calls/s p50 %7.1f us p99 %7.1f us (%lld errors)\n"
                "%*s blocking, %d threads %9.0f calls/s p50 %7.1f us p99 %7.1f us (%lld errors)\n"
                "coroutines/blocking throughput: median of %d paired rounds %.3f\n",
                kCallers, maxOpen, n, co.calls_per_sec, Pct(co.lat_ns, 50), Pct(co.lat_ns, 99),
                static_cast<long long>(co.errors), 22, "", kCallers, bl.calls_per_sec, Pct(bl.lat_ns, 50),
                Pct(bl.lat_ns, 99), static_cast<long long>(bl.errors), kRounds, ratio);
  g_load_summaries.push_back(buf);
  coPool->Close();
  blPool->Close();
}
// One connection per caller: the drivers alone. Then fewer connections than callers, the
// service's usual setting: callers also queue for a connection.
BENCHMARK(BM_SelectUnderLoad)->Arg(kCallers)->Arg(20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("pool overhead", "BM_PoolSelect", "BM_BareSelect", 1.10);
  reporter.Ratio("non-blocking I/O alone", "BM_BareNonBlockingSelect", "BM_BareSelect", 0);
  reporter.Ratio("pool over non-blocking I/O", "BM_PoolSelect", "BM_BareNonBlockingSelect", 0);
  // The cache's own target is absolute (a warm read well under a microsecond); the ratio shows
  // what the locks and the group lookup cost over a bare map.
  reporter.Ratio("cache warm get", "BM_CacheGetWarm", "BM_UnorderedMapGet", 0);
  for (const auto& line : g_load_summaries) std::printf("\n%s", line.c_str());
  if (g_table_made) {
    auto& pool = SharedPool();
    (void)pool->Exec(Deadline::After(10s), "DROP TABLE IF EXISTS `bench_db_pk`");
    pool->Close();
  }
  benchmark::Shutdown();
  return 0;
}
