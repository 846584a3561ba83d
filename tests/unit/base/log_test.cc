#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace share::log {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logtest-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Reset();
  }
  void TearDown() override {
    Reset();
    SetLevel(Level::Info);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LogTest, LineShapeAndFieldOrder) {
  auto path = dir_ / "svc.log";
  ASSERT_FALSE(Init(path.string(), "debug"));
  errs::Error err = errs::Wrap(errs::NoAD, "ctx");
  Info("hello \"world\"", "mchID", "m001", "n", 42, "err", err, "took", std::chrono::milliseconds(1500), "ok", true);
  Flush();
  std::string line = ReadFile(path);
  std::regex shape(
      R"re(^\{"ts":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4}","lv":"info","caller":"base/log_test\.cc:\d+","msg":"hello \\"world\\"","mchID":"m001","n":42,"err":"ctx: noad","took":1\.5,"ok":true\}\n$)re");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(LogTest, LevelsAreSharedAndValidated) {
  auto path = dir_ / "svc.log";
  ASSERT_FALSE(Init(path.string(), "WARN"));
  EXPECT_EQ(GetLevel(), Level::Warn);
  Info("dropped");
  Warn("kept");
  // An unknown level is an error and changes nothing.
  EXPECT_TRUE(Init("", "verbose"));
  EXPECT_EQ(GetLevel(), Level::Warn);
  // Later calls change only the level; the file logger stays.
  EXPECT_FALSE(Init("", ""));
  EXPECT_EQ(GetLevel(), Level::Info);
  Infof("receive signal:%d , server stopping ...", 15);
  Flush();
  std::string text = ReadFile(path);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("\"msg\":\"kept\""), std::string::npos);
  EXPECT_NE(text.find("receive signal:15 , server stopping ..."), std::string::npos);
}

TEST_F(LogTest, RotatesCompressesAndKeepsThreeBackups) {
  auto path = dir_ / "svc.log";
  ASSERT_FALSE(InitFile(path.string(), "info", FileOptions{.max_bytes = 2000, .max_backups = 3, .max_age_days = 30}));
  std::string filler(150, 'x');
  for (int i = 0; i < 200; ++i) {
    Info("line", "i", i, "pad", filler);
    if (i % 20 == 0) Flush();  // let compression keep up so pruning sees finished backups
  }
  Flush();
  int gz = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    if (name == "svc.log") continue;
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(svc-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)"))) << name;
    ++gz;
    // Each backup is a readable gzip of whole lines.
    gzFile f = gzopen(e.path().c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4096];
    int n = gzread(f, buf, sizeof buf - 1);
    gzclose(f);
    ASSERT_GT(n, 0);
    buf[n] = 0;
    EXPECT_EQ(std::string(buf).rfind("{\"ts\":", 0), 0u);
  }
  EXPECT_EQ(gz, 3);
  EXPECT_LE(fs::file_size(path), 2000u);
}

TEST_F(LogTest, FatalWritesThenExitsWithStatusOne) {
  auto path = dir_ / "fatal.log";
  EXPECT_EXIT(
      {
        Init(path.string(), "info");
        Fatal("boom", "k", 1);
      },
      ::testing::ExitedWithCode(1), "");
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"lv\":\"fatal\""), std::string::npos);
  EXPECT_NE(text.find("\"stack\":"), std::string::npos);
}

TEST_F(LogTest, ConsoleSamplesRepeatedMessages) {
  // Redirect standard output to a file for the console logger.
  auto path = dir_ / "stdout.txt";
  int saved = ::dup(STDOUT_FILENO);
  FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), STDOUT_FILENO);
  ASSERT_FALSE(Init("", "info"));
  for (int i = 0; i < 1000; ++i) Info("same message");
  Info("other message");
  ::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(f);
  std::string text = ReadFile(path);
  size_t same = 0, pos = 0;
  while ((pos = text.find("same message", pos)) != std::string::npos) {
    ++same;
    ++pos;
  }
  // First 100, then every 100th of the remaining 900 (unless the second turned over mid-loop).
  EXPECT_GE(same, 109u);
  EXPECT_LE(same, 220u);
  EXPECT_NE(text.find("other message"), std::string::npos);
}

}  // namespace
}  // namespace share::log
