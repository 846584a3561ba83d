/*
 * Keeps returned byte buffers in mutex-guarded queues and hands out the oldest first, allocating
 * when a queue is empty. The fixed-width pool zeroes a buffer on return; the size-class pool
 * empties it on return and zero-fills it when Get resizes it. Both judge a returned buffer by its
 * capacity, so it need not have come from the pool. The accessors at the end build each shared
 * pool on first use.
 */
#include "prop/pool.h"

#include <bit>
#include <stdexcept>
#include <fmt/format.h>

namespace prop {

RatedBytePool::RatedBytePool(size_t width, size_t queue) : width_(width), queue_(queue) {}

Bytes RatedBytePool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Bytes b = std::move(free_.front());
      free_.pop_front();
      return b;
    }
  }
  return Bytes(width_);
}

void RatedBytePool::Put(Bytes b) {
  if (b.capacity() < width_) return;
  // Slots are reused as zero padding, so a returned buffer is cleared.
  b.assign(width_, 0);
  // Taken only after the zeroing, so other threads don't wait for it.
  std::lock_guard lock(mu_);
  if (free_.size() < queue_) free_.push_back(std::move(b));
}

std::pair<std::unique_ptr<MutliRatedBytePool>, Error> MutliRatedBytePool::New(size_t minSize, int count,
                                                                             size_t queue) {
  size_t min = std::bit_ceil(std::max<size_t>(minSize, 1));
  int shift = std::countr_zero(min);
  // At least one class keeps the subtraction in MaxSize from wrapping. A minSize of 64 gives shift
  // 6, so counts 1 to 25 pass.
  if (count < 1 || shift + count > 31) {
    return {std::unique_ptr<MutliRatedBytePool>{}, Error(fmt::format("when minSize is {}, count cannot be greater than {}", minSize, 31 - shift))};
  }
  return {std::unique_ptr<MutliRatedBytePool>(new MutliRatedBytePool(min, count, queue)), Error{}};
}

MutliRatedBytePool::MutliRatedBytePool(size_t minSize, int count, size_t queue) : min_(minSize), queue_(queue) {
  // Held by pointer because a mutex cannot be moved when the vector grows.
  for (int i = 0; i < count; ++i) classes_.push_back(std::make_unique<Class>());
}

Bytes MutliRatedBytePool::Get(size_t n) {
  size_t want = std::max(std::bit_ceil(std::max<size_t>(n, 1)), min_);
  if (want > MaxSize()) {
    Bytes b;
    b.reserve(want);
    b.resize(n);
    return b;
  }
  // With min_ 64, a request for 100 bytes rounds up to 128 and takes class 7 - 6 = 1.
  Class& c = *classes_[std::countr_zero(want) - std::countr_zero(min_)];
  {
    std::lock_guard lock(c.mu);
    if (!c.free.empty()) {
      Bytes b = std::move(c.free.front());
      c.free.pop_front();
      // Never reallocates: Put files a buffer only under a width its capacity covers.
      b.resize(n);
      return b;
    }
  }
  Bytes b;
  b.reserve(want);
  b.resize(n);
  return b;
}

void MutliRatedBytePool::Put(Bytes b) {
  size_t cap = b.capacity();
  if (cap < min_ || cap > MaxSize()) return;
  // The class whose width the capacity covers: a buffer that grew past its class still
  // serves the class below its capacity.
  size_t cls = std::bit_floor(cap);
  // A capacity of 200 rounds down to 128, class 1 when min_ is 64.
  Class& c = *classes_[std::countr_zero(cls) - std::countr_zero(min_)];
  b.clear();
  std::lock_guard lock(c.mu);
  if (c.free.size() < queue_) c.free.push_back(std::move(b));
}

RatedBytePool& bpMsgHeader() {
  static RatedBytePool p(8, 10240);
  return p;
}
RatedBytePool& bpMsgRouteHeader() {
  static RatedBytePool p(24, 10240);
  return p;
}
RatedBytePool& bpMsgSubpack() {
  static RatedBytePool p(28, 10240);
  return p;
}
RatedBytePool& ExtArrPool() {
  static RatedBytePool p(64, 2048);
  return p;
}
RatedBytePool& UUIDArrPool() {
  static RatedBytePool p(36, 2048);
  return p;
}
MutliRatedBytePool& bpWrite() {
  // The process cannot run without it; the sizes are fixed, so a failure is a bug.
  static std::unique_ptr<MutliRatedBytePool> p = [] {
    // The largest class is 64 << 14 bytes, 1 MiB.
    auto [pool, err] = MutliRatedBytePool::New(64, 15, 1024);
    if (err) throw std::logic_error(err.Text());
    return std::move(pool);
  }();
  return *p;
}

}  // namespace prop
