#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "eventually.h"
#include "norvane/group.h"
#include "thread_state.h"

namespace norvane {
namespace {

using share::testing::Eventually;
using share::testing::StaysAsleep;
using share::testing::ThreadId;

// Holds the constructors of a test until Open(): a build that is provably still running.
class Latch {
 public:
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Group has no hook that says a caller is waiting for another's build, so each caller announces
// its thread before it calls Get, and the test waits until the kernel reports it asleep and it
// stays so. Between the two a caller only takes the group's lock, which nobody holds for long, so
// such a caller is waiting for a value: on the slot of the build, or on the latch inside a build
// of its own.

TEST(Group, ConcurrentFirstGetsBuildOnce) {
  constexpr int kCallers = 8;
  Group<std::shared_ptr<int>> g;
  Latch latch;
  std::atomic<int> built{0};
  const Group<std::shared_ptr<int>>::NewFunc make = [&] {
    built++;
    latch.Wait();
    return std::pair{std::make_shared<int>(7), Error()};
  };
  std::array<std::atomic<pid_t>, kCallers> tids{};
  std::vector<std::shared_ptr<int>> got(kCallers);
  std::vector<std::thread> ts;
  for (int i = 0; i < kCallers; ++i) {
    ts.emplace_back([&, i] {
      tids[i] = ThreadId();
      got[i] = g.Get("k", make).first;
    });
  }
  // Every caller has arrived while the first build is still held: all of them asleep, in the
  // one build or waiting for it. A group that let late comers build would hold them in builds
  // of their own, and count them.
  EXPECT_TRUE(Eventually([&] {
    if (built == 0) return false;
    for (auto& t : tids) {
      if (t == 0 || !StaysAsleep(t)) return false;
    }
    return true;
  }));
  EXPECT_EQ(built, 1);
  latch.Open();
  for (auto& t : ts) t.join();
  EXPECT_EQ(built, 1);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(*got[0], 7);
  for (auto& v : got) EXPECT_EQ(v, got[0]);
}

// A caller that waited for a build which then failed gets ErrValueException and never runs a
// constructor of its own; the failed slot is gone, so the next caller builds again.
TEST(Group, WaiterOfAFailedBuildGetsValueException) {
  Group<std::shared_ptr<int>> g;
  Latch latch;
  std::atomic<bool> building{false};
  std::thread builder([&] {
    auto [v, err] = g.Get("k", [&] {
      building = true;
      latch.Wait();
      return std::pair{std::shared_ptr<int>(), Error("dial failed")};
    });
    EXPECT_EQ(err.Text(), "dial failed");
  });
  EXPECT_TRUE(Eventually([&] { return building.load(); }));

  std::atomic<pid_t> tid{0};
  std::atomic<bool> waiter_built{false};
  std::pair<std::shared_ptr<int>, Error> waited;
  const Group<std::shared_ptr<int>>::NewFunc own = [&] {
    waiter_built = true;
    return std::pair{std::make_shared<int>(1), Error()};
  };
  std::thread waiter([&] {
    tid = ThreadId();
    waited = g.Get("k", own);
  });
  EXPECT_TRUE(Eventually([&] { return waiter_built || (tid != 0 && StaysAsleep(tid)); }));
  latch.Open();
  builder.join();
  waiter.join();
  EXPECT_EQ(waited.second, ErrValueException()) << waited.second.Text();
  EXPECT_FALSE(waited.first);
  EXPECT_FALSE(waiter_built) << "the waiter built a value of its own";

  auto [next, err] = g.Get("k", [] { return std::pair{std::make_shared<int>(2), Error()}; });
  ASSERT_FALSE(err);
  EXPECT_EQ(*next, 2);
}

TEST(Group, CheckerAndArgs) {
  // A value the checker rejects is replaced.
  Group<std::shared_ptr<int>> h;
  h.SetChecker([](const std::shared_ptr<int>& v) { return *v > 0; });
  auto [a, e1] = h.Get("k", [] { return std::pair{std::make_shared<int>(0), Error()}; });
  auto [b, e2] = h.Get("k", [] { return std::pair{std::make_shared<int>(2), Error()}; });
  EXPECT_EQ(*b, 2);

  EXPECT_EQ(h.GetWithArg("x", 1).second, ErrNewFuncUndefined());
  h.SetNewWithArgFunc([](const std::string&, const std::any& arg) {
    return std::pair{std::make_shared<int>(std::any_cast<int>(arg)), Error()};
  });
  EXPECT_EQ(*h.GetWithArg("x", 5).first, 5);
  h.Delete("x");
  EXPECT_EQ(*h.GetWithArg("x", 6).first, 6);
}

// A caller with a deadline waits for another caller's build only until then, and does not start
// a build of its own once it has passed; a value already built is still handed out.
TEST(Group, ACallerGivesUpAtItsOwnDeadline) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  Group<std::shared_ptr<int>> g;
  std::atomic<bool> building{false}, go{false};
  std::thread builder([&] {
    auto [v, err] = g.Get("k", [&] {
      building = true;
      while (!go) std::this_thread::sleep_for(1ms);
      return std::pair{std::make_shared<int>(7), Error()};
    });
    EXPECT_FALSE(err);
  });
  while (!building) std::this_thread::sleep_for(1ms);

  std::atomic<int> built{0};
  auto make = [&] {
    built++;
    return std::pair{std::make_shared<int>(1), Error()};
  };
  auto t0 = Clock::now();
  auto [w, werr] = g.Get("k", make, t0 + 100ms);
  auto waited = Clock::now() - t0;
  EXPECT_EQ(werr, ErrClientRequestTimeout());
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(g.Get("other", make, Clock::now() - 1ms).second, ErrClientRequestTimeout());
  EXPECT_EQ(built, 0);

  go = true;
  builder.join();
  auto [v, err] = g.Get("k", make, Clock::now() - 1ms);
  ASSERT_FALSE(err);
  EXPECT_EQ(*v, 7);
  EXPECT_EQ(built, 0);
}

}  // namespace
}  // namespace norvane
