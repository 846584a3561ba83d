// Prop-server round trips per second with 64 requests in flight on the client's one
// connection, in its two forms: 64 coroutines awaiting ActionAsync on the runtime's shards (the
// request path), and 64 threads blocking in Action (tools, callers still on threads). Beside
// them a raw TCP echo that moves the same bytes the same way: 64 blocking callers, one
// connection, one reader handing replies back, request and reply of the sizes an OpData with
// two entries has (397 and 93 bytes on the wire). The difference is what the protocol costs:
// encoding and masking, the pending table, the prop server's work.
// Prints the ratios and p50/p99 after the Google Benchmark table.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "prop/client.h"
#include "propsrv/server.h"
#include "shards/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kInFlight = 64;
constexpr int kCallsPerIteration = 20000;
constexpr size_t kRequestWire = 8 + 365 + 2 * 12;  // header + OpData with two entries
constexpr size_t kReplyWire = 8 + 45 + 2 * 20;

struct Figures {
  double calls_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
};
Figures g_prop, g_coro, g_echo;

Figures Summarise(std::vector<int64_t>& lat, double seconds, int64_t calls) {
  std::sort(lat.begin(), lat.end());
  Figures f;
  f.calls_per_sec = calls / seconds;
  if (!lat.empty()) {
    f.p50_us = lat[lat.size() / 2] / 1000.0;
    f.p99_us = lat[lat.size() * 99 / 100] / 1000.0;
  }
  return f;
}

// Runs `call` from kInFlight threads until kCallsPerIteration calls have been made.
template <class F>
double RunCalls(F&& call, std::vector<int64_t>& lat, std::atomic<int>& failures) {
  std::atomic<int> issued{0};
  std::mutex lat_mu;
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kInFlight; ++t) {
    threads.emplace_back([&] {
      std::vector<int64_t> mine;
      while (issued.fetch_add(1) < kCallsPerIteration) {
        auto s = Clock::now();
        if (!call()) ++failures;
        mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s).count());
      }
      std::lock_guard l(lat_mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_Prop_OpData_64InFlight(benchmark::State& state) {
  auto [server, err] = propsrv::Server::Listen("127.0.0.1:0");
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  prop::Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(server->Port());
  auto [client, cerr] = prop::Client::NewClient(cfg);
  if (cerr) {
    state.SkipWithError(cerr.Text().c_str());
    return;
  }
  std::atomic<uint32_t> user{1};
  std::vector<int64_t> lat;
  std::atomic<int> failures{0};
  double seconds = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    seconds += RunCalls(
        [&] {
          uint32_t u = user.fetch_add(1) % 1000 + 1;
          return client->Action("share", u, {{15, 5}, {14, -0}}, 0, {"bench", "share"}).IsOK();
        },
        lat, failures);
    calls += kCallsPerIteration;
  }
  client->Close();
  if (failures) state.SkipWithError("prop operations failed");
  g_prop = Summarise(lat, seconds, calls);
  state.counters["calls/s"] = g_prop.calls_per_sec;
  state.counters["p50_us"] = g_prop.p50_us;
  state.counters["p99_us"] = g_prop.p99_us;
}

// One of the 64 coroutines: calls until the iteration's calls are all issued.
boost::asio::awaitable<void> CallLoop(std::shared_ptr<prop::Client> client, std::atomic<int>* issued,
                                      std::atomic<uint32_t>* user, std::vector<int64_t>* lat,
                                      std::atomic<int>* failures) {
  const prop::Props props{{15, 5}, {14, -0}};
  const std::vector<std::string> ext{"bench", "share"};
  while (issued->fetch_add(1) < kCallsPerIteration) {
    auto s = Clock::now();
    uint32_t u = user->fetch_add(1) % 1000 + 1;
    prop::Result r = co_await client->ActionAsync("share", u, props, 0, ext);
    if (!r.IsOK()) ++*failures;
    lat->push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s).count());
  }
}

