#pragma once
// The middleware every HTTP request passes, in the order the server installs them:
// address filter (release mode), recovery, CORS, signature, metrics. Each is a coroutine on the
// request's shard.
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "http/server.h"
#include "proto/mch.pb.h"

namespace share::http {

// The request headers of the HTTP API.
inline constexpr std::string_view kHeaderMchID = "X-MCH-ID";
inline constexpr std::string_view kHeaderOpenID = "X-OPENID";
inline constexpr std::string_view kHeaderReqID = "X-REQ-ID";
inline constexpr std::string_view kHeaderSign = "X-SIGN";

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string GetMD5ToLow(std::string_view source);

// "/metric" only from 10.0.0.0/8: the scrapers live inside the network, the rest is 404.
Middleware AddressFilter();
// A failure escaping what follows is logged on standard error and answered with the system
// error (HTTP 500).
Middleware Recovery();
// Open CORS unless a proxy in front says it handles it ("X-Cors"/"X-Cros").
Middleware Cors();
// The merchant's record by merchant id, within the deadline: the record, or an error (no such
// merchant, or the merchant service cannot say). Awaited on the request's shard.
using MerchantLookup =
    std::function<boost::asio::awaitable<errs::Result<pb::MchInfo>>(Deadline deadline, std::string mch_id)>;
// MD5(mch id + open id + request id + secret) in "X-SIGN", on every path but "/metric". The
// merchant record it fetched for the secret stays in the context (Context::Merchant).
Middleware Signature(MerchantLookup lookup);
// Counts and times "/share/v2" requests, warns on slow ones, and turns a failure escaping
// the handler into the logged "panic " line and the system error's answer. A request is counted under its path only when
// `routes` has a route for that path, and under its method only when it is a standard HTTP
// method; otherwise under kUnknownRoute: labels taken as the client sent them would let random
// paths (no signature is needed to be answered 401) grow the registry without bound. `routes`
// is read per request, so routes added after this middleware count too.
Middleware Metrics(const Router& routes);

// The label of paths without a route, and of methods that are not standard HTTP methods.
inline constexpr std::string_view kUnknownRoute = "unknown";

}  // namespace share::http
