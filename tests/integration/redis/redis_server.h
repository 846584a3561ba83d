#pragma once
// Control over the test Redis server started by scripts/test: pause it (SIGSTOP) to make it hang,
// resume it, or kill it and start it again on the same port. And PrivateRedis, a server of a
// test's own for the same faults without disturbing the tests that share the harness's server.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// A redis-server child of the test process on a free port, with a throw-away directory and no
// persistence; optionally with a password. Killed (and its directory removed) on destruction.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::string password = "") : password_(std::move(password)) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "share-redis.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // The port was free a moment ago; another test may take it first, so try a few.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreePort();
      Start();
    }
    if (pid_ <= 0) throw std::runtime_error("private redis-server did not start (see " + dir_ + "/redis.log)");
  }
  ~PrivateRedis() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns once the server has stopped: kill() only sends the signal, and a server still running
  // for a moment after it would answer what a test sends next.
  void Pause() {
    ::kill(pid_, SIGSTOP);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (State() != 'T') {
      if (std::chrono::steady_clock::now() >= until) throw std::runtime_error("redis-server did not stop");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Resume() { ::kill(pid_, SIGCONT); }
  // Gone at once (SIGKILL, which ends a stopped server too, without letting it run first): its
  // connections are reset, its port refuses.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Again on the same port, empty.
  void Restart() {
    Kill();
    Start();
    if (pid_ <= 0) throw std::runtime_error("private redis-server did not restart on port " + std::to_string(port_));
  }

 private:
  void Start() {
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no", "--dir", dir_, "--daemonize", "no",
                                     "--logfile", dir_ + "/redis.log"};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot run redis-server");
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (WaitForPort("127.0.0.1", port_, std::chrono::milliseconds(50))) {
        pid_ = pid;
        return;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // exited: the port was taken
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  // The process state letter in /proc (T: stopped).
  char State() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?';
  }

  std::string password_;
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace share::testing
