#pragma once
// The client's own error value. orvetta is a library of its own and carries no dependency on
// the service's error table: an Error is a message, empty meaning "no error".
#include <expected>
#include <string>
#include <utility>

namespace orvetta {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const noexcept { return !message_.empty(); }
  bool Ok() const noexcept { return message_.empty(); }
  const std::string& Message() const noexcept { return message_; }

  // "context: message", the way the service wraps its own errors.
  Error Wrap(std::string_view context) const {
    if (Ok()) return {};
    return Error(std::string(context) + ": " + message_);
  }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace orvetta
