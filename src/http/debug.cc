// Development routes of debug mode: the API document and runtime profiling of this process.
// The profilers are gperftools': declared weak so that a build without them (the sanitizer
// builds) still links, and the routes then say what is missing instead of failing.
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
#include <mutex>
#include <thread>

#include "base/utils.h"

extern "C" {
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
  return std::clamp(s, 1, 60);
}

void Index(Context& c) {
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
    HeapProfilerStart((std::filesystem::temp_directory_path() / "share-server.heap").c_str());
    return Text(c, "heap profiler started; ask again for a profile of what is allocated from now on\n");
  }
  char* p = GetHeapProfile();
  std::string out = p ? p : "";
  std::free(p);
  c.Write(200, "application/octet-stream", std::move(out));
}

void Allocs(Context& c) {
  if (!MallocExtension_GetStats) return Unavailable(c, "allocator statistics");
  std::string buf(64 << 10, '\0');
  MallocExtension_GetStats(buf.data(), static_cast<int>(buf.size()));
  buf.resize(std::strlen(buf.c_str()));
  Text(c, std::move(buf));
}

void Cmdline(Context& c) {
  std::string s = ReadFile("/proc/self/cmdline");
  std::replace(s.begin(), s.end(), '\0', '\n');
  Text(c, std::move(s));
}

void Profile(Context& c) {
  if (!ProfilerStart || !ProfilerStop) return Unavailable(c, "CPU profiling");
  static std::mutex mu;  // one profile at a time: the profiler is process-wide
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock) return c.Write(409, "text/plain; charset=utf-8", "a CPU profile is already running\n");
  auto path = std::filesystem::temp_directory_path() / ("share-server-" + std::to_string(getpid()) + ".prof");
  if (!ProfilerStart(path.c_str())) return c.Write(500, "text/plain; charset=utf-8", "cannot start the CPU profiler\n");
  std::this_thread::sleep_for(std::chrono::seconds(Seconds(c, 30)));
  ProfilerStop();
  std::string data = ReadFile(path);
  std::filesystem::remove(path);
  c.Res().set("Content-Disposition", "attachment; filename=\"profile\"");
  c.Write(200, "application/octet-stream", std::move(data));
}

std::string Symbolize(uintptr_t addr) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(addr), &info) || !info.dli_sname) return {};
  int status = 0;
  char* d = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : info.dli_sname;
  std::free(d);
  return name;
}

void Symbol(Context& c) {
  std::string addrs = c.Query("addr");
  if (addrs.empty() && c.Method() == "POST") addrs = c.GetRequestBody();
  std::string out = "num_symbols: 1\n";
  std::istringstream in(addrs);
  std::string a;
  while (std::getline(in, a, '+')) {
    if (a.empty()) continue;
    char* end = nullptr;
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
    auto close = stat.rfind(')');
    auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    std::string skip;
    rest >> state;
    for (int i = 0; i < 10; ++i) rest >> skip;  // ppid .. cmajflt
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    out += e.path().filename().string() + "\t" + stat.substr(open + 1, close - open - 1) + "\t" + state + "\t" +
           std::to_string(utime) + "\t" + std::to_string(stime) + "\n";
  }
  return out;
}

void Trace(Context& c) {
  const int seconds = Seconds(c, 1);
  std::string out = "# tid\tname\tstate\tutime\tstime (clock ticks of " + std::to_string(sysconf(_SC_CLK_TCK)) + "/s)\n";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds * 10; ++i) {
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    out += "@" + std::to_string(at.count()) + "ms\n" + ThreadSample();
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (i + 1)));
  }
  Text(c, std::move(out));
}

}  // namespace

void RegisterDebugRoutes(Router& r) {
  r.GET("/swagger/index.html", [](Context& c) { c.Write(200, "text/html; charset=utf-8", std::string(SwaggerPage())); });
  r.GET("/swagger/doc.json", [](Context& c) { c.JSON(200, std::string(OpenAPIDocument())); });
  r.GET(std::string(kPrefix), Index);
  r.GET(std::string(kPrefix) + "heap", Heap);
  r.GET(std::string(kPrefix) + "allocs", Allocs);
  r.GET(std::string(kPrefix) + "cmdline", Cmdline);
  r.GET(std::string(kPrefix) + "profile", Profile);
  r.GET(std::string(kPrefix) + "symbol", Symbol);
  r.POST(std::string(kPrefix) + "symbol", Symbol);
  r.GET(std::string(kPrefix) + "trace", Trace);
}

}  // namespace share::http
