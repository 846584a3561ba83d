/*
 * Pins how a client configuration is built from environment variables or from a JSON file, and how
 * failure is reported for both sources. The environment tests share process-wide state, so the
 * fixture unsets its listed variables around a test, and a test must set what it needs before
 * calling NewConfWithENV. The file tests write a settings file under the temp directory, load it
 * by path and delete it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "orvetta/conf.h"

namespace orvetta {
namespace {

// Sets the client's variables for one test and restores a clean environment afterwards.
class EnvTest : public ::testing::Test {
 protected:
  // Clear unsets just the names in this list, so a variable that a test sets but that is missing
  // here would leak into later tests of the same process.
  static constexpr const char* kVars[] = {"orvetta_appid",   "orvetta_cluster", "orvetta_namespaces",
                                          "orvetta_ip",      "orvetta_tagname", "orvetta_onenamespacemode"};
  // Clearing beforehand keeps values exported by the calling shell from replacing the defaults
  // that tests assert.
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : kVars) ::unsetenv(v);
  }
};

TEST_F(EnvTest, SettingsFromTheEnvironment) {
  ::setenv("orvetta_appid", "share", 1);
  ::setenv("orvetta_ip", "127.0.0.1:8070", 1);
  ::setenv("orvetta_namespaces", "server.yaml,application", 1);
  ::setenv("orvetta_tagname", "yaml", 1);
  auto c = NewConfWithENV();
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AppID, "share");
  EXPECT_EQ(c->IP, "127.0.0.1:8070");
  // No cluster variable was set, so this is the fallback value.
  EXPECT_EQ(c->Cluster, "default");
  EXPECT_EQ(c->NameSpaceNames, (std::vector<std::string>{"server.yaml", "application"}));
  EXPECT_EQ(c->TagName, "yaml");
  EXPECT_FALSE(c->OneNamespaceMode);
  EXPECT_FALSE(c->EnableLocalCache);
}

TEST_F(EnvTest, OneNamespaceModeOnlyForOneOrYes) {
  ::setenv("orvetta_appid", "share", 1);
  ::setenv("orvetta_ip", "h:1", 1);
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{"1", true}, {"yes", true}, {"true", false}, {"YES", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    ::setenv("orvetta_onenamespacemode", c.value, 1);
    auto conf = NewConfWithENV();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->OneNamespaceMode, c.want) << '"' << c.value << '"';
  }
}

TEST_F(EnvTest, AppIdAndAddressAreRequired) {
  ::setenv("orvetta_appid", "share", 1);
  // SetUp removed the address, so the app id alone is present here; the second half of the test
  // swaps the two.
  auto c = NewConfWithENV();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "environment variable not set");
  ::unsetenv("orvetta_appid");
  ::setenv("orvetta_ip", "h:1", 1);
  EXPECT_FALSE(NewConfWithENV());
}

TEST_F(EnvTest, EmptyNamespaceItemsNameNothing) {
  ::setenv("orvetta_appid", "share", 1);
  ::setenv("orvetta_ip", "h:1", 1);
  ::setenv("orvetta_namespaces", "a,,b,", 1);
  EXPECT_EQ(NewConfWithENV()->NameSpaceNames, (std::vector<std::string>{"a", "b"}));
  ::unsetenv("orvetta_namespaces");
  EXPECT_TRUE(NewConfWithENV()->NameSpaceNames.empty());
}

TEST(NewConf, ReadsTheSettingsFile) {
  auto path = std::filesystem::temp_directory_path() / ("orvetta-conf-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before NewConf opens it. The unknown key "other" must be tolerated.
  std::ofstream(path) << R"({"appId":"share","cluster":"c1","namespaceNames":["server.yaml"],"ip":"h:1",)"
                         R"("oneNamespaceMode":true,"tagname":"yaml","enable_local_cache":true,"other":1})";
  auto c = NewConf(path.string());
  // Removal comes before the ASSERT, which returns from the test on failure and would leave the
  // file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AppID, "share");
  EXPECT_EQ(c->Cluster, "c1");
  EXPECT_EQ(c->NameSpaceNames, (std::vector<std::string>{"server.yaml"}));
  EXPECT_TRUE(c->OneNamespaceMode);
  EXPECT_EQ(c->TagName, "yaml");
  EXPECT_TRUE(c->EnableLocalCache);

  auto again = std::filesystem::temp_directory_path() / ("orvetta-conf2-" + std::to_string(::getpid()) + ".json");
  std::ofstream(again) << ToJson(*c);
  auto round = NewConf(again.string());
  std::filesystem::remove(again);
  ASSERT_TRUE(round);
  EXPECT_EQ(round->NameSpaceNames, c->NameSpaceNames);
  EXPECT_EQ(round->EnableLocalCache, true);
}

TEST(NewConf, BadFilesAreErrors) {
  testing::internal::CaptureStdout();
  auto missing = NewConf("/nonexistent/orvetta.json");
  // The capture must end before the ASSERT below, or a failure would leave stdout redirected.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(missing);
  EXPECT_EQ(out.rfind("err: ", 0), 0u) << out;

  auto path = std::filesystem::temp_directory_path() / ("orvetta-bad-" + std::to_string(::getpid()) + ".json");
  for (const char* text : {"{\"appId\": 5}", "{\"appId\": \"a\"", "[1]", "{\"enable_local_cache\": \"yes\"}"}) {
    std::ofstream(path) << text;
    EXPECT_FALSE(NewConf(path.string())) << text;
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace orvetta
