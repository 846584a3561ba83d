// The daemon as a process: configuration from apollo-lite, the real MariaDB and Redis of the
// test harness, signals from the test. What is checked is what an operator sees: log lines,
// exit statuses, ports.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using share::testing::FreePort;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A child process with its standard output and error in a file.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out, const fs::path& cwd,
        std::vector<std::string> env_extra = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(cwd.c_str()) != 0) _exit(127);
      for (auto& kv : env_extra) ::putenv(kv.data());
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The exit status once the process has ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    share::testing::Eventually(
        [&] {
          if (status_) return true;
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        },
        timeout, 20ms);
    return status_;
  }
  bool Running() {
    int st = 0;
    return ::waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Doc {
  std::string level = "info";
  std::string mysql_addr;
  std::string redis_addr;        // empty: the harness's Redis
  std::string award_redis_addr;  // empty: the harness's Redis
  int http_port = 0;
  int rpc_port = 0;
  int nacos_port = 1;  // nothing listens there
  bool with_mysql = true;
  std::string extra;  // more sections, as YAML

  std::string Yaml() const {
    auto redis = share::testing::RedisAddr().Text();
    std::ostringstream y;
    y << "runmode: test\nname: share-test\nrpc_port: " << rpc_port << "\nhttp_port: " << http_port << "\n";
    if (with_mysql) {
      y << "mysql:\n  addr: " << mysql_addr << "\n  user: " << share::testing::MysqlUser()
        << "\n  password: " << share::testing::MysqlPassword() << "\n  db: [" << share::testing::MysqlDatabase()
        << "]\n  max_open: 4\n  max_idle: 2\n";
    }
    y << "redis:\n  addr: " << (redis_addr.empty() ? redis : redis_addr) << "\n  pool_size: 4\n  pool_timeout: 1\n";
    y << "award_redis:\n  addr: " << (award_redis_addr.empty() ? redis : award_redis_addr)
      << "\n  pool_size: 4\n  pool_timeout: 1\n";
    y << "nacos:\n  ip: 127.0.0.1\n  port: " << nacos_port << "\n";
    y << extra;
    y << "log:\n  file: \"\"\n  level: " << level << "\n";
    return y.str();
  }
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("daemon-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "apollo");
    fs::create_directories(dir_ / "run");
    apollo_port_ = FreePort();
    doc_.mysql_addr = share::testing::MysqlAddr().Text();
  }
  void TearDown() override {
    server_.reset();
    apollo_.reset();
    fs::remove_all(dir_);
  }

  void Publish(const std::string& yaml) {
    // Write then rename, so apollo-lite never serves half a file.
    auto tmp = dir_ / "server.yaml.tmp";
    std::ofstream(tmp) << yaml;
    fs::rename(tmp, dir_ / "apollo" / "server.yaml");
  }

  void StartApollo() {
    // The previous apollo-lite goes first: it listens on the same port, and while it lives the
    // new one cannot bind there.
    apollo_.reset();
    apollo_ = std::make_unique<Child>(
        std::vector<std::string>{APOLLO_LITE_BIN, "--listen", "127.0.0.1:" + std::to_string(apollo_port_), "--dir",
                                 (dir_ / "apollo").string(), "--hold", "5", "--scan-ms", "100"},
        dir_ / "apollo.log", dir_);
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", apollo_port_, 10s));
  }

  void StartServer() {
    server_.reset();
    fs::remove(Out());  // so that a wait never reads the previous run's lines
    server_ = std::make_unique<Child>(
        std::vector<std::string>{SHARE_SERVER_BIN}, Out(), dir_ / "run",
        std::vector<std::string>{"orvetta_appid=share-test", "orvetta_cluster=default",
                                 "orvetta_namespaces=server.yaml",
                                 "orvetta_ip=127.0.0.1:" + std::to_string(apollo_port_), "orvetta_tagname=yaml"});
  }

  fs::path Out() const { return dir_ / "server.out"; }

  bool WaitForText(const std::string& text, std::chrono::milliseconds timeout) {
    return share::testing::Eventually([&] { return ReadAll(Out()).find(text) != std::string::npos; }, timeout, 50ms);
  }

  fs::path dir_;
  uint16_t apollo_port_ = 0;
  Doc doc_;
  std::unique_ptr<Child> apollo_, server_;
};

TEST_F(DaemonTest, StartsAndStopsOnEachStopSignal) {
  Publish(doc_.Yaml());
  StartApollo();
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    StartServer();
    ASSERT_TRUE(WaitForText("serving on port:0", 20s)) << ReadAll(Out());
    std::string out = ReadAll(Out());
    EXPECT_NE(out.find("\"Version\":\"0.0.1\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"BuildTime\":\"20"), std::string::npos) << out;
    EXPECT_NE(out.find("\"msg\":\"server[test] serving on port:0\""), std::string::npos);
    server_->Signal(sig);
    auto status = server_->Wait(6s);
    ASSERT_TRUE(status.has_value()) << "did not stop within the budget";
    EXPECT_EQ(*status, 0);
    out = ReadAll(Out());
    EXPECT_NE(out.find("receive signal:" + std::to_string(sig) + " , server stopping ..."), std::string::npos) << out;
    EXPECT_NE(out.find("\"msg\":\"server exited\""), std::string::npos) << out;
  }
}

