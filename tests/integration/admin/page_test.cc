// The status page in a real browser: headless Chromium loads it from the admin listener while
// traffic is being recorded, the page's script fetches the state and draws it, and nothing is
// written to the browser console (no script error, no failed request). A screenshot of the
// loaded page is kept in the build directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "admin/server.h"
#include "metrics/metrics.h"
#include "shards/runtime.h"
#include "test_env.h"

namespace share::admin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs Chromium headless on `url`; stdout and stderr go to files under `dir`. The virtual time
// budget lets the page's first fetch and drawing finish before the DOM is taken.
int RunChromium(const std::string& dir, const std::string& what, const std::string& url) {
  std::string cmd = "timeout 180 chromium --headless --no-sandbox --disable-gpu --disable-extensions "
                    "--no-first-run --user-data-dir=" + dir + "/profile --enable-logging=stderr --v=0 "
                    "--virtual-time-budget=5000 --window-size=1280,900 " + what + " '" + url + "' >" + dir +
                    "/out.html 2>" + dir + "/err.log";
  return std::system(cmd.c_str());
}

class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(registry_.Init("norvane", "share", "test", "127.0.0.1"));
    // Traffic on both doors while the page is looked at, fed where the front doors feed it.
    load_ = std::thread([this] {
      std::mt19937 rng(7);
      std::lognormal_distribution<double> latency(-5.5, 0.8);  // a few ms, a tail to ~50 ms
      while (!stop_) {
        for (const char* m : {"ShareData", "Report", "GetLimit"}) {
          bool failed = rng() % 40 == 0;
          registry_.ObserveRPCDuration(m, failed ? "failed" : "ok", latency(rng));
        }
        registry_.ObserveHttpDuration(rng() % 30 == 0 ? "401" : "200", "POST", "/share/v2/share", latency(rng));
        std::this_thread::sleep_for(2ms);
      }
    });
    char tmpl[] = "/tmp/share-admin.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    stop_ = true;
    if (load_.joinable()) load_.join();
    if (listener_) listener_->Shutdown(Deadline::After(2s));
    std::system(("rm -rf " + dir_).c_str());
  }

  Sources Src() {
    Sources s;
    s.rpc_conns_in = [] { return size_t{4}; };
    s.rpc_conns_out = [] { return size_t{2}; };
    s.prop_connected = [] { return true; };
    s.config_last_success = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    s.release_key = [] { return std::string("20261216143000-6a1f"); };
    s.config_document = [] {
      return std::string("name: share\nmysql:\n  addr: 127.0.0.1:13306\n  password: hunter2\n");
    };
    s.recent = &registry_.RecentTraffic();
    s.version = "0.0.1";
    s.build_time = "2026-12-16 14:00:00";
    return s;
  }

  metrics::Registry registry_;
  shards::Runtime rt_{1, 1};  // before the listener, which must not outlive it
  std::thread load_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<Listener> listener_;
  std::string dir_;
};

TEST_F(StatusPage, LoadsInChromiumWithoutConsoleErrors) {
  auto started = Start(rt_, "127.0.0.1:" + std::to_string(share::testing::FreePort()), false, Src());
  ASSERT_TRUE(started) << started.error().Text();
  listener_ = std::move(*started);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener_->Port()) + "/";
  // Let a few seconds of traffic accumulate so the charts have something to draw.
  std::this_thread::sleep_for(3s);

  ASSERT_EQ(RunChromium(dir_, "--dump-dom", url), 0) << ReadFile(dir_ + "/err.log");
  std::string dom = ReadFile(dir_ + "/out.html");
  std::string log = ReadFile(dir_ + "/err.log");
  EXPECT_NE(dom.find("data-loaded=\"1\""), std::string::npos) << "the page never drew the state:\n" << dom;
  for (const char* shown : {"ShareData", "Report", "GetLimit", "POST /share/v2/share", "connected",
                            "20261216143000-6a1f", "127.0.0.1:13306", "0.0.1"}) {
    EXPECT_NE(dom.find(shown), std::string::npos) << shown << " is not on the page";
  }
  EXPECT_EQ(dom.find("hunter2"), std::string::npos) << "a password reached the page";
  EXPECT_EQ(dom.find("id=\"facts\">cannot read the status"), std::string::npos);
  // Chromium writes every console message, script error and failed load as a CONSOLE line.
  EXPECT_EQ(log.find(":CONSOLE"), std::string::npos) << log;

  const std::string shot = std::string(SHARE_ADMIN_SCREENSHOT);
  std::remove(shot.c_str());
  ASSERT_EQ(RunChromium(dir_, "--screenshot=" + shot, url), 0) << ReadFile(dir_ + "/err.log");
  std::ifstream png(shot, std::ios::binary);
  char magic[4] = {};
  png.read(magic, 4);
  EXPECT_EQ(std::string(magic + 1, 3), "PNG") << "no screenshot at " << shot;
  std::printf("screenshot: %s\n", shot.c_str());
}

TEST_F(StatusPage, RefusesAPublicAddressByDefault) {
  auto refused = Start(rt_, "0.0.0.0:" + std::to_string(share::testing::FreePort()), false, Src());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("SHARE_ADMIN_ALLOW_PUBLIC=1"), std::string::npos);
}

}  // namespace
}  // namespace share::admin
