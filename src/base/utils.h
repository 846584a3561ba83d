#pragma once
// Small process-wide helpers shared by every unit: identifiers, the host address, the random
// source and its percentage draw, number parsing with defaults, list membership, and one step
// of interleaved weighted round robin.
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ifaddrs;  // <ifaddrs.h>

namespace share::utils {

// A random version-4 identifier as 32 lower-case hex digits, no dashes; "" if the generator fails.
std::string UUID();

// The first non-loopback IPv4 address of the host's interfaces, or "".
std::string GetInternalIP();
// The choice GetInternalIP makes, over a given interface list (as getifaddrs returns it):
// the first address, in list order, that is IPv4 or IPv4-mapped IPv6 and not in 127.0.0.0/8.
std::string ChooseInternalIP(const ifaddrs* list);

inline std::string_view Bytes2String(std::span<const char> bytes) { return {bytes.data(), bytes.size()}; }

// The random source every draw of the service goes through. The process default is
// thread-safe (one engine per thread, seeded from the clock once); tests install their own to
// fix the draws.
class Random {
 public:
  virtual ~Random() = default;
  // Uniform in [0, n); n must be > 0.
  virtual int64_t Intn(int64_t n) = 0;
};
Random& DefaultRandom();
// Replaces the process-wide source (nullptr restores the default). Not for use while requests run.
void SetRandomForTest(Random* random);
Random& Rand();

// True when a uniform draw from 0..99 is below pct: 0 or less never hits, 100 or more always does.
bool ProbHit(int32_t pct, Random& random = Rand());

bool InSliceString(std::string_view s, std::span<const std::string> list);
bool InSliceInt32(int32_t v, std::span<const int32_t> list);

// Decimal value of the text (an optional sign, then digits, nothing else); when it does not
// parse, the default (0 when none is given).
int Atoi(std::string_view text, int def = 0);
int64_t Atoi64(std::string_view text, int64_t def = 0);

// min when equal; otherwise lo + a uniform draw in [0, hi - lo): hi itself is never returned.
int RandInt(int min, int max, Random& random = Rand());

// Anything that takes part in weighted selection.
class Weighter {
 public:
  virtual ~Weighter() = default;
  virtual int64_t Weight() const = 0;
};

struct NextResult {
  int index = -1;  // -1: nothing to pick
  int64_t cw = 0;
};

// One step of interleaved weighted round robin over weights[0..n): `last` starts at -1 and `cw`
// at 0 for a fresh rotation and are kept by the caller between steps. Over one cycle each item
// comes up in proportion to its weight, heavier first. Negative weights count as 0, so a pick
// always ends; all-zero weights give index -1.
template <class WeightOf>
NextResult NextBy(size_t n, int last, int64_t cw, WeightOf&& weight_of) {
  if (n == 0) return {};
  int64_t gcd = 0, max = 0;
  for (size_t i = 0; i < n; ++i) {
    int64_t w = weight_of(i);
    if (w < 0) w = 0;
    gcd = std::gcd(gcd, w);
    if (w > max) max = w;
  }
  if (max == 0) return {};
  // A list that shrank since the last step still goes on at (last + 1) mod n, so the rotation
  // keeps its place in the cycle rather than starting over at the first item. Only a negative
  // position (never handed out) starts afresh: its remainder would be negative.
  if (last < -1) last = -1;
  for (;;) {
    last = static_cast<int>((static_cast<int64_t>(last) + 1) % static_cast<int64_t>(n));
    if (last == 0) {
      cw -= gcd;
      if (cw <= 0) cw = max;
    }
    int64_t w = weight_of(static_cast<size_t>(last));
    if (w >= cw) return {last, cw};
  }
}

// The same over a list of Weighters.
NextResult Next(std::span<const Weighter* const> items, int last, int64_t cw);

// Sets SIGPIPE to be ignored, once per process. hiredis (and any plain write()) on a socket
// whose peer has reset raises SIGPIPE, whose default action ends the process; ignored, the
// write fails with EPIPE and the caller sees an error. Every program of ours calls it first
// thing in main().
void IgnoreSigpipe();

// In a process linked with gperftools' allocator, bounds its per-thread caches to 8 MiB in all
// (unless TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES says otherwise); elsewhere does nothing. With
// the default 32 MiB and the service's ninety-odd threads, those caches fill for many minutes
// under load and the resident size creeps up with them while the memory in use stays flat.
// The bound keeps the size steady for some throughput (about a tenth at full load here).
void BoundAllocatorCaches();

}  // namespace share::utils
