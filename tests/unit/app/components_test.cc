#include "app/components.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "eventually.h"

namespace share::app {
namespace {

using namespace std::chrono_literals;

// Components that write what happens to them into one trace.
class Trace {
 public:
  // A component that starts (or fails with `failure`) and stops (returning `stop_error`); without
  // a stop when `stops` is false.
  Component Make(const std::string& name, StartResult failure = {}, bool stops = true, errs::Error stop_error = {}) {
    Component c;
    c.name = name;
    c.start = [this, name, failure] {
      Add("start " + name);
      return failure;
    };
    if (stops) {
      c.stop = [this, name, stop_error](Deadline) {
        Add("stop " + name);
        return stop_error;
      };
    }
    return c;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using Lines = std::vector<std::string>;

TEST(Components, StartInOrderAndStopInReverseEachOnce) {
  Trace t;
  {
    Components c({t.Make("config"), t.Make("check", {}, /*stops=*/false), t.Make("pools"), t.Make("http"),
                  t.Make("rpc")},
                 1s);
    EXPECT_EQ(c.Start(), std::nullopt);
    EXPECT_EQ(t.Take(), (Lines{"start config", "start check", "start pools", "start http", "start rpc"}));
    // The front doors alone, the last started first; a second call finds them stopped.
    EXPECT_FALSE(c.StopBackTo("http", Deadline::After(1s)));
    EXPECT_EQ(t.Take(), (Lines{"stop rpc", "stop http"}));
    EXPECT_FALSE(c.StopBackTo("http", Deadline::After(1s)));
    EXPECT_EQ(t.Take(), Lines{});
    // The rest; the component without a stop is passed over.
    EXPECT_FALSE(c.Stop(Deadline::After(1s)));
    EXPECT_EQ(t.Take(), (Lines{"stop pools", "stop config"}));
    EXPECT_FALSE(c.Stop(Deadline::After(1s)));
  }
  EXPECT_EQ(t.Take(), Lines{}) << "the destructor stops nothing twice";

  // Left running, the destructor stops them all.
  {
    Components c({t.Make("a"), t.Make("b")}, 1s);
    ASSERT_EQ(c.Start(), std::nullopt);
    t.Take();
  }
  EXPECT_EQ(t.Take(), (Lines{"stop b", "stop a"}));
}

// A step that fails leaves its line, the steps before it stop last first, the steps after it never
// start, and its status (0 is a status too) is what the start returns.
TEST(Components, AFailedStepStopsWhatStartedBeforeItInReverse) {
  const auto dir = std::filesystem::temp_directory_path() / ("components-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  log::Reset();
  ASSERT_FALSE(log::InitFile((dir / "log").string(), "debug", {}));

  struct Case {
    const char* name;
    size_t failing;
    StartFailure failure;
    const char* written;  // the line after its time stamp; the caller is where the failure was made
  } cases[] = {
      {"first step, error field", 0, Failed(1, log::Level::Info, "init redis failed", errs::Error::New("refused")),
       R"("lv":"info","caller":"app/components_test\.cc:\d+","msg":"init redis failed","error":"refused"\})"},
      {"middle step, status 0", 2, Failed(0, log::Level::Error, "init mysql failed: down"),
       R"("lv":"error","caller":"app/components_test\.cc:\d+","msg":"init mysql failed: down"\})"},
      {"last step", 4, Failed(1, log::Level::Error, "server run http failed: in use"),
       R"("lv":"error","caller":"app/components_test\.cc:\d+","msg":"server run http failed: in use"\})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trace t;
    std::vector<Component> list;
    for (size_t i = 0; i < 5; ++i) {
      list.push_back(t.Make(std::to_string(i), i == c.failing ? StartResult(c.failure) : StartResult{}));
    }
    Lines want;
    for (size_t i = 0; i <= c.failing; ++i) want.push_back("start " + std::to_string(i));
    for (size_t i = c.failing; i-- > 0;) want.push_back("stop " + std::to_string(i));
    {
      Components components(std::move(list), 1s);
      EXPECT_EQ(components.Start(), std::optional<int>(c.failure.status));
      EXPECT_EQ(t.Take(), want);
      // What started is stopped already: nothing stops twice.
      EXPECT_FALSE(components.StopBackTo("3", Deadline::After(1s)));
      EXPECT_FALSE(components.Stop(Deadline::After(1s)));
    }
    EXPECT_EQ(t.Take(), Lines{});
    std::stringstream logged;
    logged << std::ifstream(dir / "log").rdbuf();
    EXPECT_TRUE(std::regex_search(logged.str(), std::regex(c.written))) << logged.str();
  }
  log::Reset();
  std::filesystem::remove_all(dir);
}

TEST(Components, AFailedStopDoesNotKeepTheOthersRunning) {
  Trace t;
  Components c({t.Make("a"), t.Make("b", {}, true, errs::Error::New("b failed")),
                t.Make("c", {}, true, errs::Error::New("c failed"))},
               1s);
  ASSERT_EQ(c.Start(), std::nullopt);
  t.Take();
  errs::Error err = c.Stop(Deadline::After(1s));
  EXPECT_EQ(err.Text(), "c failed") << "the first error";
  EXPECT_EQ(t.Take(), (Lines{"stop c", "stop b", "stop a"}));

  // A name that is not in the list stops nothing and says so.
  Components d({t.Make("a")}, 1s);
  ASSERT_EQ(d.Start(), std::nullopt);
  t.Take();
  EXPECT_EQ(d.StopBackTo("doors", Deadline::After(1s)).Text(), "no component named doors");
  EXPECT_EQ(t.Take(), Lines{});
}

// A stop signal's stop and the end of Run may meet. The later one waits for the one under way:
// when either returns, all it was asked to stop has stopped, and nothing stops twice.
TEST(Components, AStopWaitsForTheOneUnderWay) {
  Trace t;
  std::atomic<bool> rpc_stopping{false}, rpc_released{false};
  std::promise<void> release;
  Component rpc = t.Make("rpc");
  rpc.stop = [&, done = release.get_future().share(), inner = rpc.stop](Deadline d) {
    rpc_stopping = true;
    done.wait();
    return inner(d);
  };
  Components c({t.Make("config"), t.Make("http"), std::move(rpc)}, 1s);
  ASSERT_EQ(c.Start(), std::nullopt);
  t.Take();

  std::thread doors([&] { (void)c.StopBackTo("http", Deadline::After(1s)); });
  ASSERT_TRUE(share::testing::Eventually([&] { return rpc_stopping.load(); }));
  // The RPC door's stop ends a little later: a second stop that did not wait would be back first.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    rpc_released = true;
    release.set_value();
  });
  (void)c.Stop(Deadline::After(1s));
  EXPECT_TRUE(rpc_released) << "Stop returned while the RPC door was still stopping";
  doors.join();
  releaser.join();
  EXPECT_EQ(t.Take(), (Lines{"stop rpc", "stop http", "stop config"}));
}

// How each kind of failure reaches the operator: a line on standard output before the logger
// exists, a fatal line that ends the process where it is written, and a front door that ends the
// process with the failure's status.
TEST(ComponentsDeathTest, FailuresEndTheProcessWithTheirStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::testing::internal::CaptureStdout();
  Report(FailedUnlogged(1, "server.yaml: no such namespace"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "server.yaml: no such namespace\n");

  EXPECT_EXIT(Report(Failed(1, log::Level::Fatal, "redis: dial refused")), ::testing::ExitedWithCode(1),
              "");
  EXPECT_EXIT(EndProcess(Failed(3, log::Level::Error, "server run rpc failed: refused")),
              ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace share::app
