#pragma once
// The operators' status page: per method of both front doors the calls per second, errors and
// p50/p99 of the last minutes, the norvane connections in and out, the prop-server connection,
// the configuration's release key and its document with secrets masked, and the build version.
// One HTML page with a little JavaScript that polls "/status.json" and draws small charts; no
// build step, nothing fetched from elsewhere.
//
// It carries no signature check, so it is off unless SHARE_ADMIN_LISTEN is set, and it refuses
// an address other than loopback unless SHARE_ADMIN_ALLOW_PUBLIC=1 says that is meant.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/errs.h"
#include "metrics/recent.h"

namespace share::admin {

// Where the page reads the process's state; every function may be left empty.
struct Sources {
  std::function<size_t()> rpc_conns_in;   // clients connected to our RPC server
  std::function<size_t()> rpc_conns_out;  // servers our RPC clients hold connections to
  std::function<bool()> prop_connected;
  std::function<int64_t()> config_last_success;  // Unix seconds, 0: never
  std::function<std::string()> release_key;
  std::function<std::string()> config_document;  // raw; masked before it is shown
  const metrics::Recent* recent = nullptr;
  std::string version;
  std::string build_time;
};

// Host and port of SHARE_ADMIN_LISTEN, checked: "HOST:PORT" (IPv6 in brackets), a port from 1 to
// 65535, and a loopback host (127.0.0.0/8, ::1, localhost) unless `allow_public`.
struct ListenAddr {
  std::string host;
  uint16_t port = 0;
};
errs::Result<ListenAddr> ParseListen(std::string_view text, bool allow_public);

// The configuration document with the value of every key that names a password, secret, token
// or credential replaced by "******", and user:password@ in URLs masked alike. A document that
// is not YAML is not shown at all (it could be anything).
std::string Redact(std::string_view yaml);

// The state as JSON for the page: the last `seconds` seconds, one point per second.
std::string StatusJSON(const Sources& src, int64_t now, int seconds);

// The page itself.
std::string_view PageHTML();

}  // namespace share::admin