void BM_Prop_OpData_64Coroutines(benchmark::State& state) {
  auto [server, err] = propsrv::Server::Listen("127.0.0.1:0");
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  auto& rt = shards::Runtime::Default();
  prop::Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(server->Port());
  auto [client, cerr] = prop::Client::NewClient(cfg, rt);
  if (cerr) {
    state.SkipWithError(cerr.Text().c_str());
    return;
  }
  std::atomic<uint32_t> user{1};
  std::vector<int64_t> lat;
  std::atomic<int> failures{0};
  double seconds = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    std::atomic<int> issued{0};
    std::vector<std::vector<int64_t>> mine(kInFlight);
    std::vector<std::future<void>> done;
    auto t0 = Clock::now();
    for (int i = 0; i < kInFlight; ++i) {
      done.push_back(boost::asio::co_spawn(rt.At(static_cast<unsigned>(i)).Io(),
                                           CallLoop(client, &issued, &user, &mine[i], &failures),
                                           boost::asio::use_future));
    }
    for (auto& d : done) d.get();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    calls += kCallsPerIteration;
    for (auto& m : mine) lat.insert(lat.end(), m.begin(), m.end());
  }
  client->Close();
  if (failures) state.SkipWithError("prop operations failed");
  g_coro = Summarise(lat, seconds, calls);
  state.counters["calls/s"] = g_coro.calls_per_sec;
  state.counters["p50_us"] = g_coro.p50_us;
  state.counters["p99_us"] = g_coro.p99_us;
  state.counters["shards"] = rt.Size();
}

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool WriteFull(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void BM_RawEcho_SameSizes_64InFlight(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 4);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread server([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t req[kRequestWire], rep[kReplyWire] = {};
    while (ReadFull(fd, req, sizeof req)) {
      if (!WriteFull(fd, rep, sizeof rep)) break;
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Replies come back in order: the reader wakes the oldest caller.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::mutex write_mu;
  std::deque<Waiter*> fifo;
  std::thread reader([&] {
    uint8_t rep[kReplyWire];
    while (ReadFull(fd, rep, sizeof rep)) {
      Waiter* w;
      {
        std::lock_guard l(write_mu);
        w = fifo.front();
        fifo.pop_front();
      }
      {
        std::lock_guard l(w->mu);
        w->done = true;
      }
      w->cv.notify_one();
    }
  });
  std::vector<int64_t> lat;
  std::atomic<int> failures{0};
  double seconds = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    seconds += RunCalls(
        [&] {
          uint8_t req[kRequestWire] = {};
          Waiter w;
          {
            std::lock_guard l(write_mu);
            fifo.push_back(&w);
            if (!WriteFull(fd, req, sizeof req)) return false;
          }
          std::unique_lock l(w.mu);
          w.cv.wait(l, [&] { return w.done; });
          return true;
        },
        lat, failures);
    calls += kCallsPerIteration;
  }
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  server.join();
  ::close(fd);
  ::close(lfd);
  g_echo = Summarise(lat, seconds, calls);
  state.counters["calls/s"] = g_echo.calls_per_sec;
  state.counters["p50_us"] = g_echo.p50_us;
  state.counters["p99_us"] = g_echo.p99_us;
}

BENCHMARK(BM_Prop_OpData_64InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Prop_OpData_64Coroutines)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_RawEcho_SameSizes_64InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_prop.calls_per_sec > 0 && g_echo.calls_per_sec > 0) {
    std::printf(
        "64 in flight: prop OpData %.0f/s (p50 %.1f us, p99 %.1f us) vs raw echo %.0f/s (p50 %.1f us, p99 %.1f us): "
        "ratio %.2f\n",
        g_prop.calls_per_sec, g_prop.p50_us, g_prop.p99_us, g_echo.calls_per_sec, g_echo.p50_us, g_echo.p99_us,
        g_prop.calls_per_sec / g_echo.calls_per_sec);
  }
  if (g_coro.calls_per_sec > 0 && g_prop.calls_per_sec > 0) {
    std::printf(
        "64 in flight: prop OpData awaited by 64 coroutines %.0f/s (p50 %.1f us, p99 %.1f us) vs 64 blocking threads "
        "%.0f/s (p50 %.1f us, p99 %.1f us): ratio %.2f\n",
        g_coro.calls_per_sec, g_coro.p50_us, g_coro.p99_us, g_prop.calls_per_sec, g_prop.p50_us, g_prop.p99_us,
        g_coro.calls_per_sec / g_prop.calls_per_sec);
  }
  if (g_coro.calls_per_sec > 0 && g_echo.calls_per_sec > 0) {
    std::printf("64 in flight: prop OpData awaited by coroutines vs raw echo: ratio %.2f\n",
                g_coro.calls_per_sec / g_echo.calls_per_sec);
  }
  return 0;
}
