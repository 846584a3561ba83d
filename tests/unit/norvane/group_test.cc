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

}  // namespace
}  // namespace norvane
