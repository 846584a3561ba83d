#pragma once
// The prop server for development and tests: OpData against in-memory balances per user
// and prop, heartbeats echoed. Switches make it answer a chosen failure code, stay silent
// (so callers time out), or answer late.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "prop/error.h"

namespace propsrv {

struct Options {
  int fail_code = 0;       // when not 0, every OpData is answered with this code and changes nothing
  bool silent = false;     // read everything, answer nothing (heartbeats included)
  int reply_delay_ms = 0;  // answer OpData this late
  bool log_ops = false;    // one line per operation on standard output
};

class Server {
 public:
  // Listens on "host:port" (port 0 picks a free one).
  static std::pair<std::unique_ptr<Server>, prop::Error> Listen(const std::string& hostport, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t Port() const { return port_; }
  // Closes the listener and every connection; Listen again to come back.
  void Stop();

  void SetFailCode(int code) { fail_code_ = code; }
  void SetSilent(bool silent) { silent_ = silent; }
  void SetReplyDelay(int ms) { reply_delay_ms_ = ms; }

  int64_t Balance(uint32_t user, int32_t prop) const;
  uint64_t Operations() const { return ops_; }      // OpData requests received
  uint64_t Heartbeats() const { return heartbeats_; }  // heartbeats received
  uint64_t Connections() const { return accepted_; }

 private:
  struct Conn;
  Server() = default;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};

  std::atomic<int> fail_code_{0};
  std::atomic<bool> silent_{false};
  std::atomic<int> reply_delay_ms_{0};
  bool log_ops_ = false;
  std::atomic<uint64_t> ops_{0}, heartbeats_{0}, accepted_{0};

  mutable std::mutex mu_;
  std::map<std::pair<uint32_t, int32_t>, int64_t> balances_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace propsrv
