// The pipelined Redis client at 64 concurrent callers against redis-benchmark at the same
// concurrency, in one run on one server:
//   ours      64 coroutines spread over the shards, each issuing GET in a loop (one connection
//             per shard, so what the callers of a loop turn ask leaves in one write);
//   -P 1      redis-benchmark -c 64 -P 1: 64 connections, one command in flight on each;
//   -P 16     redis-benchmark -c 64 -P 16: the same with 16 commands per write on each;
//   blocking  64 threads on the blocking client (a pool of 64 connections), for reference.
// The pipelined client should land between -P 1 and -P 16. Every caller reads the key that
// redis-benchmark's GET reads, set to its 3-byte default value. Runs alternate, three rounds,
// so that load from elsewhere on the machine falls on all alike; the summary takes the medians.
//
// Needs SHARE_TEST_REDIS_ADDR (scripts/bench sets it) and redis-benchmark (redis-tools).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "shards/runtime.h"
#include "storage/redis/async.h"
#include "storage/redis/redis.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace redis = share::redis;
using share::Deadline;
using Clock = std::chrono::steady_clock;

constexpr int kCallers = 64;
constexpr auto kRun = 3s;
constexpr int kRounds = 3;
const char* const kKey = "key:__rand_int__";  // what redis-benchmark -t get asks for

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_redis: %s\n", what.c_str());
  std::exit(2);
}

struct Figures {
  double rps = 0, p50_us = 0, p99_us = 0;
};

Figures Summarise(std::vector<float>& lat, double secs, size_t calls) {
  Figures f;
  f.rps = calls / secs;
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    f.p50_us = lat[lat.size() / 2];
    f.p99_us = lat[lat.size() * 99 / 100];
  }
  return f;
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// 64 coroutines over the shards, GET in a loop until told to stop.
Figures Ours(shards::Runtime& rt, redis::Async& client, std::chrono::milliseconds dur) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::future<std::vector<float>>> callers;
  auto start = Clock::now();
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(asio::co_spawn(
        rt.At(i).Executor(),
        [](redis::Async& c, std::atomic<bool>& stop, std::atomic<int>& failures) -> asio::awaitable<std::vector<float>> {
          std::vector<float> lat;
          lat.reserve(1 << 16);
          while (!stop.load(std::memory_order_relaxed)) {
            auto t0 = Clock::now();
            auto v = co_await c.Get(Deadline::After(5s), kKey);
            lat.push_back(static_cast<float>(Us(Clock::now() - t0)));
            if (!v) failures.fetch_add(1, std::memory_order_relaxed);
          }
          co_return lat;
        }(client, stop, failures),
        asio::use_future));
  }
  std::this_thread::sleep_for(dur);
  stop = true;
  std::vector<float> all;
  for (auto& f : callers) {
    auto lat = f.get();
    all.insert(all.end(), lat.begin(), lat.end());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) Die(std::to_string(failures.load()) + " pipelined GETs failed");
  return Summarise(all, secs, all.size());
}

// 64 threads on the blocking client.
Figures Blocking(redis::Client& client, std::chrono::milliseconds dur) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::vector<float>> lat(kCallers);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      lat[i].reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        auto v = client.Get(Deadline::After(5s), kKey);
        lat[i].push_back(static_cast<float>(Us(Clock::now() - t0)));
        if (!v) ++failures;
      }
    });
  }
  std::this_thread::sleep_for(dur);
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) Die(std::to_string(failures.load()) + " blocking GETs failed");
  std::vector<float> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  return Summarise(all, secs, all.size());
}

// redis-benchmark's own figures (its CSV line: rps, avg, min, p50, p95, p99, max in ms).
Figures Reference(const std::string& host, int port, int pipeline, long requests) {
  std::string cmd = "redis-benchmark -h " + host + " -p " + std::to_string(port) + " -c " + std::to_string(kCallers) +
                    " -n " + std::to_string(requests) + " -P " + std::to_string(pipeline) + " -t get --csv 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (::pclose(f) != 0) Die("redis-benchmark failed:\n" + out);
  } else {
    Die("cannot run redis-benchmark");
  }
  std::smatch m;
  static const std::regex line(
      R"re("GET","([0-9.]+)","[0-9.]+","[0-9.]+","([0-9.]+)","[0-9.]+","([0-9.]+)")re");
  if (!std::regex_search(out, m, line)) Die("no GET line in redis-benchmark's output:\n" + out);
  return Figures{std::stod(m[1]), std::stod(m[2]) * 1000, std::stod(m[3]) * 1000};
}

