#pragma once
// The framework's error value. Null means success; sentinel values compare by identity
// so callers can test `err == norvane::ErrConnIsClosed()` the way peers expect.
#include <memory>
#include <string>
#include <string_view>

namespace norvane {

enum class ErrorKind : unsigned char {
  kPlain,
  kSystemLevel,  // the framework could not dispatch a call (status 1)
  kUserLevel,    // the called method failed (status 2), as seen by a client
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kPlain, bool temporary = false);

  static Error SystemLevel(std::string text) { return Error(std::move(text), ErrorKind::kSystemLevel); }
  static Error UserLevel(std::string text) { return Error(std::move(text), ErrorKind::kUserLevel); }
  // "context: cause", keeping the cause reachable through Cause().
  static Error Wrap(std::string_view context, const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }
  const std::string& Text() const;
  ErrorKind Kind() const;
  bool IsSystemLevel() const { return Kind() == ErrorKind::kSystemLevel; }
  bool IsUserLevel() const { return Kind() == ErrorKind::kUserLevel; }
  bool Temporary() const;
  Error Cause() const;
  // True when this error is `other` or wraps it.
  bool Is(const Error& other) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// Sentinels.
const Error& ErrConnIsClosed();          // "connection is closed"
const Error& ErrClientRequestTimeout();  // "client request timeout"
const Error& ErrServiceListEmpty();      // "service list is empty"
const Error& ErrCreateFilterClient();    // "failed to create filter client"
const Error& ErrServeAddrInvalid();      // "serve addr invalid"
const Error& ErrProtocolTypeInvalid();   // "protocol type invalid"
const Error& ErrMessageLengthInvalid();  // "message length invalid"
const Error& ErrEOF();                   // "EOF": the peer closed between frames
const Error& ErrUnexpectedEOF();         // "unexpected EOF": the peer closed inside a frame
const Error& ErrValueException();        // "value exception"
const Error& ErrNewFuncUndefined();      // "new func undefined"

}  // namespace norvane
