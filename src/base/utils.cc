/*
 * Supplies random draws, identifiers, the host address, number parsing and a few process settings,
 * most of them as stateless functions. The state that does exist is either per thread (a random
 * engine and a block of identifier bytes) or an atomic shared by all threads. Draws go through
 * Rand(), which prefers an installed source over the default one. ProbHit and RandInt take the
 * source as an argument. UUID takes its bytes from OpenSSL instead, so an installed source does
 * not make identifiers repeatable.
 */
#include "base/utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

// gperftools' allocator, when the program links it.
extern "C" int MallocExtension_SetNumericProperty(const char* property, size_t value) __attribute__((weak));

namespace share::utils {
namespace {

class ThreadLocalRandom final : public Random {
 public:
  int64_t Intn(int64_t n) override {
    // One engine per thread, so draws need no lock; Seed runs once in each thread, at its first
    // draw.
    thread_local std::mt19937_64 engine(Seed());
    // The distribution includes both ends, hence n - 1; with n = 0 the range would be 0 to -1,
    // which is undefined behaviour.
    return std::uniform_int_distribution<int64_t>(0, n - 1)(engine);
  }

 private:
  static uint64_t Seed() {
    static std::atomic<uint64_t> counter{0};
    uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    // The counter differs for each thread, so threads that seed within the same clock tick still
    // get different terms here.
    return now ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull) ^
           std::hash<std::thread::id>{}(std::this_thread::get_id());
  }
};

std::atomic<Random*> g_override{nullptr};

template <class T>
T ParseInt(std::string_view text, T def) {
  // from_chars accepts a leading minus but no plus, so the plus is removed first. Without the
  // inner check "+-5" would then parse as -5. A lone "+" leaves empty text and gives the default.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return def;
  }
  if (text.empty()) return def;
  T value{};
  auto r = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Both conditions matter: "12a" parses as 12 but stops before the end, and "3000000000" read as
  // a 32-bit int is out of range. Either gives the default.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return def;
  return value;
}

// Bumped in every child of a fork, so that a child never hands out the random bytes its
// parent buffered before the fork.
std::atomic<uint64_t> g_fork_generation{0};

}  // namespace

std::string UUID() {
  // Random bytes come from the CSPRNG in blocks, a few hundred UUIDs' worth per thread at a
  // time: one call per UUID cost more than the rest of generating it.
  struct Buffer {
    // 512 bytes, which serve 32 identifiers of 16 bytes each.
    unsigned char bytes[16 * 32];
    // Starts as fully used, so a thread's first call fills the block.
    size_t used = sizeof bytes;
    uint64_t generation = 0;
  };
  thread_local Buffer buf;
  static const bool hooked = [] {
    pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)hooked;
  const uint64_t gen = g_fork_generation.load(std::memory_order_relaxed);
  // A forked child inherits the block but sees a higher generation, so it refills. If RAND_bytes
  // fails, neither field changes and the next call tries again.
  if (buf.used + 16 > sizeof buf.bytes || buf.generation != gen) {
    if (RAND_bytes(buf.bytes, sizeof buf.bytes) != 1) return "";
    buf.used = 0;
    buf.generation = gen;
  }
  unsigned char b[16];
  std::memcpy(b, buf.bytes + buf.used, sizeof b);
  OPENSSL_cleanse(buf.bytes + buf.used, sizeof b);  // handed out once, then gone
  buf.used += sizeof b;
  // Sets the version and variant bits: 0xff in byte 6 becomes 0x4f, and 0xff in byte 8 becomes
  // 0xbf. The 13th hex digit is therefore 4 and the 17th is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  return out;
}

std::string ChooseInternalIP(const ifaddrs* list) {
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null pointer here.
    if (it->ifa_addr == nullptr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return buf;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      // A mapped address holds its IPv4 part in the last 4 of 16 bytes, already in the order
      // inet_ntop expects.
      const uint8_t* v4 = in6->sin6_addr.s6_addr + 12;
      if (v4[0] == 127) continue;
      if (inet_ntop(AF_INET, v4, buf, sizeof buf)) return buf;
    }
  }
  return "";
}

std::string GetInternalIP() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found = ChooseInternalIP(list);
  freeifaddrs(list);
  return found;
}

Random& DefaultRandom() {
  static ThreadLocalRandom random;
  return random;
}

// The pointer is stored without ownership, so the source must outlive its use here.
void SetRandomForTest(Random* random) { g_override.store(random); }

Random& Rand() {
  Random* r = g_override.load(std::memory_order_relaxed);
  return r ? *r : DefaultRandom();
}

bool ProbHit(int32_t pct, Random& random) {
  // Certain outcomes return before the draw, so they use up no value from the source.
  if (pct <= 0) return false;
  if (pct >= 100) return true;
  return random.Intn(100) < pct;
}

bool InSliceString(std::string_view s, std::span<const std::string> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool InSliceInt32(int32_t v, std::span<const int32_t> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

int Atoi(std::string_view text, int def) { return ParseInt<int>(text, def); }
int64_t Atoi64(std::string_view text, int64_t def) { return ParseInt<int64_t>(text, def); }

int RandInt(int min, int max, Random& random) {
  // Equal bounds must return here, as they would otherwise call Intn(0). For 5 and 2, lo is 2 and
  // hi is 5, and Intn(3) yields a result of 2, 3 or 4.
  if (min == max) return min;
  int lo = std::min(min, max), hi = std::max(min, max);
  return lo + static_cast<int>(random.Intn(static_cast<int64_t>(hi) - lo));
}

NextResult Next(std::span<const Weighter* const> items, int last, int64_t cw) {
  return NextBy(items.size(), last, cw, [&](size_t i) { return items[i]->Weight(); });
}

void BoundAllocatorCaches() {
  // The weak symbol has a null address when nothing linked defines it, so it is tested before the
  // call.
  if (!MallocExtension_SetNumericProperty || std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES")) return;
  MallocExtension_SetNumericProperty("tcmalloc.max_total_thread_cache_bytes", size_t{8} << 20);
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

}  // namespace share::utils
