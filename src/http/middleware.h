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
// the handler into the logged "panic " line.
Middleware Metrics();

}  // namespace share::http
