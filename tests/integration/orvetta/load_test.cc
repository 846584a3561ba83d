// The service's first load and later updates, through the environment and apollo-lite.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "apollo_lite.h"
#include "eventually.h"
#include "base/log.h"
#include "config/config.h"
#include "orvetta/client.h"
#include "orvetta/log.h"

namespace share::config {
namespace {

using orvetta::testing::ApolloLite;
using orvetta::testing::StdoutToFile;
using orvetta::testing::TempDir;
using share::testing::Eventually;
using namespace std::chrono_literals;

// Each version gets a different name, so a test can tell which one is in force. The level goes
// into the text unchecked, so a bad one such as "verbose" reaches the loader, and leaving out
// mysql still gives well-formed YAML.
std::string Doc(const std::string& name, const std::string& level, bool with_mysql = true) {
  std::string d = "name: " + name + "\nrpc_port: 9090\n";
  if (with_mysql) d += "mysql: {addr: \"127.0.0.1:3306\", user: share, password: pw-s3cret, db: [share]}\n";
  d += "redis: {addr: \"127.0.0.1:6379\"}\naward_redis: {addr: \"127.0.0.1:6379\"}\n";
  d += "nacos: {ip: 127.0.0.1, port: 8848}\nlog: {level: " + level + "}\n";
  return d;
}

class LoadTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process. A variable set by a test but not listed here
  // would leak into the tests after it.
  static constexpr const char* kVars[] = {"orvetta_appid",   "orvetta_cluster", "orvetta_namespaces",
                                          "orvetta_ip",      "orvetta_tagname", "orvetta_onenamespacemode"};
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    log::Reset();
    dir_.Write("server.yaml", Doc("share", "info"));
    apollo_ = std::make_unique<ApolloLite>(dir_.path());
    options_.poll_interval = 100ms;
    options_.notify_timeout = 10s;
  }
  // The test body's client and holder are already destroyed here, while apollo_ and dir_ still
  // exist.
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    orvetta::SetLogSink({});
    log::Reset();
  }
  // An empty tagname leaves orvetta_tagname unset, since SetUp has cleared it.
  void SetEnv(const std::string& tagname) {
    ::setenv("orvetta_appid", "share", 1);
    ::setenv("orvetta_ip", apollo_->Addr().c_str(), 1);
    ::setenv("orvetta_namespaces", "server.yaml", 1);
    if (!tagname.empty()) ::setenv("orvetta_tagname", tagname.c_str(), 1);
  }

  TempDir dir_;
  // Declared after dir_ so that it is destroyed first, before the directory it was given.
  std::unique_ptr<ApolloLite> apollo_;
  orvetta::Options options_;
};

TEST_F(LoadTest, FirstLoadThenLevelChangesAndBadDocumentsAreRefused) {
  SetEnv("yaml");
  // Declared before the client, so it outlives the client that updates it.
  Holder holder;
  auto client = Load(holder, options_);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_NE(holder.Current(), nullptr);
  EXPECT_EQ(holder.Current()->Name, "share");
  EXPECT_EQ(holder.Current()->RPCPort, 9090);
  EXPECT_EQ(log::GetLevel(), log::Level::Info);

  dir_.Write("server.yaml", Doc("share-v2", "debug"));
  ASSERT_TRUE(Eventually([&] { return holder.Current()->Name == "share-v2"; }));
  // Read once, without waiting: the new level has to be in place by the time the new name is
  // visible.
  EXPECT_EQ(log::GetLevel(), log::Level::Debug);

  // Broken, incomplete and invalid-level documents are each refused with the one line on
  // standard output; configuration and level stay.
  struct Case {
    std::string doc;
    // A fragment particular to the reason for refusal: parsing, a missing section, or the level.
    std::string want;
  } cases[] = {
      {"name: [broken\n", "namespace server.yaml"},
      {Doc("share-v3", "info", /*with_mysql=*/false), "missing required section(s): mysql"},
      {Doc("share-v4", "verbose"), "log.level"},
  };
  // Compared by identity below, so even an equal configuration put in its place would fail the
  // test.
  auto current = holder.Current();
  for (const auto& c : cases) {
    // Redirected before the write, so the refusal line cannot slip out ahead of the capture.
    StdoutToFile out(dir_.path() / "stdout.txt");
    dir_.Write("server.yaml", c.doc);
    // Waits for the refusal itself rather than for a guessed time.
    EXPECT_TRUE(Eventually([&] { return out.Text().find(c.want) != std::string::npos; }, 10s)) << out.Text();
    EXPECT_NE(out.Text().find("fail to update cfg,err "), std::string::npos) << c.want << ": " << out.Text();
    // Only the "verbose" document reaches this check with the password in it: the broken one never
    // had it, and the second loses it with its mysql section.
    EXPECT_EQ(out.Text().find("pw-s3cret"), std::string::npos) << out.Text();
    EXPECT_EQ(holder.Current(), current);
    // The second document asks for info, so a level applied before the refusal would show here.
    EXPECT_EQ(log::GetLevel(), log::Level::Debug);
  }

  // Both name and level differ from the share-v2 and debug still in force, so this shows that
  // updates go on after three refusals.
  dir_.Write("server.yaml", Doc("share-v5", "warn"));
  ASSERT_TRUE(Eventually([&] { return holder.Current()->Name == "share-v5"; }));
  EXPECT_EQ(log::GetLevel(), log::Level::Warn);
}

TEST_F(LoadTest, DefaultTagNameIsRefusedAtStart) {
  // The same document loads in the first test, where the tag name is "yaml"; only that setting
  // differs.
  SetEnv("");
  Holder holder;
  auto client = Load(holder, options_);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().Text().find("missing required section(s)"), std::string::npos) << client.error().Text();
  EXPECT_EQ(holder.Current(), nullptr);
}

TEST_F(LoadTest, SettingsFileWhenTheEnvironmentIsIncomplete) {
  // orvetta_appid alone is not enough: the settings come from orvetta.json in the working dir.
  ::setenv("orvetta_appid", "ignored", 1);
  TempDir work;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Load reads it.
  std::ofstream(work.path() / "orvetta.json")
      << R"({"appId":"share","cluster":"default","namespaceNames":["server.yaml"],"ip":")" << apollo_->Addr()
      << R"(","tagname":"yaml"})";
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  Holder holder;
  auto client = Load(holder, options_);
  // Restored before the first ASSERT, which returns from the test on failure and would leave later
  // tests in this directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(holder.Current()->Name, "share");
  // The id is the file's "share", not the environment's "ignored": the two sources are not mixed.
  EXPECT_EQ((*client)->conf().AppID, "share");
}

TEST_F(LoadTest, NoSettingsAnywhereIsAnError) {
  TempDir work;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(work.path());
  ::testing::internal::CaptureStdout();
  Holder holder;
  auto client = Load(holder, options_);
  // Ends the capture before any ASSERT can return early and leave standard output redirected.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(client);
  EXPECT_NE(out.find("err: "), std::string::npos) << out;
  EXPECT_NE(client.error().Text().find("orvetta.json"), std::string::npos) << client.error().Text();
}

}  // namespace
}  // namespace share::config
