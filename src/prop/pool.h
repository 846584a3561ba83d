#pragma once
// Byte-buffer pools for the encoder, the decoder and the client's request bodies, so that
// a steady stream of small packets allocates little. Safe for concurrent use.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "prop/error.h"

namespace prop {

using Bytes = std::vector<uint8_t>;

// Buffers of one width in a bounded queue. Get never waits (a new buffer when the queue is
// empty); Put never waits (the buffer is dropped when narrower than the width or when the
// queue is full). Buffers come back zero-filled and cut to the width.
class RatedBytePool {
 public:
  RatedBytePool(size_t width, size_t queue);
  Bytes Get();
  void Put(Bytes b);
  size_t Width() const { return width_; }

 private:
  size_t width_;
  size_t queue_;
  std::mutex mu_;
  std::deque<Bytes> free_;
};

// Size classes of minSize * 2^k bytes, k = 0..count-1, each with its own bounded queue.
// Get(n) hands out a buffer of size n whose capacity is its class's width; a request
// larger than the largest class gets a fresh buffer that is never pooled.
class MutliRatedBytePool {
 public:
  // Rounds minSize up to a power of two; fails with "when minSize is %d, count cannot be
  // greater than %d" when the largest class would pass 2^31.
  static std::pair<std::unique_ptr<MutliRatedBytePool>, Error> New(size_t minSize, int count, size_t queue);
  Bytes Get(size_t n);
  void Put(Bytes b);
  size_t MinSize() const { return min_; }
  size_t MaxSize() const { return min_ << (classes_.size() - 1); }

 private:
  MutliRatedBytePool(size_t minSize, int count, size_t queue);
  struct Class {
    std::mutex mu;
    std::deque<Bytes> free;
  };
  size_t min_;
  size_t queue_;
  std::vector<std::unique_ptr<Class>> classes_;
};

// The pools the library uses.
RatedBytePool& bpMsgHeader();       // 8 bytes
RatedBytePool& bpMsgRouteHeader();  // 24 bytes
RatedBytePool& bpMsgSubpack();      // 28 bytes
RatedBytePool& ExtArrPool();        // 64 bytes, request body slots
RatedBytePool& UUIDArrPool();       // 36 bytes, request id slot
MutliRatedBytePool& bpWrite();      // 64 B .. 1 MiB, encoded packets and reassembly

}  // namespace prop
