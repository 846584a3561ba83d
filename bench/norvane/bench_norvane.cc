// Null-call throughput and latency over loopback: norvane against gRPC C++ with its
// callback (reactor) API, ~100-byte payload, 64 calls in flight, client and server in
// this process; then one connection with 1,000 calls in flight. Prints both numbers,
// the ratio and p50/p99 after the Google Benchmark table. A second reference is a bare
// TCP echo of the same frame bytes on Asio (served on a shard, same calls in flight), the
// floor that framing, dispatch and the call's coroutines add to; it is compared at 1 and 64
// in flight.
//
// The norvane side is the service's own shape: the server's method is a coroutine run inline
// on its connection's shard, and the callers are coroutines awaiting Client::CallAsync on the
// shards of a runtime of their own (so that caller and server never share a thread, as in the
// echo and gRPC runs), each shard's callers on that shard's connection.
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/use_future.hpp>

#include "norvane/client.h"
#include "norvane/protocol/tcp.h"
#include "norvane/server.h"
#include "proto/mch.pb.h"
#include "shards/runtime.h"

#ifdef NORVANE_BENCH_GRPC
#include <grpcpp/grpcpp.h>

#include "grpc_bench.grpc.pb.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;
// One Google Benchmark iteration is a batch of this many calls, so the time column of its table is
// per batch, not per call. The calls/s and percentile counters are computed per call.
constexpr int kCallsPerIteration = 20000;

struct Result {
  double calls_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
};
// Keyed by the name each run passes to Report and read by Summary once all runs are over. The
// library may call one benchmark function several times while it settles the iteration count; each
// call overwrites the entry, so the last one is kept.
std::map<std::string, Result> g_results;

// Binds a loopback socket to port 0, which makes the kernel choose an unused port, and reads the
// choice back with getsockname. The socket is closed before returning so that a server can bind
// the number itself. The result is in host byte order.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pb::ArgMch Payload() {
  pb::ArgMch a;
  a.set_name(std::string(100, 'x'));  // ~100 bytes each way
  return a;
}

// Sorts lat_ns in place, so the caller's order of samples is lost. `seconds` is the time the
// caller measured around the calls alone, which leaves out the merging of latencies that some runs
// do inside the benchmark loop.
void Report(benchmark::State& state, const std::string& name, std::vector<int64_t>& lat_ns, double seconds,
            int64_t calls) {
  std::sort(lat_ns.begin(), lat_ns.end());
  Result r;
  r.calls_per_sec = calls / seconds;
  if (!lat_ns.empty()) {
    // Nearest-rank lookups without interpolation: with 20,000 samples p50 is element 10,000 and
    // p99 element 19,800. The index stays below the size for any non-empty vector, and an empty
    // one leaves both at 0. Dividing by 1000.0 turns nanoseconds into microseconds.
    r.p50_us = lat_ns[lat_ns.size() / 2] / 1000.0;
    r.p99_us = lat_ns[lat_ns.size() * 99 / 100] / 1000.0;
  }
  state.counters["calls/s"] = r.calls_per_sec;
  state.counters["p50_us"] = r.p50_us;
  state.counters["p99_us"] = r.p99_us;
  state.SetItemsProcessed(calls);
  g_results[name] = r;
}

// ---------------------------------------------------------------- norvane

namespace asio = boost::asio;

struct NullService {
  // There is no co_await in the body, so the method runs to its end without suspending and what is
  // measured is the cost of the call around it.
  asio::awaitable<norvane::Error> Echo(const norvane::CallContext&, const pb::ArgMch& a, pb::MchInfo* r) {
    r->set_name(a.name());
    co_return norvane::Error();
  }
};