// Requests for about `dur` at the rate a short run reached.
long Sized(double rps, std::chrono::milliseconds dur) {
  return std::clamp(static_cast<long>(rps * std::chrono::duration<double>(dur).count()), 20000L, 50000000L);
}

void Print(const char* name, const Figures& f) {
  std::printf("  %-9s %10.0f GET/s  p50 %8.0f us  p99 %8.0f us\n", name, f.rps, f.p50_us, f.p99_us);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  share::log::SetLevel(share::log::Level::Error);
  const char* addrEnv = std::getenv("SHARE_TEST_REDIS_ADDR");
  if (!addrEnv || !*addrEnv) Die("SHARE_TEST_REDIS_ADDR is not set (run through scripts/bench)");
  const std::string addr = addrEnv;
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) Die("SHARE_TEST_REDIS_ADDR is not host:port: " + addr);
  const std::string host = addr.substr(0, colon);
  const int port = std::stoi(addr.substr(colon + 1));

  redis::Options o;
  o.addr = addr;
  o.pool_size = kCallers;
  auto blocking = redis::Client::New(o);
  if (auto err = blocking->Set(Deadline::After(5s), kKey, "xxx")) Die("SET: " + err.Text());

  unsigned shards = shards::CpuQuota();
  if (shards == 0) shards = std::max(1u, std::thread::hardware_concurrency());
  shards::Runtime rt(shards, 1);
  redis::Async async(rt, o);

  // Warm both clients, and size redis-benchmark's runs to about kRun each.
  Ours(rt, async, 300ms);
  Blocking(*blocking, 300ms);
  const long n1 = Sized(Reference(host, port, 1, 50000).rps, kRun);
  const long n16 = Sized(Reference(host, port, 16, 200000).rps, kRun);

  std::printf("GET of a 3-byte value, %d concurrent callers, %u shards, %lld s per run, runs alternate\n", kCallers,
              shards, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRun).count()));
  std::vector<double> ours, p1, p16, block, where;
  std::vector<double> oursP50, oursP99;
  for (int round = 0; round < kRounds; ++round) {
    std::printf("round %d\n", round + 1);
    Figures a = Ours(rt, async, kRun);
    Print("pipelined", a);
    Figures r1 = Reference(host, port, 1, n1);
    Print("-P 1", r1);
    Figures r16 = Reference(host, port, 16, n16);
    Print("-P 16", r16);
    Figures b = Blocking(*blocking, kRun);
    Print("blocking", b);
    ours.push_back(a.rps);
    oursP50.push_back(a.p50_us);
    oursP99.push_back(a.p99_us);
    p1.push_back(r1.rps);
    p16.push_back(r16.rps);
    block.push_back(b.rps);
    where.push_back((a.rps - r1.rps) / (r16.rps - r1.rps));
    std::fflush(stdout);
  }
  const double w = Median(where);
  std::printf(
      "medians: pipelined %.0f GET/s (p50 %.0f us, p99 %.0f us) | redis-benchmark -P 1 %.0f, -P 16 %.0f | "
      "blocking %.0f\n",
      Median(ours), Median(oursP50), Median(oursP99), Median(p1), Median(p16), Median(block));
  std::printf("pipelined / -P 1 = %.2f, pipelined / -P 16 = %.2f, pipelined / blocking = %.2f\n",
              Median(ours) / Median(p1), Median(ours) / Median(p16), Median(ours) / Median(block));
  // The target is the band between the two; above -P 16 is no fault: the 64 callers' commands
  // reach the server over one connection per shard, so it reads more of them at a time than the
  // 16 per connection redis-benchmark sends (the line below says how many).
  std::printf("the pipelined client lands at %.2f of the way from -P 1 (0) to -P 16 (1): %s\n", w,
              w < 0 ? "BELOW -P 1" : (w <= 1 ? "between them, OK" : "above -P 16, OK"));
  auto st = async.Stats();
  std::printf("pipelined client: %llu commands in %llu writes (%.1f per write) on %u connections, %llu dials\n",
              static_cast<unsigned long long>(st.commands), static_cast<unsigned long long>(st.writes),
              st.writes ? static_cast<double>(st.commands) / st.writes : 0.0, shards,
              static_cast<unsigned long long>(st.dials));
  (void)blocking->Del(Deadline::After(5s), kKey);
  return 0;
}
