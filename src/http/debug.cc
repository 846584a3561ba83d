// Development routes of debug mode: the API document and runtime profiling of this process.
// The profilers are gperftools': declared weak so that a build without them (the sanitizer
// builds) still links, and the routes then say what is missing instead of failing.
//
// What touches files or the profilers runs on the blocking pool; the seconds a CPU profile or a
// trace lasts are waited on the shard's timer, so a long profile holds neither the shard nor a
// thread of the pool the operations need.
#include "http/debug.h"

#include <dlfcn.h>
#include <unistd.h>
#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utils.h"
#include "shards/runtime.h"

extern "C" {
// A weak function that nothing defines has a null address, so a handler must test the names it
// uses before calling them; an untested call in a build without the profilers would jump to
// address zero.
int ProfilerStart(const char* fname) __attribute__((weak));
void ProfilerStop() __attribute__((weak));
void HeapProfilerStart(const char* prefix) __attribute__((weak));
int IsHeapProfilerRunning() __attribute__((weak));
char* GetHeapProfile() __attribute__((weak));
void MallocExtension_GetStats(char* buffer, int buffer_length) __attribute__((weak));
}

namespace share::http {

namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

// Copies the stream to its end instead of asking for a size first, which matters for /proc files,
// whose reported size is zero. A file that cannot be opened gives an empty string, the same as an
// empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Text(Context& c, std::string body) { c.Write(200, "text/plain; charset=utf-8", std::move(body)); }

void Unavailable(Context& c, std::string_view what) {
  c.Write(501, "text/plain; charset=utf-8",
          std::string(what) + " needs share-server linked with gperftools (not in sanitizer builds)\n");
}

int Seconds(Context& c, int dflt) {
  int s = utils::Atoi(c.Query("seconds"), dflt);
  // Bounds how long one request can last: seconds=600 gives 60 and seconds=0 gives 1.
  return std::clamp(s, 1, 60);
}

void Index(Context& c) {
  // The profile links are relative and resolve because this route's path ends in a slash: "heap"
  // becomes /debug/pprof/heap.
  std::string html =
      "<html><head><title>/debug/pprof/</title></head><body><h1>/debug/pprof/</h1><ul>"
      "<li><a href=\"heap\">heap</a>: sampled live heap (starts the heap profiler on first use)</li>"
      "<li><a href=\"allocs\">allocs</a>: allocator statistics</li>"
      "<li><a href=\"cmdline\">cmdline</a>: the command line</li>"
      "<li><a href=\"profile?seconds=10\">profile</a>: CPU profile for ?seconds=N (google-pprof format)</li>"
      "<li><a href=\"symbol\">symbol</a>: ?addr=0x..+0x.. to symbol names</li>"
      "<li><a href=\"trace?seconds=2\">trace</a>: per-thread CPU and state, sampled every 100 ms</li>"
      "</ul><p><a href=\"/swagger/index.html\">API documentation</a></p></body></html>";
  c.Write(200, "text/html; charset=utf-8", std::move(html));
}

void Heap(Context& c) {
  if (!HeapProfilerStart || !IsHeapProfilerRunning || !GetHeapProfile) return Unavailable(c, "heap profiling");
  if (!IsHeapProfilerRunning()) {
    // Only allocations made after this call are recorded, so the first request gets a notice
    // instead of a profile. This route never stops the profiler again.
    HeapProfilerStart((std::filesystem::temp_directory_path() / "share-server.heap").c_str());
    return Text(c, "heap profiler started; ask again for a profile of what is allocated from now on\n");
  }
  char* p = GetHeapProfile();
  std::string out = p ? p : "";
  // The profile is a malloc'ed buffer that the caller owns, hence free after the copy; free
  // accepts the null that gave an empty body.
  std::free(p);
  c.Write(200, "application/octet-stream", std::move(out));
}

void Allocs(Context& c) {
  if (!MallocExtension_GetStats) return Unavailable(c, "allocator statistics");
  std::string buf(64 << 10, '\0');
  MallocExtension_GetStats(buf.data(), static_cast<int>(buf.size()));
  // The statistics arrive as a C string in a zero-filled 64 KiB buffer; cutting at the first NUL
  // keeps the padding out of the response.
  buf.resize(std::strlen(buf.c_str()));
  Text(c, std::move(buf));
}

void Cmdline(Context& c) {
  std::string s = ReadFile("/proc/self/cmdline");
  // The kernel separates the arguments with NUL bytes, so this puts each on its own line.
  std::replace(s.begin(), s.end(), '\0', '\n');
  Text(c, std::move(s));
}

// Waits `d` on the calling coroutine's shard without holding it.
asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple returns the timer's error as a value, so a cancelled wait ends quietly instead of
  // throwing. A zero or negative duration completes at once, which Trace relies on.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Profile(Context& c, asio::thread_pool& blocking) {
  if (!ProfilerStart || !ProfilerStop) co_return Unavailable(c, "CPU profiling");
  // One profile at a time: the profiler is process-wide.
  static std::atomic<bool> running{false};
  // exchange tests and claims the flag in one step, so of two simultaneous requests exactly one
  // sees false and goes on.
  if (running.exchange(true)) co_return c.Write(409, "text/plain; charset=utf-8", "a CPU profile is already running\n");
  // Releases the claim on every way out, including a failed start. It is declared after the
  // refusal above, so that a refused request cannot clear the flag of the one running.
  struct Done {
    ~Done() { running = false; }
  } done;
  // The process id keeps servers that share a temporary directory from writing the same file.
  auto path = std::filesystem::temp_directory_path() / ("share-server-" + std::to_string(getpid()) + ".prof");
  const bool started = co_await shards::Offload(blocking, [&] { return ProfilerStart(path.c_str()) != 0; });
  if (!started) co_return c.Write(500, "text/plain; charset=utf-8", "cannot start the CPU profiler\n");
  co_await Sleep(std::chrono::seconds(Seconds(c, 30)));
  std::string data = co_await shards::Offload(blocking, [&] {
    // Stopping flushes the samples to the file, so it must come before the read, and the removal
    // after it.
    ProfilerStop();
    std::string d = ReadFile(path);
    std::filesystem::remove(path);
    return d;
  });
  c.Res().set("Content-Disposition", "attachment; filename=\"profile\"");
  c.Write(200, "application/octet-stream", std::move(data));
}

