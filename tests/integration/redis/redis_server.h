#pragma once
// Control over the test Redis server started by scripts/test: pause it (SIGSTOP) to make it hang,
// resume it, or kill it and start it again on the same port.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include "eventually.h"
#include "test_env.h"

namespace share::testing {

inline pid_t RedisPid() {
  std::ifstream in(RequireEnv("SHARE_TEST_REDIS_DIR") + "/server.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) throw std::runtime_error("no redis server.pid");
  return static_cast<pid_t>(pid);
}

// Pauses the server for the lifetime of the object; resumes it on every way out.
class RedisPause {
 public:
  RedisPause() : pid_(RedisPid()) {
    if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("SIGSTOP redis failed");
  }
  ~RedisPause() { Resume(); }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

// Kills the server and waits until it is gone.
inline void KillRedis() {
  pid_t pid = RedisPid();
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGKILL);
  Eventually([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(2), std::chrono::milliseconds(10));
}

// Starts the server again on its port, daemonized, with its pid written where the harness looks.
inline void RestartRedis() {
  auto addr = RedisAddr();
  std::string dir = RequireEnv("SHARE_TEST_REDIS_DIR");
  std::string cmd = "redis-server --port " + std::to_string(addr.port) + " --bind 127.0.0.1 --save '' --dir '" + dir +
                    "' --daemonize yes --pidfile '" + dir + "/server.pid' --logfile '" + dir + "/redis.log'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("restart redis failed");
  if (!WaitForPort(addr.host, addr.port, std::chrono::seconds(10))) throw std::runtime_error("redis did not come back");
  // The pid file is written right after the port opens.
  Eventually(
      [&] {
        std::ifstream in(dir + "/server.pid");
        long pid = 0;
        return in >> pid && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
      },
      std::chrono::seconds(2), std::chrono::milliseconds(20));
}

}  // namespace share::testing
