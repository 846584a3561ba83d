#pragma once
// The bytes read from a connection and not yet decoded. Both ends of a connection read the same
// way: decode whole frames from what is buffered, and when a frame needs more bytes make room
// for it and read into the free tail.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace norvane {

class ReadBuffer {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  // The bytes are not initialised: memory the kernel has not yet written into stays untouched,
  // so an idle connection costs the pages its few frames used, not the whole chunk (with a
  // zero-filled chunk, 1,000 idle connections held 64 MiB).
  ReadBuffer() : buf_(std::make_unique_for_overwrite<uint8_t[]>(kChunk)), size_(kChunk) {
    held_.fetch_add(kChunk, std::memory_order_relaxed);
  }
  ~ReadBuffer() { held_.fetch_sub(static_cast<int64_t>(size_), std::memory_order_relaxed); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // What is buffered and not yet consumed.
  std::span<const uint8_t> Data() const { return {buf_.get() + begin_, end_ - begin_}; }
  size_t Size() const { return end_ - begin_; }
  size_t Capacity() const { return size_; }

  // A decoded frame of n bytes leaves the buffer.
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // The free tail to read into (never empty), for a frame of `need` bytes in all. The pending
  // bytes move to the front when the frame would not fit where it starts. The buffer grows only
  // when it is full, doubling up to `need`: its size follows the bytes that actually arrived,
  // not the length a peer announces, so a peer that announces 64 MiB and sends 8 bytes costs
  // nothing more. A grown buffer shrinks back once it is empty.
  std::span<uint8_t> Space(size_t need) {
    if (begin_ == end_ && size_ > kChunk) {
      resize(kChunk, 0);
      begin_ = end_ = 0;
    }
    if (begin_ > 0 && need > size_ - begin_) {
      std::copy(buf_.get() + begin_, buf_.get() + end_, buf_.get());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == size_) {
      resize(std::max(std::min(need, size_ * 2), size_ + 1), end_);
    }
    return {buf_.get() + end_, size_ - end_};
  }

  // n bytes were read into the space.
  void Commit(size_t n) { end_ += n; }

  // Bytes held by every ReadBuffer of the process: what connections cost in input buffers.
  static int64_t HeldBytes() { return held_.load(std::memory_order_relaxed); }

 private:
  // A new buffer of `size` bytes holding the first `keep` bytes of the old one.
  void resize(size_t size, size_t keep) {
    auto other = std::make_unique_for_overwrite<uint8_t[]>(size);
    std::copy(buf_.get(), buf_.get() + keep, other.get());
    held_.fetch_add(static_cast<int64_t>(size) - static_cast<int64_t>(size_), std::memory_order_relaxed);
    buf_ = std::move(other);
    size_ = size;
  }

  inline static std::atomic<int64_t> held_{0};
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace norvane