TEST_F(DaemonTest, LevelFollowsPushedDocumentsButOutputDoesNot) {
  Publish(doc_.Yaml());
  StartApollo();
  StartServer();
  ASSERT_TRUE(WaitForText("serving on port", 20s)) << ReadAll(Out());
  EXPECT_EQ(ReadAll(Out()).find("\"lv\":\"debug\""), std::string::npos);

  // Level to debug, output to a file and another port: only the level changes without a restart.
  Doc next = doc_;
  next.level = "debug";
  std::string yaml = next.Yaml();
  auto file_line = yaml.find("  file: \"\"");
  yaml.replace(file_line, std::string("  file: \"\"").size(), "  file: " + (dir_ / "moved.log").string());
  yaml.replace(yaml.find("http_port: 0"), std::string("http_port: 0").size(), "http_port: 1");
  Publish(yaml);
  ASSERT_TRUE(WaitForText("\"lv\":\"debug\"", 15s)) << ReadAll(Out());
  EXPECT_FALSE(fs::exists(dir_ / "moved.log"));

  // A malformed document is reported and changes nothing: still running, still at debug.
  Publish("server: [unclosed\n  : : :\n");
  ASSERT_TRUE(WaitForText("fail to update cfg,err", 15s)) << ReadAll(Out());
  EXPECT_TRUE(server_->Running());
  // An invalid level is refused the same way; the service keeps its level: the debug line of
  // the shutdown still shows.
  Doc bad_level = doc_;
  bad_level.level = "verbose";
  Publish(bad_level.Yaml());
  ASSERT_TRUE(WaitForText("fail to update cfg,err server.yaml: log.level: unrecognized level: \"verbose\"", 15s))
      << ReadAll(Out());
  EXPECT_TRUE(server_->Running());

  server_->Signal(SIGTERM);
  auto status = server_->Wait(6s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(ReadAll(Out()).find(R"("lv":"debug","caller":"app/app.cc)"), std::string::npos) << ReadAll(Out());
}

// The two Redis clients are pinged at start: the player cache alone could do without its Redis
// (a warning, reads fall through to MySQL), but the change events it carries cannot; the award
// rules cannot either. Both end the process with status 1 before it serves.
TEST_F(DaemonTest, RedisPingFailuresAtStart) {
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    const char* name;
    bool award;
    std::string line;
    std::optional<int> status;  // none: starts serving
  } cases[] = {
      // The player cache only warns, but the change events ride on the same Redis and without
      // them merchant changes would never arrive: start-up ends there.
      {"player cache Redis down", false, R"("lv":"warn","caller":"app/app.cc)", 1},
      {"award Redis down", true, R"("lv":"info","caller":"app/app.cc)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc d = doc_;
    (c.award ? d.award_redis_addr : d.redis_addr) = dead;
    Publish(d.Yaml());
    // A fresh apollo-lite serves this case's document from its first answer on.
    StartApollo();
    StartServer();
    if (c.status) {
      auto status = server_->Wait(30s);
      ASSERT_TRUE(status.has_value()) << ReadAll(Out());
      EXPECT_EQ(*status, *c.status) << ReadAll(Out());
      EXPECT_EQ(ReadAll(Out()).find("serving on port"), std::string::npos);
    } else {
      ASSERT_TRUE(WaitForText("serving on port", 20s)) << ReadAll(Out());
      server_->Signal(SIGTERM);
      auto status = server_->Wait(6s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, 0);
    }
    std::string out = ReadAll(Out());
    auto at = out.find("\"msg\":\"init redis failed\",\"error\":");
    ASSERT_NE(at, std::string::npos) << out;
    auto line_start = out.rfind('\n', at);
    EXPECT_NE(out.substr(line_start == std::string::npos ? 0 : line_start, at - line_start).find(c.line),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("\"msg\":\"init redis failed\"", at + 1), std::string::npos) << "only the failing client complains";
  }
}

TEST_F(DaemonTest, UnreachableMysqlEndsQuietlyBeforeAnyPortOpens) {
  doc_.mysql_addr = "127.0.0.1:" + std::to_string(FreePort());
  doc_.http_port = FreePort();
  Publish(doc_.Yaml());
  StartApollo();
  StartServer();
  auto status = server_->Wait(30s);
  ASSERT_TRUE(status.has_value()) << ReadAll(Out());
  EXPECT_EQ(*status, 0);
  std::string out = ReadAll(Out());
  EXPECT_NE(out.find("init mysql failed: "), std::string::npos) << out;
  EXPECT_EQ(out.find("serving on port"), std::string::npos);
  EXPECT_FALSE(share::testing::WaitForPort("127.0.0.1", static_cast<uint16_t>(doc_.http_port), 200ms));
}

TEST_F(DaemonTest, MissingConfigurationEndsWithStatusOne) {
  struct Case {
    const char* name;
    std::string yaml;
    const char* says;
  } cases[] = {
      {"no mysql section", [&] { Doc d = doc_; d.with_mysql = false; return d.Yaml(); }(), "mysql"},
      {"no document at all", "", "server.yaml"},
      {"invalid log level", [&] { Doc d = doc_; d.level = "verbose"; return d.Yaml(); }(),
       "init log failed: unrecognized level: \"verbose\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.yaml.empty()) {
      fs::remove(dir_ / "apollo" / "server.yaml");
    } else {
      Publish(c.yaml);
    }
    // A fresh apollo-lite serves this case's document (or none) from its first answer on.
    StartApollo();
    StartServer();
    auto status = server_->Wait(30s);
    ASSERT_TRUE(status.has_value()) << ReadAll(Out());
    EXPECT_EQ(*status, 1) << ReadAll(Out());
    EXPECT_NE(ReadAll(Out()).find(c.says), std::string::npos) << ReadAll(Out());
  }
}

// A front door that cannot open ends start-up with status 1 and its line, before the serving
// line; what started before it then stops, last first (the SQL pools are closed).
TEST_F(DaemonTest, HttpPortInUseEndsStartUpWithStatusOne) {
  doc_.level = "debug";
  doc_.http_port = FreePort();
  // Another program listens there, on every interface, as the HTTP server would.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(doc_.http_port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  Publish(doc_.Yaml());
  StartApollo();
  StartServer();
  auto status = server_->Wait(30s);
  ::close(holder);
  ASSERT_TRUE(status.has_value()) << ReadAll(Out());
  EXPECT_EQ(*status, 1) << ReadAll(Out());
  std::string out = ReadAll(Out());
  auto failed = out.find("\"msg\":\"server run http failed: ");
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_EQ(out.find("serving on port"), std::string::npos) << out;
  EXPECT_NE(out.find("\"msg\":\"closing the SQL pools\"", failed), std::string::npos) << out;
}

// A statistics producer that cannot be built is only an error line: statistics still go to the
// platform service, and the service starts.
TEST_F(DaemonTest, KafkaProducerThatCannotBeBuiltIsAnErrorLineOnly) {
  doc_.extra = "kafka:\n  brokers: []\n  topic_statistics: share_statistics\n";
  Publish(doc_.Yaml());
  StartApollo();
  StartServer();
  ASSERT_TRUE(WaitForText("serving on port:0", 20s)) << ReadAll(Out());
  EXPECT_NE(ReadAll(Out()).find("\"msg\":\"init kafka producer failed\",\"error\":"), std::string::npos)
      << ReadAll(Out());
  server_->Signal(SIGTERM);
  auto status = server_->Wait(6s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// The RPC front door: served and announced while running, deregistered on stop; a server that
// cannot be announced ends the process with status 1.
TEST_F(DaemonTest, RpcServerRegistersServesAndLeavesOnStop) {
  uint16_t nacos = FreePort();
  Child nacosLite({NACOS_LITE_BIN, "--listen", "127.0.0.1:" + std::to_string(nacos)}, dir_ / "nacos.log", dir_);
  ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", nacos, 10s));
  doc_.rpc_port = FreePort();
  doc_.nacos_port = nacos;
  Publish(doc_.Yaml());
  StartApollo();
  StartServer();
  ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", static_cast<uint16_t>(doc_.rpc_port), 20s)) << ReadAll(Out());
  auto instances = [&] {
    std::string cmd = "curl -s 'http://127.0.0.1:" + std::to_string(nacos) +
                      "/nacos/v1/ns/instance/list?serviceName=share-test'";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, f)) out += buf;
      pclose(f);
    }
    return out;
  };
  EXPECT_NE(instances().find("\"port\":" + std::to_string(doc_.rpc_port)), std::string::npos) << instances();
  server_->Signal(SIGTERM);
  auto status = server_->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << ReadAll(Out());
  EXPECT_EQ(ReadAll(Out()).find("server run rpc failed"), std::string::npos);
  EXPECT_EQ(instances().find("\"port\":" + std::to_string(doc_.rpc_port)), std::string::npos) << instances();
}

