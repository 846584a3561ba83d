#include "base/utils.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "iface_list.h"

namespace share::utils {
namespace {

class FixedRandom : public Random {
 public:
  explicit FixedRandom(int64_t v) : v_(v) {}
  int64_t Intn(int64_t n) override { return v_ % n; }

 private:
  int64_t v_;
};

TEST(Utils, NextInterleavesByWeight) {
  std::vector<int64_t> weights = {4, 2, 2};
  int last = -1;
  int64_t cw = 0;
  std::vector<int> picks;
  for (int i = 0; i < 8; ++i) {
    auto r = NextBy(weights.size(), last, cw, [&](size_t k) { return weights[k]; });
    picks.push_back(r.index + 1);
    last = r.index;
    cw = r.cw;
  }
  EXPECT_EQ(picks, (std::vector<int>{1, 1, 2, 3, 1, 1, 2, 3}));
}

// The candidate list got shorter since the last pick: the step is still (last + 1) mod n, in
// the same round (cw kept unless the step wraps to 0).
TEST(Utils, NextAfterTheListShrank) {
  struct Case {
    std::vector<int64_t> weights;
    int last;
    int64_t cw;
    int index;
    int64_t new_cw;
  } cases[] = {
      {{1, 1, 1}, 3, 1, 1, 1},  // 4 mod 3
      {{1, 1, 1}, 4, 1, 2, 1},  // 5 mod 3
      {{1, 1, 1}, 5, 1, 0, 1},  // 6 mod 3 wraps: a new round
      {{4, 2, 2}, 4, 2, 2, 2},
      {{4, 2}, 9, 4, 0, 2},     // 10 mod 2 wraps: cw 4 - gcd 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "last " << c.last << " n " << c.weights.size());
    auto r = NextBy(c.weights.size(), c.last, c.cw, [&](size_t k) { return c.weights[k]; });
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.cw, c.new_cw);
  }
}

TEST(Utils, NextWithNothingToPick) {
  struct Case {
    std::vector<int64_t> weights;
  } cases[] = {{{}}, {{0, 0, 0}}, {{-3, 0}}};
  for (const auto& c : cases) {
    auto r = NextBy(c.weights.size(), -1, 0, [&](size_t k) { return c.weights[k]; });
    EXPECT_EQ(r.index, -1);
    EXPECT_EQ(r.cw, 0);
  }
  // A negative weight counts as 0: the others are still served and the loop ends.
  std::vector<int64_t> mixed = {-5, 3};
  auto r = NextBy(mixed.size(), -1, 0, [&](size_t k) { return mixed[k]; });
  EXPECT_EQ(r.index, 1);
}

TEST(Utils, NextOverWeighters) {
  struct W : Weighter {
    explicit W(int64_t w) : w_(w) {}
    int64_t Weight() const override { return w_; }
    int64_t w_;
  };
  W a(1), b(3);
  const Weighter* items[] = {&a, &b};
  std::map<int, int> seen;
  int last = -1;
  int64_t cw = 0;
  for (int i = 0; i < 40; ++i) {
    auto r = Next(items, last, cw);
    ++seen[r.index];
    last = r.index;
    cw = r.cw;
  }
  EXPECT_EQ(seen[0], 10);
  EXPECT_EQ(seen[1], 30);
}

TEST(Utils, AtoiWithDefaults) {
  struct Case {
    const char* text;
    int def;
    int want;
  } cases[] = {{"12", 0, 12}, {"-7", 0, -7}, {"+8", 0, 8}, {"12a", 7, 7}, {"12a", 0, 0},
               {"", 3, 3},    {" 1", 5, 5},  {"99999999999", 1, 1}};
  for (const auto& c : cases) EXPECT_EQ(Atoi(c.text, c.def), c.want) << c.text;
  EXPECT_EQ(Atoi64("99999999999"), 99999999999LL);
  EXPECT_EQ(Atoi("12a"), 0);
}

TEST(Utils, ProbHitAndRandInt) {
  FixedRandom r49(49), r50(50);
  EXPECT_TRUE(ProbHit(50, r49));
  EXPECT_FALSE(ProbHit(50, r50));
  EXPECT_FALSE(ProbHit(0, r49));
  EXPECT_FALSE(ProbHit(-5, r49));
  EXPECT_TRUE(ProbHit(100, r50));
  EXPECT_EQ(RandInt(5, 5), 5);
  for (int i = 0; i < 200; ++i) {
    int v = RandInt(9, 3);
    EXPECT_GE(v, 3);
    EXPECT_LE(v, 8);
  }
}

TEST(Utils, IdentifiersAndMembership) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = UUID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id[12], '4');  // version 4
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
  // Several threads at once, across many refills of their random blocks: no id twice.
  std::vector<std::set<std::string>> per(4);
  std::vector<std::thread> ts;
  for (auto& p : per) ts.emplace_back([&p] { for (int i = 0; i < 2000; ++i) p.insert(UUID()); });
  for (auto& t : ts) t.join();
  for (const auto& p : per) ids.insert(p.begin(), p.end());
  EXPECT_EQ(ids.size(), 100u + 4 * 2000u);
  // A forked child does not repeat the ids its parent has yet to hand out.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  (void)UUID();  // the calling thread's block is filled and partly used
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string id = UUID();
    (void)!::write(fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string parent = UUID(), child(32, '\0');
  ASSERT_EQ(::read(fds[0], child.data(), child.size()), 32);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NE(parent, child);
  std::vector<std::string> list = {"a", "b"};
  EXPECT_TRUE(InSliceString("b", list));
  EXPECT_FALSE(InSliceString("c", list));
  std::vector<int32_t> nums = {1, 2};
  EXPECT_TRUE(InSliceInt32(2, nums));
  EXPECT_FALSE(InSliceInt32(3, nums));
}

TEST(Utils, InternalIPIsTheFirstNonLoopbackIPv4) {
  for (const auto& c : share::testing::LocalIPv4Cases()) {
    share::testing::IfaceList list(c.list);
    EXPECT_EQ(ChooseInternalIP(list.head()), c.want) << c.what;
  }
  // On this host: an address the kernel owns, outside 127/8 (empty only without a network).
  std::string ip = GetInternalIP();
  if (!ip.empty()) {
    EXPECT_TRUE(share::testing::IsLocalIPv4(ip)) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

}  // namespace
}  // namespace share::utils
