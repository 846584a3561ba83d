#pragma once
// The outside services of the outbound tests, as real programs on loopback: nacos-lite, and the
// norvane stand-ins registered in it. Plus a reader of the stand-ins' JSON-lines journals and a
// log file the service's logger writes to.
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "../norvane/helpers.h"
#include "base/log.h"
#include "eventually.h"
#include "norvane/registry/nacos.h"

namespace share::outbound_testing {

using namespace std::chrono_literals;
using norvane::testing::Process;

inline std::string Tool(const std::string& name) {
  return share::testing::BinDir() + "/tools/" + name + "/" + name;
}

inline std::string TempPath(const std::string& stem) {
  static int n = 0;
  return ::testing::TempDir() + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

using share::testing::Eventually;

class NacosLite {
 public:
  NacosLite()
      : port(share::testing::FreePort()),
        proc(Tool("nacos-lite"), {"--listen", "127.0.0.1:" + std::to_string(port)}) {
    EXPECT_TRUE(share::testing::WaitForPort("127.0.0.1", port, 10s)) << proc.Output();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::shared_ptr<norvane::NacosRegistry> Registry(const std::string& ns) const {
    auto [r, err] = norvane::NewRegistryWithDefaultConfig(ns, "127.0.0.1", port, 100);
    EXPECT_FALSE(err) << err.Text();
    return r;
  }
  uint16_t port;
  Process proc;
};

// A stand-in (mchsrv, pallax, relation) registered in `nacos` under namespace `ns`.
class StandIn {
 public:
  StandIn(const std::string& tool, const NacosLite& nacos, const std::string& ns, const std::string& data,
          std::vector<std::string> extra = {})
      : port(share::testing::FreePort()), data_(data) {
    std::vector<std::string> args = {"--data", data, "--listen", "127.0.0.1:" + std::to_string(port),
                                     "--nacos", nacos.Addr(), "--namespace", ns};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(Tool(tool), args);
    EXPECT_TRUE(share::testing::WaitForPort("127.0.0.1", port, 10s)) << proc->Output();
  }
  // The journal's calls so far (pallax, relation).
  std::vector<boost::json::object> Calls() const {
    std::vector<boost::json::object> out;
    std::ifstream in(data_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }
  int Stop() { return proc->Stop(); }
  uint16_t port;
  std::unique_ptr<Process> proc;

 private:
  std::string data_;
};

// The service's logger writing to a file of the test's own, read back line by line.
class LogFile {
 public:
  // The name repeats when a process id comes round again, and the log appends: a file left by
  // an earlier run would add its lines to this one's.
  LogFile() : path_(TempPath("log") + ".log") {
    std::filesystem::remove(path_);
    log::Reset();
    EXPECT_FALSE(log::Init(path_, "debug"));
  }
  ~LogFile() {
    log::Reset();
    std::filesystem::remove(path_);
  }
  std::vector<boost::json::object> Lines(const std::string& msg) const {
    log::Flush();
    std::vector<boost::json::object> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      auto v = boost::json::parse(line).as_object();
      if (v["msg"].as_string() == msg) out.push_back(v);
    }
    return out;
  }

 private:
  std::string path_;
};

}  // namespace share::outbound_testing
