#pragma once
// The bytes read from a connection and not yet decoded. Both ends of a connection read the same
// way: decode whole frames from what is buffered, and when a frame needs more bytes make room
// for it (growing only to a size the frame checks let through) and read into the free tail.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvane {

class ReadBuffer {
 public:
  static constexpr size_t kChunk = 64 * 1024;

  ReadBuffer() : buf_(kChunk) {}

  // What is buffered and not yet consumed.
  std::span<const uint8_t> Data() const { return {buf_.data() + begin_, end_ - begin_}; }
  size_t Size() const { return end_ - begin_; }

  // A decoded frame of n bytes leaves the buffer.
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // The free tail to read into, after making room for `need` buffered bytes in all: the
  // pending bytes move to the front, the buffer grows when the frame is larger than it, and a
  // grown buffer shrinks back once it is empty.
  std::span<uint8_t> Space(size_t need) {
    if (need > buf_.size() - begin_) {
      if (need > buf_.size()) {
        std::vector<uint8_t> bigger(need);
        std::copy(buf_.begin() + begin_, buf_.begin() + end_, bigger.begin());
        buf_.swap(bigger);
      } else {
        std::copy(buf_.begin() + begin_, buf_.begin() + end_, buf_.begin());
      }
      end_ -= begin_;
      begin_ = 0;
    } else if (begin_ == end_ && buf_.size() > kChunk) {
      std::vector<uint8_t>(kChunk).swap(buf_);
      begin_ = end_ = 0;
    }
    return {buf_.data() + end_, buf_.size() - end_};
  }

  // n bytes were read into the space.
  void Commit(size_t n) { end_ += n; }

 private:
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace norvane
