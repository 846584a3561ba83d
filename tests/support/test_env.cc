#include "test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "eventually.h"

namespace share::testing {

std::string RequireEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(std::string("environment variable ") + name +
                             " is not set: run the tests through scripts/test");
  }
  return v;
}

HostPort ParseHostPort(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("not host:port: " + text);
  return HostPort{text.substr(0, colon), static_cast<uint16_t>(std::stoi(text.substr(colon + 1)))};
}

HostPort MysqlAddr() { return ParseHostPort(RequireEnv("SHARE_TEST_MYSQL_ADDR")); }
std::string MysqlUser() { return RequireEnv("SHARE_TEST_MYSQL_USER"); }
std::string MysqlPassword() { return RequireEnv("SHARE_TEST_MYSQL_PASSWORD"); }
std::string MysqlDatabase() { return RequireEnv("SHARE_TEST_MYSQL_DB"); }
HostPort RedisAddr() { return ParseHostPort(RequireEnv("SHARE_TEST_REDIS_ADDR")); }
std::string BinDir() { return RequireEnv("SHARE_TEST_BIN_DIR"); }
std::string SourceDir() { return RequireEnv("SHARE_SOURCE_DIR"); }

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool WaitForPort(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  return Eventually(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (fd >= 0) ::close(fd);
        return ok;
      },
      timeout, std::chrono::milliseconds(20));
}

}  // namespace share::testing
