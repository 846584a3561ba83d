#pragma once
// Control over the test MariaDB server started by scripts/test: pause it (SIGSTOP) so that it
// accepts connections in the kernel but answers nothing, the way a stuck server looks, and
// resume it. The integration tests take turns on the servers, so a pause only stalls this test.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "test_env.h"

namespace share::testing {

inline pid_t MysqlPid() {
  std::ifstream in(RequireEnv("SHARE_TEST_MYSQL_DIR") + "/server.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) throw std::runtime_error("no mariadb server.pid");
  return static_cast<pid_t>(pid);
}

// Pauses the server for the lifetime of the object; resumes it on every way out.
class MysqlPause {
 public:
  MysqlPause() : pid_(MysqlPid()) {
    if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("SIGSTOP mariadb failed");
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
