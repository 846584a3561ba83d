// Sends that wait for the broker's acknowledgement, against librdkafka's mock cluster in this
// process, in one run:
//   1. The batching delay. The awaited send with linger.ms 0, 1 and 5 (Nagle off), linger.ms 0
//      with Nagle on, and librdkafka's own defaults (linger.ms 5, Nagle on), each at 1 send in
//      flight (the latency one request sees) and at 256 in flight (the throughput under load).
//   2. The awaited send at 256 in flight (coroutines on two shards) against the blocking send
//      at 64 threads (as the 64 request workers did), with the broker answering at once and
//      20 ms away; and the awaited send with Nagle on, beside it.
// Each row gives sends/s and the p50/p99 latency of one send; the summary prints the ratios.
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "shards/runtime.h"
#include "storage/kafka/kafka.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using share::kafka::Producer;
namespace errs = share::errs;

constexpr const char* kTopic = "share_statistics";
// A "getdata" record as the share operations write it.
const std::string kValue =
    R"({"action":"getdata","app_id":"2001","app_type":"app","channel_id":"1001","content_id":"17",)"
    R"("func":"signin","mch_id":"m001","openid":"o-bench-000000000001","platform":"1","region":"0",)"
    R"("req_id":"6f1c2a9e0b7d4c35a8e2f1d0c9b8a7e6","share_type":"1","time":"2024-05-01 12:00:00","used":"3"})";

struct Figures {
  double sends_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;
};
std::map<std::string, Figures> g_figures;

Figures Summarise(std::vector<int64_t> lat, double seconds, int failures) {
  std::sort(lat.begin(), lat.end());
  Figures f;
  f.sends_per_sec = static_cast<double>(lat.size()) / seconds;
  f.failures = failures;
  if (!lat.empty()) {
    f.p50_us = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
    f.p99_us = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
  }
  return f;
}

// The mock cluster, one for the whole run: one broker, the topic with three partitions.
class Cluster {
 public:
  static Cluster& Get() {
    static Cluster c;
    return c;
  }
  std::string bootstrap;
  void SetRtt(int ms) { rd_kafka_mock_broker_set_rtt(cluster_, 1, ms); }

 private:
  Cluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(rk_, 1);
    rd_kafka_mock_topic_create(cluster_, kTopic, 3, 1);
    bootstrap = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

using Settings = std::vector<std::pair<std::string, std::string>>;

std::unique_ptr<Producer> NewProducer(shards::Shard* reports, const Settings& overrides) {
  auto p = Producer::New({.brokers = {Cluster::Get().bootstrap},
                          .version = share::kafka::kVersion,
                          .reports = reports,
                          .overrides = overrides});
  if (!p) {
    std::fprintf(stderr, "bench_kafka: %s\n", p.error().Text().c_str());
    std::exit(1);
  }
  // Connection and metadata before anything is timed.
  for (int i = 0; i < 10; ++i) (void)(*p)->SendMessage(kTopic, kValue);
  return std::move(*p);
}

asio::awaitable<void> Sender(Producer& p, std::atomic<int>& tickets, int total, std::vector<int64_t>& lat,
                             std::atomic<int>& failures) {
  while (tickets.fetch_add(1) < total) {
    auto start = Clock::now();
    errs::Error err = co_await p.Send(kTopic, kValue);
    if (err) ++failures;
    lat.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
}

// `in_flight` coroutines spread over the shards, each sending until `total` sends were made.
Figures Awaited(shards::Runtime& rt, Producer& p, int in_flight, int total) {
  std::atomic<int> tickets{0}, failures{0};
  std::vector<std::vector<int64_t>> lat(in_flight);
  std::vector<std::future<void>> done;
  auto t0 = Clock::now();
  for (int w = 0; w < in_flight; ++w) {
    done.push_back(asio::co_spawn(rt.At(w).Io(), Sender(p, tickets, total, lat[w], failures), asio::use_future));
  }
  for (auto& f : done) f.get();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return Summarise(std::move(all), seconds, failures);
}

// `threads` threads, each blocking in SendMessage until `total` sends were made.
Figures Blocking(Producer& p, int threads, int total) {
  std::atomic<int> tickets{0}, failures{0};
  std::vector<std::vector<int64_t>> lat(threads);
  std::vector<std::thread> pool;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (tickets.fetch_add(1) < total) {
        auto start = Clock::now();
        if (p.SendMessage(kTopic, kValue)) ++failures;
        lat[t].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
      }
    });
  }
  for (auto& th : pool) th.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<int64_t> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return Summarise(std::move(all), seconds, failures);
}