// Signed HTTP requests leave a connection to the merchant service open, which the stop closes
// as the process ends: each round must still end with status 0.
TEST_F(DaemonTest, StopsCleanlyAfterSignedHttpRequests) {
  uint16_t nacos = FreePort(), mch = FreePort();
  Child nacosLite({NACOS_LITE_BIN, "--listen", "127.0.0.1:" + std::to_string(nacos)}, dir_ / "nacos.log", dir_);
  ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", nacos, 10s));
  std::ofstream(dir_ / "merchants.yaml") << "m1: {id: 1, name: t, secret: s1, only_success: false}\n";
  Child mchsrv({MCHSRV_BIN, "--data", (dir_ / "merchants.yaml").string(), "--listen", "127.0.0.1:" + std::to_string(mch),
                "--nacos", "127.0.0.1:" + std::to_string(nacos)},
               dir_ / "mchsrv.log", dir_);
  ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", mch, 10s));
  doc_.http_port = FreePort();
  doc_.nacos_port = nacos;
  Publish(doc_.Yaml());
  StartApollo();
  const fs::path req = dir_ / "request.sh";
  std::ofstream(req) << "sign=$(printf m1o1r1s1 | md5sum | cut -c1-32)\n"
                     << "curl -s -o /dev/null -w '%{http_code}' -H 'X-MCH-ID: m1' -H 'X-OPENID: o1' -H 'X-REQ-ID: r1' "
                     << "-H \"X-SIGN: $sign\" 'http://127.0.0.1:" << doc_.http_port
                     << "/share/v2/limit?app_type=app&platform=1'\n";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    StartServer();
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", static_cast<uint16_t>(doc_.http_port), 20s)) << ReadAll(Out());
    auto request = [&] {
      std::string code;
      if (FILE* f = popen(("bash " + req.string()).c_str(), "r")) {
        char buf[16] = {};
        if (fgets(buf, sizeof buf, f)) code = buf;
        pclose(f);
      }
      return code;
    };
    // Signed with the merchant's secret. The merchant service's first answer must fit its 100 ms
    // budget, with a Nacos lookup and a dial: a loaded machine may need a few tries. The last
    // record known covers the requests after it.
    EXPECT_TRUE(share::testing::Eventually([&] { return request() == "200"; }, 20s, 100ms)) << ReadAll(Out());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(request(), "200") << ReadAll(Out());
    server_->Signal(SIGTERM);
    auto status = server_->Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << ReadAll(Out());
  }
}

TEST_F(DaemonTest, RpcServerThatCannotRegisterEndsWithStatusOne) {
  doc_.rpc_port = FreePort();
  Publish(doc_.Yaml());
  StartApollo();
  StartServer();
  auto status = server_->Wait(60s);
  ASSERT_TRUE(status.has_value()) << ReadAll(Out());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(ReadAll(Out()).find("\"msg\":\"server run rpc failed: "), std::string::npos) << ReadAll(Out());
}

}  // namespace
