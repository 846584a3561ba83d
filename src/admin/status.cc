#include "admin/status.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

namespace share::admin {

namespace {

constexpr const char* kMask = "******";

bool SecretKey(std::string key) {
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 9> kWords = {"password", "passwd", "pwd",        "secret", "token",
                                                             "credential", "private", "access_key", "sasl"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return key.find(w) != std::string::npos; });
}

// "scheme://user:password@host" -> "scheme://user:******@host".
std::string MaskURLPassword(const std::string& v) {
  static const std::regex kUserInfo(R"(([A-Za-z][A-Za-z0-9+.-]*://[^:/@\s]*):[^@/\s]*@)");
  return std::regex_replace(v, kUserInfo, std::string("$1:") + kMask + "@");
}

void RedactNode(YAML::Node node) {
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
      if (SecretKey(key) && !it->second.IsNull()) {
        it->second = kMask;
      } else {
        RedactNode(it->second);
      }
    }
  } else if (node.IsSequence()) {
    for (auto child : node) RedactNode(child);
  } else if (node.IsScalar()) {
    std::string masked = MaskURLPassword(node.Scalar());
    if (masked != node.Scalar()) node = masked;
  }
}

}  // namespace

errs::Result<ListenAddr> ParseListen(std::string_view text, bool allow_public) {
  auto bad = [&](const std::string& why) {
    return errs::Unexpected(errs::Error::New("SHARE_ADMIN_LISTEN=" + std::string(text) + ": " + why));
  };
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad("want HOST:PORT");
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long p = 0;
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (p = std::stoul(std::string(port))) == 0 || p > 65535) {
    return bad("the port must be a number from 1 to 65535");
  }
  bool loopback = host == "localhost";
  if (!loopback) {
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(host, ec);
    if (ec) return bad("the host must be an IP address or localhost");
    loopback = addr.is_loopback();
  }
  if (!loopback && !allow_public) {
    return bad("the status page has no access control and listens on loopback only; set SHARE_ADMIN_ALLOW_PUBLIC=1 to "
               "serve it on another address");
  }
  if (host == "localhost") host = "127.0.0.1";
  return ListenAddr{host, static_cast<uint16_t>(p)};
}

std::string Redact(std::string_view yaml) {
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    RedactNode(root);
    YAML::Emitter out;
    out << root;
    return out.c_str();
  } catch (const std::exception&) {
    return "(not shown: the document is not YAML)";
  }
}

std::string StatusJSON(const Sources& src, int64_t now, int seconds) {
  namespace json = boost::json;
  json::object o;
  o["now"] = now;
  o["version"] = src.version;
  o["build_time"] = src.build_time;
  o["rpc_conns_in"] = src.rpc_conns_in ? static_cast<int64_t>(src.rpc_conns_in()) : -1;
  o["rpc_conns_out"] = src.rpc_conns_out ? static_cast<int64_t>(src.rpc_conns_out()) : -1;
  if (src.prop_connected) {
    o["prop_connected"] = src.prop_connected();
  } else {
    o["prop_connected"] = nullptr;
  }
  o["config_last_success"] = src.config_last_success ? src.config_last_success() : 0;
  o["release_key"] = src.release_key ? src.release_key() : std::string();
  o["config"] = src.config_document ? Redact(src.config_document()) : std::string();

  json::array methods;
  if (src.recent != nullptr) {
    for (const auto& s : src.recent->Snapshot(now, seconds)) {
      json::array calls, errors, p50, p99;
      for (const auto& p : s.points) {
        calls.push_back(p.calls);
        errors.push_back(p.errors);
        p50.push_back(p.p50 * 1000);
        p99.push_back(p.p99 * 1000);
      }
      json::object m;
      m["door"] = s.door;
      m["method"] = s.method;
      m["calls"] = s.calls;
      m["errors"] = s.errors;
      m["rate"] = static_cast<double>(s.calls) / seconds;
      m["p50_ms"] = s.p50 * 1000;
      m["p99_ms"] = s.p99 * 1000;
      m["series"] = json::object{{"calls", std::move(calls)}, {"errors", std::move(errors)},
                                 {"p50_ms", std::move(p50)}, {"p99_ms", std::move(p99)}};
      methods.push_back(std::move(m));
    }
  }
  o["window_seconds"] = seconds;
  o["methods"] = std::move(methods);
  return json::serialize(o);
}

}  // namespace share::admin
