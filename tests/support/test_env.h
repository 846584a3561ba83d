#pragma once
// Where the integration tests find their servers and programs. scripts/test exports the
// SHARE_TEST_* variables; a test that needs one that is missing fails loudly rather than
// skipping, so a broken harness can never look like a green run.
#include <chrono>
#include <cstdint>
#include <string>

namespace share::testing {

// The value of an environment variable, or a test failure (thrown) when it is unset.
std::string RequireEnv(const char* name);

struct HostPort {
  std::string host;
  uint16_t port = 0;
  std::string Text() const { return host + ":" + std::to_string(port); }
};

HostPort MysqlAddr();          // SHARE_TEST_MYSQL_ADDR
std::string MysqlUser();       // SHARE_TEST_MYSQL_USER
std::string MysqlPassword();   // SHARE_TEST_MYSQL_PASSWORD
std::string MysqlDatabase();   // SHARE_TEST_MYSQL_DB
HostPort RedisAddr();          // SHARE_TEST_REDIS_ADDR
std::string BinDir();          // SHARE_TEST_BIN_DIR: the build directory
std::string SourceDir();       // SHARE_SOURCE_DIR

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

// True once something accepts connections on host:port, false after `timeout`.
bool WaitForPort(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

HostPort ParseHostPort(const std::string& text);

}  // namespace share::testing
