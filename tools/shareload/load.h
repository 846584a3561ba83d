#pragma once
// shareload: the pieces shared by the scheduler (main.cc) and the two front doors (doors.cc).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "norvane/client.h"

namespace shareload {

enum class Op { Share, Report, Fission, Limit };
inline constexpr int kOps = 4;
enum class Door { Rpc, Http };
const char* OpName(Op op);

// What the caller knows after one request.
struct Outcome {
  bool ok = false;        // answered, and answered as a success
  bool answered = false;  // the server's answer arrived (a write either happened or was refused)
  std::string error;      // the error's class: code and text, or the transport failure
};

// One request as the scheduler asks for it. Player ids are numbers because a fission names its
// inviter by user id and the service loads the inviter under that id as open id.
struct Request {
  Op op;
  std::string mch;
  uint64_t player = 0;   // the player's user id; its open id is the same number as text
  uint64_t new_user = 0; // fission: the arriving user
  std::string req_id;
};

struct Settings {
  std::string service = "share";  // the RPC service name (the daemon's `name`)
  std::string func = "signin";
  std::string app_type = "minigame";
  std::string app_id = "2001";
  std::string channel_id = "1001";
  int platform = 1;
  long timeout_ms = 3000;
  std::map<std::string, std::string> secrets;  // merchant id -> signing secret (HTTP only)
};

// True for 127.0.0.0/8 and "localhost": the only hosts this tool sends traffic to.
bool IsLoopbackHost(const std::string& host);
// "host:port" split; port 0 when malformed.
std::pair<std::string, uint16_t> SplitHostPort(const std::string& addr);

// The norvane door: one client shared by every caller (calls are multiplexed per instance).
class RpcDoor {
 public:
  RpcDoor(const Settings& s, std::shared_ptr<norvane::Registry> registry);
  ~RpcDoor();
  Outcome Do(const Request& r);

 private:
  const Settings& s_;
  std::unique_ptr<norvane::Client> client_;
};

// The HTTP door: one keep-alive connection per caller, re-dialled after any failure.
class HttpConn {
 public:
  HttpConn(const Settings& s, std::string host, uint16_t port);
  ~HttpConn();
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;
  Outcome Do(const Request& r);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A registry that hands out only loopback instances of what Nacos lists, so that load never
// leaves the machine's loopback even when an instance announces another address.
std::shared_ptr<norvane::Registry> LoopbackOnly(std::shared_ptr<norvane::Registry> inner);

// Lower-case hex MD5 of the text: the request signature of the HTTP door.
std::string Md5Hex(const std::string& text);

}  // namespace shareload
