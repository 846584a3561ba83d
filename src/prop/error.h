#pragma once
// The prop library's error value. Null means success. The library stands alone (the prop
// server is an outside peer that tools also speak to), so it carries its own small error
// type instead of the service's: a text, and the cause it wraps, still reachable so that
// the receive loop can tell a read time-out or end of stream from a broken packet.
#include <memory>
#include <string>
#include <string_view>

namespace prop {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text);
  // "context: cause"; the cause stays reachable through Cause() and Is().
  static Error Wrap(std::string_view context, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& Text() const;
  Error Cause() const;
  // True when this error is `other` or wraps it, at any depth.
  bool Is(const Error& other) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// Sentinels, compared by identity.
const Error& ErrEOF();          // "EOF": the peer closed the stream between packets
const Error& ErrUnexpectedEOF();  // "unexpected EOF": the peer closed inside a packet
const Error& ErrReadTimeout();  // "i/o timeout": nothing arrived before the read deadline
const Error& ErrTimeout();      // "request timeout": no reply within the request time-out
const Error& ErrClientClosed();  // "client has closed"

}  // namespace prop