void Report(benchmark::State& state, const std::string& name, const Figures& f) {
  g_figures[name] = f;
  state.counters["sends/s"] = f.sends_per_sec;
  state.counters["p50_us"] = f.p50_us;
  state.counters["p99_us"] = f.p99_us;
  if (f.failures) state.SkipWithError("sends failed");
}

struct Batching {
  const char* name;
  Settings settings;
};
const Batching kBatching[] = {
    {"linger0", {}},  // the producer's own settings: linger.ms 0, Nagle off
    {"linger1", {{"linger.ms", "1"}}},
    {"linger5", {{"linger.ms", "5"}}},
    {"linger0_nagle", {{"socket.nagle.disable", "false"}}},
    {"defaults", {{"linger.ms", "5"}, {"socket.nagle.disable", "false"}}},  // librdkafka 2.0's own
};

void RegisterAll() {
  // 1. Batching: the awaited send at 1 and at 256 in flight, the broker answering at once.
  for (const Batching& b : kBatching) {
    for (int in_flight : {1, 256}) {
      std::string name = std::string("awaited_") + b.name + "_" + std::to_string(in_flight) + "inflight";
      benchmark::RegisterBenchmark(name.c_str(), [name, b, in_flight](benchmark::State& state) {
        Cluster::Get().SetRtt(0);
        shards::Runtime rt(2, 1);
        auto p = NewProducer(&rt.At(0), b.settings);
        Figures f;
        for (auto _ : state) f = Awaited(rt, *p, in_flight, in_flight == 1 ? 500 : 20000);
        Report(state, name, f);
      })->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  }
  // 2. Awaited at 256 in flight against blocking at 64 threads, at 0 and 20 ms; and the awaited
  //    send with Nagle on, where produce requests follow each other on the connection.
  for (int rtt : {0, 20}) {
    const int total = rtt == 0 ? 20000 : 10000;
    for (bool nagle : {false, true}) {
      std::string awaited = "awaited_256inflight_rtt" + std::to_string(rtt) + (nagle ? "_nagle" : "");
      Settings settings;
      if (nagle) settings.emplace_back("socket.nagle.disable", "false");
      benchmark::RegisterBenchmark(awaited.c_str(), [awaited, rtt, total, settings](benchmark::State& state) {
        Cluster::Get().SetRtt(0);
        shards::Runtime rt(2, 1);
        auto p = NewProducer(&rt.At(0), settings);
        Cluster::Get().SetRtt(rtt);
        Figures f;
        for (auto _ : state) f = Awaited(rt, *p, 256, total);
        Report(state, awaited, f);
      })->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    std::string blocking = "blocking_64threads_rtt" + std::to_string(rtt);
    benchmark::RegisterBenchmark(blocking.c_str(), [blocking, rtt, total](benchmark::State& state) {
      Cluster::Get().SetRtt(0);
      auto p = NewProducer(nullptr, {});
      Cluster::Get().SetRtt(rtt);
      Figures f;
      for (auto _ : state) f = Blocking(*p, 64, total);
      Report(state, blocking, f);
    })->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
}

void Line(const char* label, const Figures& f) {
  std::printf("  %-44s %9.0f sends/s   p50 %9.1f us   p99 %9.1f us\n", label, f.sends_per_sec, f.p50_us, f.p99_us);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto has = [](const std::string& n) { return g_figures.count(n) && g_figures[n].sends_per_sec > 0; };
  std::printf("\nBatching (awaited send, broker answering at once):\n");
  for (const Batching& b : kBatching) {
    for (int in_flight : {1, 256}) {
      std::string n = std::string("awaited_") + b.name + "_" + std::to_string(in_flight) + "inflight";
      if (has(n)) Line((std::string(b.name) + ", " + std::to_string(in_flight) + " in flight").c_str(), g_figures[n]);
    }
  }
  std::printf("\nAwaited (256 in flight on 2 shards) vs blocking (64 threads):\n");
  for (int rtt : {0, 20}) {
    std::string a = "awaited_256inflight_rtt" + std::to_string(rtt);
    std::string an = a + "_nagle";
    std::string b = "blocking_64threads_rtt" + std::to_string(rtt);
    if (!has(a) || !has(b)) continue;
    Line(("awaited, broker " + std::to_string(rtt) + " ms away").c_str(), g_figures[a]);
    if (has(an)) Line(("awaited with Nagle on, broker " + std::to_string(rtt) + " ms away").c_str(), g_figures[an]);
    Line(("blocking, broker " + std::to_string(rtt) + " ms away").c_str(), g_figures[b]);
    std::printf("  ratio awaited/blocking at %d ms: %.2f\n", rtt, g_figures[a].sends_per_sec / g_figures[b].sends_per_sec);
  }
  return 0;
}
