#pragma once
// Control over the test MariaDB server started by scripts/test: pause it (SIGSTOP) so that it
// accepts connections in the kernel but answers nothing, the way a stuck server looks, and
// resume it. The integration tests take turns on the servers, so a pause only stalls this test.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_env.h"

namespace share::testing {

inline pid_t MysqlPid() {
  std::ifstream in(RequireEnv("SHARE_TEST_MYSQL_DIR") + "/server.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) throw std::runtime_error("no mariadb server.pid");
  return static_cast<pid_t>(pid);
}

// Whether every thread of `pid` is stopped ('T' in its /proc stat line).
inline bool AllThreadsStopped(pid_t pid) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    if (line[close + 2] != 'T' && line[close + 2] != 't') return false;
  }
  return !ec;
}

// Pauses the server for the lifetime of the object; resumes it on every way out. Returns once
// every thread of the server has stopped: kill() only queues the stop, and on a loaded machine a
// thread already running could still answer the next statement.
class MysqlPause {
 public:
  MysqlPause() : pid_(MysqlPid()) {
    if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("SIGSTOP mariadb failed");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!AllThreadsStopped(pid_)) {
      if (std::chrono::steady_clock::now() > until) {
        Resume();
        throw std::runtime_error("mariadb did not stop within 10 s of SIGSTOP");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~MysqlPause() { Resume(); }
  MysqlPause(const MysqlPause&) = delete;
  MysqlPause& operator=(const MysqlPause&) = delete;
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }

 private:
  pid_t pid_;
};

}  // namespace share::testing