std::string Symbolize(uintptr_t addr) {
  Dl_info info{};
  // dladdr sees only the dynamic symbol table, so an address in a static function may get no name.
  if (!dladdr(reinterpret_cast<void*>(addr), &info) || !info.dli_sname) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Demangling fails for plain C names; the raw symbol is used then.
  std::string name = status == 0 && d ? d : info.dli_sname;
  std::free(d);
  return name;
}

void Symbol(Context& c) {
  std::string addrs = c.Query("addr");
  if (addrs.empty() && c.Method() == "POST") addrs = c.GetRequestBody();
  // pprof clients read a non-zero value as "symbols are available"; it is not a count of the lines
  // that follow.
  std::string out = "num_symbols: 1\n";
  std::istringstream in(addrs);
  std::string a;
  while (std::getline(in, a, '+')) {
    if (a.empty()) continue;
    char* end = nullptr;
    // Base 0 lets the prefix decide: 0x10 is 16, while 10 is ten. A piece without leading digits
    // leaves end at its start and is skipped.
    uintptr_t v = std::strtoull(a.c_str(), &end, 0);
    if (end == a.c_str()) continue;
    std::string name = Symbolize(v);
    if (!name.empty()) out += a + " " + name + "\n";
  }
  Text(c, std::move(out));
}

// One sample of every thread: id, name, state and CPU ticks from /proc.
std::string ThreadSample() {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string stat = ReadFile(e.path() / "stat");
    // A thread name may itself hold parentheses, so the name runs from the first "(" to the last
    // ")": "12 (a) b) S 1" gives "a) b" and leaves "S 1".
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    // Also skips a thread that ended after the directory was listed, as its file then reads as
    // empty.
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    std::string skip;
    rest >> state;
    // State is field 3 of the line; the ten skipped are fields 4 to 13, which leaves utime (14)
    // and stime (15) next.
    for (int i = 0; i < 10; ++i) rest >> skip;  // ppid .. cmajflt
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    out += e.path().filename().string() + "\t" + stat.substr(open + 1, close - open - 1) + "\t" + state + "\t" +
           std::to_string(utime) + "\t" + std::to_string(stime) + "\n";
  }
  return out;
}

asio::awaitable<void> Trace(Context& c, asio::thread_pool& blocking) {
  const int seconds = Seconds(c, 1);
  std::string out = "# tid\tname\tstate\tutime\tstime (clock ticks of " + std::to_string(sysconf(_SC_CLK_TCK)) + "/s)\n";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds * 10; ++i) {
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    out += "@" + std::to_string(at.count()) + "ms\n" + co_await shards::Offload(blocking, ThreadSample);
    // Each wake-up is computed from the start, so sampling time does not add up: a first sample
    // that took 30 ms is followed by a 70 ms wait, and one that overran its 100 ms by none.
    co_await Sleep(start + std::chrono::milliseconds(100 * (i + 1)) - std::chrono::steady_clock::now());
  }
  Text(c, std::move(out));
}

// A route that answers at once, from what the process has in memory.
Handler Now(void (*fn)(Context&)) {
  return [fn](Context& c) -> asio::awaitable<void> {
    fn(c);
    co_return;
  };
}

// A route that reads files or asks the allocator: on the blocking pool.
Handler Blocking(void (*fn)(Context&), asio::thread_pool& pool) {
  // The pool is held by reference and must outlive the handler. The coroutine stays suspended
  // while fn uses c on a pool thread, so the two do not touch c at once.
  return [fn, &pool](Context& c) -> asio::awaitable<void> { co_await shards::Offload(pool, [fn, &c] { fn(c); }); };
}

void SwaggerIndex(Context& c) { c.Write(200, "text/html; charset=utf-8", std::string(SwaggerPage())); }
void SwaggerDoc(Context& c) { c.JSON(200, std::string(OpenAPIDocument())); }

}  // namespace

void RegisterDebugRoutes(Router& r, asio::thread_pool& blocking) {
  r.GET("/swagger/index.html", Now(SwaggerIndex));
  r.GET("/swagger/doc.json", Now(SwaggerDoc));
  r.GET(std::string(kPrefix), Now(Index));
  r.GET(std::string(kPrefix) + "heap", Blocking(Heap, blocking));
  r.GET(std::string(kPrefix) + "allocs", Blocking(Allocs, blocking));
  r.GET(std::string(kPrefix) + "cmdline", Blocking(Cmdline, blocking));
  // Profile and Trace are not wrapped in Blocking: they offload only their short steps, so no pool
  // thread is held while they wait.
  r.GET(std::string(kPrefix) + "profile", [&blocking](Context& c) { return Profile(c, blocking); });
  r.GET(std::string(kPrefix) + "symbol", Blocking(Symbol, blocking));
  r.POST(std::string(kPrefix) + "symbol", Blocking(Symbol, blocking));
  r.GET(std::string(kPrefix) + "trace", [&blocking](Context& c) { return Trace(c, blocking); });
}

}  // namespace share::http
