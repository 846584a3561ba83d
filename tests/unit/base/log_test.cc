/*
 * Runs the logger against real files in a scratch directory and checks what is left there: line
 * shape, level filtering, rotation into gzip backups, pruning and the fatal exit. The logger is
 * process-wide state, so the fixture resets it before and after a test. A test sets it up with
 * Init or InitFile, logs, and then waits on Flush or Reset before it reads anything back.
 * ReadFile, Gunzip and AllLines turn the live file and the backups into text again. Cases that end
 * the process or give up root run in a child through EXPECT_EXIT.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace share::log {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text of a gzip'ed backup.
std::string Gunzip(const fs::path& p) {
  // A backup that cannot be opened reads as empty, so its lines turn up as missing in the caller's
  // count.
  gzFile f = gzopen(p.c_str(), "rb");
  if (!f) return "";
  std::string out;
  char buf[1 << 14];
  // Signed, because gzread returns 0 at the end and a negative value on an error; both end the
  // loop.
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// Every line the logger left in `dir`: the live file and this run's backups, oldest first.
std::vector<std::string> AllLines(const fs::path& dir, const std::string& live) {
  std::vector<fs::path> backups;
  // The name must match in full, milliseconds included. The 2020 stamp is left out below because
  // one test plants a backup of that year that holds no log line.
  const std::regex stamped(R"(svc-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::regex_match(name, stamped) && !name.starts_with("svc-2020-")) backups.push_back(e.path());
  }
  // The stamps have a fixed width with the largest unit first, so sorting the paths as text sorts
  // them by time.
  std::sort(backups.begin(), backups.end());
  std::string text;
  for (const auto& b : backups) text += Gunzip(b);
  text += ReadFile(dir / live);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logtest-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run with the same process id may have left files here, and the tests count what
    // they find.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Reset();
  }
  void TearDown() override {
    // Done before the directory goes, so that the logger is not left pointed at a deleted file.
    // The level is put back too, since tests here change it.
    Reset();
    SetLevel(Level::Info);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LogTest, LineShapeAndFieldOrder) {
  auto path = dir_ / "svc.log";
  // Init returns an error value that is false when there is no error, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(Init(path.string(), "debug"));
  errs::Error err = errs::Wrap(errs::NoAD, "ctx");
  // What follows the message is key and value pairs, and they must come out in this order. The
  // 1500 ms are written as seconds, 1.5, and the error as its text, "ctx: noad".
  Info("hello \"world\"", "mchID", "m001", "n", 42, "err", err, "took", std::chrono::milliseconds(1500), "ok", true);
  Flush();
  std::string line = ReadFile(path);
  // Matched against the whole file, so it also proves that exactly one line was written and that
  // it ends in a newline.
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
  // An empty level name selects info, so the Infof line below is written although Info was dropped
  // earlier.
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
  // The padding alone is 200 * 150 = 30000 bytes, at least 15 files of 2000, so far more than 3
  // backups are made and pruning has work to do.
  ASSERT_FALSE(InitFile(path.string(), "info", FileOptions{.max_bytes = 2000, .max_backups = 3, .max_age_days = 30}));
  std::string filler(150, 'x');
  for (int i = 0; i < 200; ++i) {
    Info("line", "i", i, "pad", filler);
    if (i % 20 == 0) Flush();  // let compression keep up so pruning sees finished backups
  }
  // The listing needs finished work: a backup still uncompressed would fail the name check, and
  // one not yet pruned would spoil the count of 3.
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
    // One byte is held back for the terminator written at buf[n].
    int n = gzread(f, buf, sizeof buf - 1);
    gzclose(f);
    // Guards the write below as well: a failed read gives -1, which would index before the buffer.
    ASSERT_GT(n, 0);
    buf[n] = 0;
    EXPECT_EQ(std::string(buf).rfind("{\"ts\":", 0), 0u);
  }
  EXPECT_EQ(gz, 3);
  EXPECT_LE(fs::file_size(path), 2000u);
}

// Rotation never costs a line: when the directory refuses the rename (the file itself still
// writable) the live file keeps every line and the failure is said once on standard error.
// Pruning takes only this logger's own backups, whatever else shares the name's prefix.
TEST_F(LogTest, RotationKeepsEveryLineAndPrunesOnlyItsOwnBackups) {
  // 24 * 60 hours are 60 days, twice the max_age_days of 30 used below, so a backup of this age is
  // due for pruning.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 60);
  const char* kOldBackup = "svc-2020-01-01T00-00-00.000.log.gz";
  // Near misses of the backup name: no stamp, another ending, a stamp without milliseconds, a
  // number at the end.
  const char* kNeighbours[] = {"svc-access.log", "svc-2020-01-01T00-00-00.000.log.bak", "svc-old.log.gz",
                               "svc-2020-01-01T00-00-00.log.gz", "svc.log.1"};
  struct Case {
    const char* name;
    bool dir_writable;
    int reports;          // "rotation failed" lines on standard error
    bool rotates;         // backups appear (and the old backup is pruned by age)
  } cases[] = {
      {"writable directory", true, 0, true},
      {"directory refuses the rename", false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / (c.dir_writable ? "rw" : "ro");
    fs::create_directories(dir);
    const fs::path path = dir / "svc.log";
    // Created while the directory is still writable: later the child could open an existing file
    // there but not add one. The open permissions let the child use it after it has changed user.
    std::ofstream(path).close();
    fs::permissions(path, fs::perms::all);
    for (const char* n : kNeighbours) {
      std::ofstream(dir / n) << "not ours\n";
      fs::last_write_time(dir / n, old);
    }
    std::ofstream(dir / kOldBackup) << "old\n";
    fs::last_write_time(dir / kOldBackup, old);
    // Without the write bit, entries can be listed and opened but not renamed, added or removed,
    // which is what makes the rotation fail.
    fs::permissions(dir, c.dir_writable ? fs::perms::all : (fs::perms::owner_read | fs::perms::owner_exec |
                                                             fs::perms::group_read | fs::perms::group_exec |
                                                             fs::perms::others_read | fs::perms::others_exec));
    // In a child, so that root (which ignores directory modes) can drop to an ordinary user.
    EXPECT_EXIT(
        {
          if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
          if (InitFile(path.string(), "info", FileOptions{.max_bytes = 2000, .max_backups = 20, .max_age_days = 30}))
            std::_Exit(4);
          for (int i = 0; i < 100; ++i) Info("line", "i", i, "pad", std::string(100, 'x'));
          Reset();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Truly([&](const std::string& err) {
          // The failure must be reported once for the run, not again for each line written past
          // the limit.
          size_t n = 0;
          for (size_t pos = 0; (pos = err.find("log: rotation failed", pos)) != std::string::npos; ++pos) ++n;
          return n == static_cast<size_t>(c.reports);
        }));
    // Restored before the checks, so that TearDown can delete the directory even if one of them
    // ends the test early.
    fs::permissions(dir, fs::perms::all);

    std::set<int> seen;
    for (const auto& line : AllLines(dir, "svc.log")) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, std::regex(R"re(^\{"ts":.*"msg":"line","i":(\d+),"pad":"x{100}"\}$)re")))
          << line;
      // A repeated number makes insert report false; together with the size check this proves that
      // each of the 100 numbers appears exactly once.
      EXPECT_TRUE(seen.insert(std::stoi(m[1])).second) << "line twice: " << line;
    }
    EXPECT_EQ(seen.size(), 100u) << "lines lost";
    for (const char* n : kNeighbours) EXPECT_TRUE(fs::exists(dir / n)) << n << " was pruned";
    size_t backups = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (std::regex_match(name, std::regex(R"(svc-\d{4}-.*\.\d{3}\.log\.gz)")) && name != kOldBackup) ++backups;
      EXPECT_FALSE(name.ends_with(".log") && name.starts_with("svc-20")) << "uncompressed backup left: " << name;
    }
    EXPECT_EQ(fs::exists(dir / kOldBackup), !c.rotates);
    if (c.rotates) {
      // 100 lines of about 200 bytes fill some ten files of 2000, so 5 is a loose lower bound, and
      // the limit of 20 backups is not reached.
      EXPECT_GE(backups, 5u);
    } else {
      EXPECT_EQ(backups, 0u);
    }
  }
}

// Lines written by several threads across many rotations: none lost, none torn.
TEST_F(LogTest, ThreadsWritingAcrossRotationsLoseNoLine) {
  auto path = dir_ / "svc.log";
  // Zero has to mean no limit for both settings, since the count at the end needs every backup of
  // the run.
  ASSERT_FALSE(InitFile(path.string(), "info", FileOptions{.max_bytes = 8000, .max_backups = 0, .max_age_days = 0}));
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      // The padding runs from 0 to 49 bytes, so lines differ in length and files do not all fill
      // at the same line.
      for (int i = 0; i < kLines; ++i) Info("mt", "t", t, "i", i, "pad", std::string(static_cast<size_t>(i % 50), 'y'));
    });
  }
  for (auto& t : ts) t.join();
  Flush();
  std::set<std::pair<int, int>> seen;
  size_t gz = 0;
  for (const auto& e : fs::directory_iterator(dir_)) gz += e.path().extension() == ".gz";
  // 2000 lines of more than 100 bytes exceed 200000 bytes, at least 25 files of 8000, well above
  // the 10 asked for.
  EXPECT_GT(gz, 10u) << "the run should have crossed many rotations";
  for (const auto& line : AllLines(dir_, "svc.log")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"re(^\{"ts":"[^"]+","lv":"info","caller":"[^"]+","msg":"mt","t":(\d),"i":(\d+),"pad":"y*"\}$)re")))
        << line;
    EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << line;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LogTest, FatalWritesThenExitsWithStatusOne) {
  auto path = dir_ / "fatal.log";
  EXPECT_EXIT(
      {
        Init(path.string(), "info");
        Fatal("boom", "k", 1);
      },
      ::testing::ExitedWithCode(1), "");
  // The child wrote this file before it exited; the logger of this process was never set up, so
  // there is nothing to flush.
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"lv\":\"fatal\""), std::string::npos);
  EXPECT_NE(text.find("\"stack\":"), std::string::npos);
}

TEST_F(LogTest, ConsoleSamplesRepeatedMessages) {
  // Redirect standard output to a file for the console logger.
  auto path = dir_ / "stdout.txt";
  // Keeps the real standard output so that it can be put back after the run.
  int saved = ::dup(STDOUT_FILENO);
  FILE* f = std::fopen(path.c_str(), "w");
  ::dup2(::fileno(f), STDOUT_FILENO);
  // An empty file name selects the console logger, and descriptor 1 already leads to the file by
  // now.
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
  // If the second turns over once, two windows give 200 lines at the start and at most 8 from the
  // other 800, so 208 in all.
  EXPECT_LE(same, 220u);
  EXPECT_NE(text.find("other message"), std::string::npos);
}

}  // namespace
}  // namespace share::log
