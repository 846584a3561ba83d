/*
 * Builds the layers that wrap a request's handler. Each factory returns a coroutine that either
 * awaits `next` to go further in, or sets an answer and returns, which ends the request at that
 * layer. What the layers learn travels in the Context: the signature check leaves the merchant's
 * record there for the operations, and the metrics layer reads the status back once `next` has
 * returned. Failures travel as exceptions, and both the metrics and the recovery layer turn one
 * that reaches them into the system error's answer, so neither passes it on.
 */
#include "http/middleware.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <typeinfo>

#include <boost/asio/ip/address.hpp>
#include <boost/stacktrace.hpp>

#include "base/log.h"
#include "metrics/metrics.h"
#include "shards/runtime.h"

namespace share::http {

std::string GetMD5ToLow(std::string_view source) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Fetched once: handing EVP_Digest the built-in MD5 makes it look the implementation up
  // again, under a lock, for every request.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_Digest(source.data(), source.size(), digest, &len, md5 ? md5 : EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  // Two characters for each digest byte: MD5 gives 16 bytes, so the text has 32.
  std::string out(len * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xaf becomes "af".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

namespace {

// An exception_ptr cannot be inspected directly, so it is thrown again here and sorted by type.
// Something thrown that is not a std::exception has no text to offer and gets a fixed one.
std::string ExceptionText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool InTenSlash8(std::string_view remote) {
  std::string ip(remote.substr(0, remote.find(':')));
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address_v4(ip, ec);
  return !ec && (addr.to_uint() & 0xff000000u) == 0x0a000000u;
}

// A constant-time comparison, so that the time taken says nothing of how much of a forged
// signature was right.
bool SameText(std::string_view a, std::string_view b) {
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

Middleware AddressFilter() {
  return [](Context& c, const Handler& next) -> asio::awaitable<void> {
    if (c.Path() == "/metric" && !InTenSlash8(c.RemoteAddr())) {
      c.Status(404);
      co_return;
    }
    co_await next(c);
  };
}

Middleware Recovery() {
  return [](Context& c, const Handler& next) -> asio::awaitable<void> {
    try {
      co_await next(c);
    } catch (...) {
      std::string what = ExceptionText(std::current_exception());
      // Method and path are copied into strings because "%s" needs a terminating null, which a
      // string_view does not promise.
      std::fprintf(stderr, "[Recovery] panic recovered: %s %s: %s\n", std::string(c.Method()).c_str(),
                   std::string(c.Path()).c_str(), what.c_str());
      AnswerSystemError(c);
    }
  };
}

Middleware Cors() {
  return [](Context& c, const Handler& next) -> asio::awaitable<void> {
    // Either header, with any non-empty value, leaves the whole matter to the proxy: no CORS
    // headers are set, and an OPTIONS request goes on to `next` like any other.
    if (!c.Header("X-Cros").empty() || !c.Header("X-Cors").empty()) {
      co_await next(c);
      co_return;
    }
    auto& res = c.Res();
    // Set before `next` runs, so that they are already on the response when an inner layer
    // answers, for instance with a 401.
    res.set("Access-Control-Allow-Origin", "*");
    res.set("Access-Control-Allow-Headers", "Origin,Content-Length,Content-Type,X-SIGN,X-MCH-ID,X-OPENID,X-REQ-ID");
    res.set("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
    // A browser's preflight request carries no signature, so it has to be answered here; passed
    // on, the signature check would turn it down with a 401.
    if (c.Method() == "OPTIONS") {
      c.Status(204);
      co_return;
    }
    co_await next(c);
  };
}

Middleware Signature(MerchantLookup lookup) {
  return [lookup = std::move(lookup)](Context& c, const Handler& next) -> asio::awaitable<void> {
    // Passed on with no lookup, so no merchant is set in the context on this path.
    if (c.Path() == "/metric") {
      co_await next(c);
      co_return;
    }
    std::string_view sign = c.Header(kHeaderSign);
    if (sign.empty()) {
      c.JSON(401, Envelope(errs::ErrCode(errs::ErrAuthorized), "未签名"));
      co_return;
    }
    std::string mch(c.Header(kHeaderMchID));
    auto lookingUp = lookup(c.Deadline(), mch);
    auto found = co_await std::move(lookingUp);
    // Any failed lookup ends here, whether the merchant does not exist or the merchant service
    // could not say; the client sees the same text for both.
    if (!found) {
      c.JSON(401, Envelope(errs::ErrCode(errs::System), errs::MerchantNotFound.Text()));
      co_return;
    }
    // The order is part of the protocol: merchant id, open id, request id, secret, joined with
    // nothing in between. A header that was not sent adds nothing to the text.
    std::string source = mch;
    source += c.Header(kHeaderOpenID);
    source += c.Header(kHeaderReqID);
    source += found->secret();
    // The comparison is of exact text and the digest is in lower case, so a signature sent in
    // upper-case hexadecimal is refused.
    if (!SameText(sign, GetMD5ToLow(source))) {
      log::Error("签名错误", "X-MCH-ID", mch, "X-OPENID", c.Header(kHeaderOpenID), "X-REQ-ID",
                 c.Header(kHeaderReqID), "客户端签名:", sign);
      c.JSON(401, Envelope(errs::ErrCode(errs::ErrAuthorized), "签名错误"));
      co_return;
    }
    // The record is moved out of `found`, so this must stay after the secret has been read from
    // it. It is shared as const, and the share handlers hand it on to the operation in their
    // request context.
    c.SetMerchant(std::make_shared<const pb::MchInfo>(std::move(*found)));
    co_await next(c);
  };
}

Middleware Metrics(const Router& routes) {
  return [&routes](Context& c, const Handler& next) -> asio::awaitable<void> {
    // Taken before `next`, so the measured time includes the waits in which the coroutine is
    // suspended, not just the work on the shard.
    const auto start = std::chrono::steady_clock::now();
    bool failed = false;
    try {
      co_await next(c);
    } catch (...) {
      // The stack is the one that caught the failure: the handler's own frames are gone by
      // now, the exception's text says what went wrong.
      log::Error("panic ", "mch_id", c.Header(kHeaderMchID), "req_id", c.Header(kHeaderReqID), "error",
                 ExceptionText(std::current_exception()), "stack",
                 boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
      failed = true;
    }
    if (failed) {
      // Answered, not counted: the request ends here as it always has, but with the system
      // error instead of an empty 200 the client would take for a success.
      AnswerSystemError(c);
      co_return;
    }
    std::string_view path = c.Path();
    // Other paths, such as "/metric", get only the failure handling above: they are neither
    // counted nor timed.
    if (!path.starts_with("/share/v2")) co_return;
    const std::string code = std::to_string(c.StatusCode());
    std::string_view route = routes.Pattern(path);
    // A path such as "/share/v2/nope" passes the prefix test above but has no route, so its
    // pattern is empty and it is counted as "unknown".
    const std::string handler(route.empty() ? kUnknownRoute : route);
    const std::string method(c.Req().method() == bhttp::verb::unknown ? kUnknownRoute : c.Method());
    metrics::IncHTTPTotal(code, method, handler);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed > std::chrono::seconds(3)) {
      log::Warn("request slow", "url", std::string(path), "req_id", c.Header(kHeaderReqID), "span(ms) ",
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    }
    metrics::ObserveHttpDuration(code, method, handler, std::chrono::duration<double>(elapsed).count());
  };
}

}  // namespace share::http
