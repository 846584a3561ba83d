// The exposition as Prometheus's own linter reads it: promtool check metrics must accept the
// text with every family populated, label values that need escaping included.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "metrics/metrics.h"

namespace share::metrics {
namespace {

// Runs `cmd`, returns (exit status, output).
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, "popen failed"};
  char buf[512];
  while (fgets(buf, sizeof buf, f)) out += buf;
  int st = pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Promtool, AcceptsTheExposition) {
  auto [st, version] = Shell("promtool --version");
  ASSERT_EQ(st, 0) << "promtool is needed (Debian's prometheus package): " << version;

  Registry r;
  ASSERT_FALSE(r.Init("norvane", "share-server", "release", "192.168.1.20"));
  TaskGuard task;
  for (const char* status : {"ok", "failed"}) {
    r.IncRPCTotal("ShareData", status);
    r.ObserveRPCDuration("ShareData", status, 0.0021);
  }
  r.IncRPCTotal("", "ok");  // heartbeats have no method
  r.ObserveRPCDuration("", "ok", 0.00001);
  r.IncHTTPTotal("200", "POST", "/share/v2/share");
  r.ObserveHttpDuration("200", "POST", "/share/v2/share", 7.5);
  r.IncHTTPTotal("400", "GET", "/share/v2/\"odd\\path\n");
  r.ObserveHttpDuration("400", "GET", "/share/v2/\"odd\\path\n", 0.3);

  const std::string path = ::testing::TempDir() + "metrics_" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream out(path);
    out << r.Exposition();
  }
  auto [code, output] = Shell("promtool check metrics < " + path);
  EXPECT_EQ(code, 0) << output << "\n" << r.Exposition();
  std::remove(path.c_str());
}

}  // namespace
}  // namespace share::metrics
