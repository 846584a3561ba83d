#pragma once
// The middleware every HTTP request passes, in the order the server installs them:
// address filter (release mode), recovery, CORS, signature, metrics.
#include <functional>
#include <string>
#include <string_view>

#include "base/errs.h"
#include "http/server.h"

namespace share::http {

// The request headers of the HTTP API.
inline constexpr std::string_view kHeaderMchID = "X-MCH-ID";
inline constexpr std::string_view kHeaderOpenID = "X-OPENID";
inline constexpr std::string_view kHeaderReqID = "X-REQ-ID";
inline constexpr std::string_view kHeaderSign = "X-SIGN";

// The envelope {"status":..,"msg":..[,"data":..]}; `data_json` is written as it stands and
// left out when empty.
std::string Envelope(int32_t status, std::string_view msg, std::string_view data_json = {});

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string GetMD5ToLow(std::string_view source);

// "/metric" only from 10.0.0.0/8: the scrapers live inside the network, the rest is 404.
Middleware AddressFilter();
// A failure escaping what follows is logged on standard error and answered 500.
Middleware Recovery();
// Open CORS unless a proxy in front says it handles it ("X-Cors"/"X-Cros").
Middleware Cors();
// The merchant's secret by merchant id: the secret, errs::MerchantNotFound when there is no
// such merchant, or another error.
using SecretLookup = std::function<errs::Result<std::string>(const std::string& mch_id)>;
// MD5(mch id + open id + request id + secret) in "X-SIGN", on every path but "/metric".
Middleware Signature(SecretLookup lookup);
// Counts and times "/share/v2" requests, warns on slow ones, and turns a failure escaping
// the handler into the logged "panic " line. A request is counted under its path only when
// `routes` has a route for that path, and under its method only when it is a standard HTTP
// method; otherwise under kUnknownRoute: labels taken as the client sent them would let random
// paths (no signature is needed to be answered 401) grow the registry without bound. `routes`
// is read per request, so routes added after this middleware count too.
Middleware Metrics(const Router& routes);

// The label of paths without a route, and of methods that are not standard HTTP methods.
inline constexpr std::string_view kUnknownRoute = "unknown";

}  // namespace share::http