// Owns both ends of the norvane run. Members are destroyed in reverse order of declaration, so the
// client goes before the server, the service object outlives the server that calls it, and the
// callers' runtime goes last. The server thread captures `this`, so the object must stay at one
// address.
struct NorvaneSide {
  NorvaneSide() : callers(2, 1) {
    port = FreePort();
    addr = "127.0.0.1:" + std::to_string(port);
    auto [s, err] = norvane::Server::NewServer("bench");
    server = std::move(s);
    server->Register(norvane::Methods<NullService>(&svc, "NullService").Add("Echo", &NullService::Echo));
    thread = std::thread([this] { server->Serve("tcp", addr); });
    auto reg = std::make_shared<norvane::DefaultRegistry>();
    // The name registered here has to match the part before the dot in "bench.Echo", the method
    // string every caller uses.
    reg->AddService("bench", addr);
    client = std::make_unique<norvane::Client>(
        norvane::NewOptions({norvane::WithRegistry(reg), norvane::WithRuntime(callers)}));
    pb::MchInfo reply;
    // Serve runs on another thread and gives no signal when it is listening, so real calls are
    // tried until one returns no error, up to 200 times with 10 ms between tries. This also keeps
    // connection setup for this first call out of the timed part.
    for (int i = 0; i < 200; ++i) {  // wait for the listener
      if (!client->Call(norvane::CallContext::WithTimeout(std::chrono::seconds(1)), "bench.Echo", Payload(), &reply)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~NorvaneSide() {
    client->Close();
    // The server has to be closed before the join, because the thread ends only when Serve
    // returns.
    server->Close();
    thread.join();
  }
  shards::Runtime callers;  // the calling side's shards
  NullService svc;
  uint16_t port;
  std::string addr;
  std::unique_ptr<norvane::Server> server;
  std::thread thread;
  std::unique_ptr<norvane::Client> client;
};

// One caller: `calls` calls one after the other, each timed.
asio::awaitable<void> Caller(norvane::Client& client, const pb::ArgMch& arg, int calls, std::vector<int64_t>& lat,
                             std::atomic<bool>& failed) {
  pb::MchInfo reply;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    norvane::Error e =
        co_await client.CallAsync(norvane::CallContext::WithTimeout(std::chrono::seconds(5)), "bench.Echo", arg, &reply);
    lat.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    // A failed call is still timed and the caller carries on; the flag is turned into a benchmark
    // error once every caller has finished.
    if (e) failed = true;
  }
}

// `inflight` callers, spread over the calling runtime's shards (one connection each) or all on
// its first shard (one connection).
void RunNorvane(benchmark::State& state, const std::string& name, int inflight, bool spread) {
  // Created on first use and shared by all the norvane benchmarks and their repeated runs, so
  // startup happens once. It is never deleted, so its destructor does not run at exit.
  static NorvaneSide* side = new NorvaneSide();
  const pb::ArgMch arg = Payload();
  std::vector<int64_t> lat;
  lat.reserve(kCallsPerIteration * 8);
  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    // One vector per caller, so the coroutines record latencies from different threads without a
    // lock. The outer vector is sized here and not resized later, because each coroutine holds a
    // reference to its element.
    std::vector<std::vector<int64_t>> lats(inflight);
    std::atomic<bool> failed{false};
    std::vector<std::future<void>> done;
    const auto t0 = Clock::now();
    for (int i = 0; i < inflight; ++i) {
      // Shares out the remainder so that the batch is exact: for 64 callers 20000 / 64 is 312 with
      // 32 left over, so the first 32 callers make 313 calls and the others 312, 20,000 in all.
      const int calls = kCallsPerIteration / inflight + (i < kCallsPerIteration % inflight ? 1 : 0);
      lats[i].reserve(calls);
      shards::Shard& on = spread ? side->callers.At(i) : side->callers.At(0);
      done.push_back(asio::co_spawn(on.Io(), Caller(*side->client, arg, calls, lats[i], failed), asio::use_future));
    }
    // Waits for every caller before the iteration's locals go out of scope; the coroutines refer
    // to `lats`, `failed` and `arg`.
    for (auto& f : done) f.get();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    total += kCallsPerIteration;
    for (auto& l : lats) lat.insert(lat.end(), l.begin(), l.end());
    if (failed) state.SkipWithError("norvane call failed");
  }
  Report(state, name, lat, seconds, total);
}

void BM_Norvane_NullCall_1InFlight(benchmark::State& state) { RunNorvane(state, "norvane/1", 1, true); }
void BM_Norvane_NullCall_64InFlight(benchmark::State& state) { RunNorvane(state, "norvane/64", 64, true); }
void BM_Norvane_OneConnection_64InFlight(benchmark::State& state) {
  RunNorvane(state, "norvane-1conn/64", 64, false);
}
void BM_Norvane_OneConnection_1000InFlight(benchmark::State& state) { RunNorvane(state, "norvane/1000", 1000, false); }
// The calls run on other threads while this one waits, so its CPU time says little; UseRealTime
// makes the library base the 3-second minimum and its rates on wall time.
BENCHMARK(BM_Norvane_NullCall_1InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Norvane_NullCall_64InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Norvane_OneConnection_64InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Norvane_OneConnection_1000InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// ---------------------------------------------------------------- raw TCP echo

using tcp = asio::ip::tcp;

// The bytes of one norvane request frame of the benchmark, echoed back unchanged.
std::string FrameBytes() {
  norvane::Message m;
  m.SetSeq(12345);
  m.SetType(norvane::kTypeRequest);
  m.SetService("bench");
  m.SetMethod("Echo");
  // The echo side never parses these bytes, so the sequence number is arbitrary. Service, method
  // and payload are those of the real calls, which keeps the frame comparable.
  Payload().SerializeToString(&m.data);
  std::string out;
  norvane::TcpProtocol().EncodeMessage(m, out);
  return out;
}

// Copies whatever bytes arrive, whether part of a frame or several, so it needs no knowledge of
// frame boundaries. The write is awaited before the next read because both use the same buffer.
// Any error, including the client closing, ends the coroutine and with it the socket it owns.
asio::awaitable<void> EchoSession(tcp::socket s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Holds the acceptor by reference, so the acceptor must outlive this loop. Errors come back as
// values through as_tuple, and the first one ends accepting.
asio::awaitable<void> EchoAccept(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(a.get_executor(), EchoSession(std::move(s)), asio::detached);
  }
}

struct EchoSide {
  // Served on a shard, as norvane's connections are.
  EchoSide() : acceptor(shards::Runtime::Default().At(0).Io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // The acceptor is already listening once constructed, so the blocking connect below can
    // complete through the kernel's backlog even if this coroutine has not run yet. That is why no
    // retry loop is needed here.
    asio::co_spawn(acceptor.get_executor(), EchoAccept(acceptor), asio::detached);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Nagle's algorithm would hold back small frames while earlier ones are unacknowledged, which
    // would distort the run with 64 in flight. The accepting side sets the same option.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  tcp::acceptor acceptor;
  int fd = -1;
};

// One client thread keeps `inflight` frames outstanding on one connection: the echo keeps
// their order, so each frame's worth of bytes read back completes the oldest.
void RunEcho(benchmark::State& state, const std::string& name, int inflight) {
  static EchoSide* side = new EchoSide();
  const std::string frame = FrameBytes();
  const size_t fs = frame.size();
  std::vector<Clock::time_point> starts(inflight);
  std::vector<int64_t> lat;
  lat.reserve(kCallsPerIteration * 8);
  std::vector<char> in(64 * 1024);
  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int issued = 0, completed = 0;
    size_t buffered = 0;
    // Stamps the slot before writing, so the latency includes the send call itself. MSG_NOSIGNAL
    // makes a closed connection show up as an error return instead of a SIGPIPE that would end the
    // process.
    auto send = [&](int slot) {
      starts[slot] = Clock::now();
      if (::send(side->fd, frame.data(), fs, MSG_NOSIGNAL) != static_cast<ssize_t>(fs)) state.SkipWithError("send");
      ++issued;
    };
    for (int i = 0; i < inflight; ++i) send(i);
    while (completed < issued) {
      ssize_t n = ::recv(side->fd, in.data(), in.size(), 0);
      if (n <= 0) {
        state.SkipWithError("recv");
        break;
      }
      buffered += static_cast<size_t>(n);
      // Only byte counts matter, the contents are not compared. If a frame were 150 bytes, a read
      // of 400 would complete two frames and leave 100 bytes to count towards the next.
      while (buffered >= fs && completed < issued) {
        buffered -= fs;
        // Slots are refilled in the order they complete, so completion number k belongs to slot k
        // modulo `inflight`: with 64 in flight, completions 0, 64 and 128 are all slot 0.
        const int slot = completed % inflight;
        auto now = Clock::now();
        lat.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now - starts[slot]).count());
        ++completed;
        // Each completion sends one replacement, which holds the number in flight constant. Once
        // 20,000 have been issued nothing more is sent and the outer loop drains the rest.
        if (issued < kCallsPerIteration) send(slot);
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    total += completed;
  }
  Report(state, name, lat, seconds, total);
}

void BM_Echo_1InFlight(benchmark::State& state) { RunEcho(state, "echo/1", 1); }
void BM_Echo_64InFlight(benchmark::State& state) { RunEcho(state, "echo/64", 64); }
BENCHMARK(BM_Echo_1InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Echo_64InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

// ---------------------------------------------------------------- gRPC

#ifdef NORVANE_BENCH_GRPC
class GrpcService final : public benchpb::Bench::CallbackService {
  // The response must be filled in before Finish, which hands it over for sending. Finishing
  // inside the handler means no thread is kept waiting for the call.
  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* ctx, const pb::ArgMch* req, pb::MchInfo* resp) override {
    resp->set_name(req->name());
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

struct GrpcSide {
  GrpcSide() {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&svc);
    // The chosen port is written to `port` only when the server is built and started, so the
    // channel's address has to be put together after this line.
    server = b.BuildAndStart();
    grpc::ChannelArguments args;
    channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
    stub = benchpb::Bench::NewStub(channel);
  }
  ~GrpcSide() { server->Shutdown(); }
  GrpcService svc;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<benchpb::Bench::Stub> stub;
};

void RunGrpc(benchmark::State& state, const std::string& name, int inflight) {
  static GrpcSide* side = new GrpcSide();
  const pb::ArgMch arg = Payload();
  // What one outstanding call needs until its callback runs. A slot carries one call at a time, so
  // its fields are used without the mutex, and `slots` is never resized because gRPC holds
  // pointers into it.
  struct Slot {
    std::unique_ptr<grpc::ClientContext> ctx;
    pb::MchInfo reply;
    Clock::time_point start;
  };
  std::vector<Slot> slots(inflight);
  std::vector<int64_t> lat;
  lat.reserve(kCallsPerIteration * 8);
  std::mutex mu;
  std::condition_variable cv;
  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> issued{0};
    // This count, `failed` and `lat` are changed by callbacks on gRPC's threads and are guarded by
    // `mu`.
    int completed = 0;
    bool failed = false;
    // `issued` is counted by the caller before a slot's call is started.
    std::function<void(int)> issue = [&](int i) {
      // A ClientContext serves a single call, so each one gets a new context; the assignment
      // destroys the one from the slot's finished call.
      slots[i].ctx = std::make_unique<grpc::ClientContext>();
      slots[i].start = Clock::now();
      side->stub->async()->Echo(slots[i].ctx.get(), &arg, &slots[i].reply, [&, i](grpc::Status s) {
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - slots[i].start).count();
        bool again = false;
        {
          std::lock_guard l(mu);
          lat.push_back(ns);
          if (!s.ok()) failed = true;
          ++completed;
          // The check and the increment happen under the same lock as the completion count. Two
          // callbacks therefore cannot both claim the last call, and the waiting thread cannot see
          // completed equal to issued between a completion and the claim of its replacement.
          again = issued.load() < kCallsPerIteration;
          if (again) issued++;
        }
        // Started after the lock is released, so that other completions are not held up while the
        // call is being set up.
        if (again) issue(i);
        cv.notify_one();
      });
    };
    auto t0 = Clock::now();
    for (int i = 0; i < inflight; ++i) {
      issued++;
      issue(i);
    }
    {
      std::unique_lock l(mu);
      // At the end of a full batch both counts have reached 20,000. Until then `issued` normally
      // runs ahead of `completed` by the calls in flight, so most wake-ups go back to waiting.
      cv.wait(l, [&] { return completed >= issued.load() && issued.load() >= std::min(inflight, kCallsPerIteration) &&
                              (issued.load() >= kCallsPerIteration || failed); });
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    total += completed;
    if (failed) state.SkipWithError("grpc call failed");
  }
  Report(state, name, lat, seconds, total);
}

void BM_Grpc_NullCall_64InFlight(benchmark::State& state) { RunGrpc(state, "grpc/64", 64); }
void BM_Grpc_OneChannel_1000InFlight(benchmark::State& state) { RunGrpc(state, "grpc/1000", 1000); }
BENCHMARK(BM_Grpc_NullCall_64InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Grpc_OneChannel_1000InFlight)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
#endif

void Summary() {
  std::printf("\n%-18s %14s %10s %10s\n", "side", "calls/s", "p50 us", "p99 us");
  // The map is ordered by name as text, so rows are not in run order: grpc/1000 comes before
  // grpc/64, and norvane-1conn/64 before norvane/1.
  for (const auto& [name, r] : g_results) {
    std::printf("%-18s %14.0f %10.1f %10.1f\n", name.c_str(), r.calls_per_sec, r.p50_us, r.p99_us);
  }
  // These strings must match the names given to Report. Both norvane runs with 64 in flight are
  // set against the same gRPC result.
  struct Pair {
    const char* ours;
    const char* grpc;
    const char* target;
  } pairs[] = {{"norvane/64", "grpc/64", " (target >= 4x)"},
               {"norvane-1conn/64", "grpc/64", ""},
               {"norvane/1000", "grpc/1000", ""}};
  for (const auto& p : pairs) {
    auto a = g_results.find(p.ours), b = g_results.find(p.grpc);
    // A side has no entry when a benchmark filter left it out or the build has no gRPC; its
    // comparison is then skipped.
    if (a == g_results.end() || b == g_results.end()) continue;
    std::printf("%s vs %s: throughput ratio %.2fx%s, p50 %.1f us vs %.1f us, p99 %.1f us vs %.1f us (%s)\n", p.ours,
                p.grpc, a->second.calls_per_sec / b->second.calls_per_sec, p.target, a->second.p50_us,
                b->second.p50_us, a->second.p99_us, b->second.p99_us,
                a->second.p99_us <= b->second.p99_us ? "no worse" : "WORSE");
  }
  // The two ratios read in opposite directions: a p50 of 30 us against 20 us gives 1.50x, where
  // higher is slower, while for throughput higher is faster. The target is printed only for one
  // call in flight.
  for (const char* n : {"1", "64"}) {
    auto a = g_results.find(std::string("norvane/") + n), b = g_results.find(std::string("echo/") + n);
    if (a == g_results.end() || b == g_results.end()) continue;
    std::printf("%s in flight: norvane/raw-echo p50 %.1f us vs %.1f us = %.2fx%s, p99 %.1f us vs %.1f us; "
                "throughput %.2fx\n",
                n, a->second.p50_us, b->second.p50_us, a->second.p50_us / b->second.p50_us,
                std::string(n) == "1" ? " (target <= 1.5x)" : "", a->second.p99_us, b->second.p99_us,
                a->second.calls_per_sec / b->second.calls_per_sec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has removed the flags it knows from argv, so anything left is an unknown argument
  // and stops the program before a long run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs last because the results map is complete only when all benchmarks have finished.
  Summary();
  return 0;
}
