#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "norvane/group.h"

namespace norvane {
namespace {

TEST(Group, ConcurrentFirstGetsBuildOnce) {
  Group<std::shared_ptr<int>> g;
  std::atomic<int> built{0};
  std::vector<std::thread> ts;
  std::vector<std::shared_ptr<int>> got(8);
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      got[i] = g.Get("k", [&] {
                  built++;
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
                  return std::pair{std::make_shared<int>(7), Error()};
                }).first;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(built, 1);
  for (auto& v : got) EXPECT_EQ(v, got[0]);
}

TEST(Group, FailureAndCheckerAndArgs) {
  Group<std::shared_ptr<int>> g;
  std::atomic<bool> go{false};
  std::thread builder([&] {
    auto [v, err] = g.Get("k", [&] {
      while (!go) std::this_thread::yield();
      return std::pair{std::shared_ptr<int>(), Error("dial failed")};
    });
    EXPECT_EQ(err.Text(), "dial failed");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread waiter([&] {
    auto [v, err] = g.Get("k", [] { return std::pair{std::make_shared<int>(1), Error()}; });
    // Either it waited for the failed build, or came after it and built its own.
    EXPECT_TRUE(err == ErrValueException() || (!err && *v == 1));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  go = true;
  builder.join();
  waiter.join();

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
