#pragma once
// Error values of the service. An Error is a cheap handle (null means "no error"); the table's
// values are created once and compared by identity, so a wrapped error is never mistaken for
// the value it wraps: callers that want the code pass the root cause.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace share::errs {

class Error {
 public:
  Error() = default;

  // A new error value with its own identity.
  static Error New(std::string message);
  // A table value: message plus the numeric code clients see.
  static Error Coded(int32_t code, std::string message);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool Ok() const noexcept { return rep_ == nullptr; }

  // Full text: "context: cause text" for wrapped errors; "ok" for no error.
  std::string Text() const;
  // The message of this value alone, without its cause.
  std::string_view Message() const noexcept;
  // The wrapped error, or no error.
  Error Cause() const noexcept;

  // Identity comparison: two errors are equal only when they are the same value.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  friend Error Wrap(Error cause, std::string context);
  friend int32_t ErrCode(const Error& err) noexcept;
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;
using Unexpected = std::unexpected<Error>;

// "context: cause"; wrapping no error gives no error.
Error Wrap(Error cause, std::string context);
// Unwraps until an error that wraps nothing.
Error Root(Error err) noexcept;
// 0 for no error, the table's code for a table value (by identity, no unwrapping), else 100000.
int32_t ErrCode(const Error& err) noexcept;
// The error's text, "ok" for no error.
inline std::string Text(const Error& err) { return err.Text(); }

// Formats a new error with fmt-style arguments is left to callers (fmt::format) so that this
// header stays light.

// The error table.
extern const Error Success;
extern const Error ErrAuthorized;
extern const Error ErrUserNotMch;
extern const Error Unknown;
extern const Error System;
extern const Error Server;
extern const Error Media;
extern const Error ParamInvalid;
extern const Error Busy;
extern const Error TimeOut;
extern const Error MissParam;
extern const Error BadMsg;
extern const Error RemoteSvr;
extern const Error RPC;
extern const Error FileExists;
extern const Error ShareLimit;
extern const Error UnknownFuncTag;
extern const Error PlatformDisabled;
extern const Error NoAction;
extern const Error NoShareContent;
extern const Error NoWxAPPID;
extern const Error NoDomain;
extern const Error ChannelDisabled;
extern const Error ShareTimeout;
extern const Error NoAD;
extern const Error ShareReject;
extern const Error ShareFailed;
extern const Error NoResolveImg;
extern const Error CloseAD;
extern const Error MerchantNotFound;
extern const Error NoPermission;
extern const Error FuncLimit;
extern const Error AlreadyDeliver;
extern const Error NoAward;
extern const Error OpDataFail;

}  // namespace share::errs
