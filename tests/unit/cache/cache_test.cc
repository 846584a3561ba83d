/*
 * Exercises a store that keeps typed values under string keys, in a default map and in named
 * groups beside it. Put and Read pick the form of the call from an optional group, so the
 * parameterized tests run the same steps on both. A lookup gives a shared pointer that is empty
 * when the key, the group or the type does not fit, so most checks use it as a truth value. The
 * last two tests put threads on one cache: first writes racing to a new group, then writes, reads
 * and prefix resets together.
 */
#include "storage/cache/cache.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"

namespace share::cache {
namespace {

using Group = std::optional<std::string_view>;

// Values are stored as const, which is why Read asks for const int.
void Put(Cache& c, std::string_view key, int v, Group g) {
  if (g) c.Set(key, v, *g);
  else c.Set(key, v);
}
std::shared_ptr<const int> Read(const Cache& c, std::string_view key, Group g) {
  return g ? c.Get<const int>(key, *g) : c.Get<const int>(key);
}

// The same rules hold for the default store and for a named group.
class CacheStores : public ::testing::TestWithParam<Group> {};

// The prefix is compared byte by byte, not by key part. With "m1&" the keys "m1&a", "m1&b&c" and
// "m1&" itself go, while "m1" is too short and "m10&a" differs at its third byte.
TEST_P(CacheStores, ResetPrefixIsByteWise) {
  Cache c;
  Group g = GetParam();
  for (auto key : {"m1&a", "m1&", "m1", "m10&a", "m1&b&c"}) Put(c, key, 1, g);
  if (g) c.ResetPrefix("m1&", *g);
  else c.ResetPrefix("m1&");
  EXPECT_FALSE(Read(c, "m1&a", g));
  EXPECT_FALSE(Read(c, "m1&", g));
  EXPECT_FALSE(Read(c, "m1&b&c", g));
  EXPECT_TRUE(Read(c, "m1", g));
  EXPECT_TRUE(Read(c, "m10&a", g));

  // An empty prefix matches any key, so this clears the store.
  if (g) c.ResetPrefix("", *g);
  else c.ResetPrefix("");
  EXPECT_FALSE(Read(c, "m1", g));
  EXPECT_FALSE(Read(c, "m10&a", g));
}

TEST_P(CacheStores, SetOverwritesAndResetRemovesOneKey) {
  Cache c;
  Group g = GetParam();
  Put(c, "k", 1, g);
  auto held = Read(c, "k", g);
  Put(c, "k", 2, g);
  Put(c, "other", 3, g);
  ASSERT_TRUE(Read(c, "k", g));
  EXPECT_EQ(*Read(c, "k", g), 2);
  EXPECT_EQ(*held, 1);  // a reader's copy outlives the overwrite

  if (g) c.Reset("k", *g);
  else c.Reset("k");
  EXPECT_FALSE(Read(c, "k", g));
  EXPECT_EQ(*Read(c, "other", g), 3);
  if (g) c.Reset("never-set", *g);
  else c.Reset("never-set");
}

// Group{} is the empty optional and stands for the default store.
INSTANTIATE_TEST_SUITE_P(DefaultAndGroup, CacheStores, ::testing::Values(Group{}, Group{"content@weight"}),
                         [](const auto& info) { return info.param ? std::string("Group") : std::string("Default"); });

TEST(Cache, StoresAndGroupsAreSeparate) {
  Cache c;
  c.Set("m1&k", std::string("default"));
  c.Set("m1&k", std::string("weight"), "content@weight");
  c.Set("m1&k", std::string("special"), "channel@special");
  EXPECT_EQ(*c.Get<const std::string>("m1&k"), "default");
  EXPECT_EQ(*c.Get<const std::string>("m1&k", "content@weight"), "weight");
  EXPECT_EQ(*c.Get<const std::string>("m1&k", "channel@special"), "special");

  c.ResetPrefix("m1&", "content@weight");
  EXPECT_FALSE(c.Get<const std::string>("m1&k", "content@weight"));
  EXPECT_TRUE(c.Get<const std::string>("m1&k"));
  EXPECT_TRUE(c.Get<const std::string>("m1&k", "channel@special"));
}

TEST(Cache, UnknownGroupFindsNothingAndResetsNothing) {
  Cache c;
  c.Set("k", 1);
  EXPECT_FALSE(c.Get<const int>("k", "never@written"));
  // Resets of a group nobody wrote to must not fall back to the default store, where "k" has to
  // survive.
  c.Reset("k", "never@written");
  c.ResetPrefix("", "never@written");
  EXPECT_FALSE(c.Get<const int>("k", "never@written"));
  EXPECT_TRUE(c.Get<const int>("k"));
}

TEST(Cache, EmptiedGroupStaysUsable) {
  Cache c;
  c.Set("a", 1, "g");
  c.Set("b", 2, "g");
  // Taking the last key out must not leave the group in a state that loses the next write.
  c.Reset("a", "g");
  c.Reset("b", "g");
  EXPECT_FALSE(c.Get<const int>("a", "g"));
  EXPECT_FALSE(c.Get<const int>("b", "g"));
  c.Set("c", 3, "g");
  ASSERT_TRUE(c.Get<const int>("c", "g"));
  EXPECT_EQ(*c.Get<const int>("c", "g"), 3);
}

TEST(Cache, ValuesKeepTheirType) {
  struct Rotation {
    int next = 0;
  };
  Cache c;
  c.Set("s", std::string("text"));
  EXPECT_FALSE(c.Get<const int>("s"));          // another type
  EXPECT_FALSE(c.Get<std::string>("s"));        // stored const: no writable handle
  EXPECT_TRUE(c.Get<const std::string>("s"));

  // A shared, mutable record (guarded by its owner) comes back as the same object.
  auto r = std::make_shared<Rotation>();
  // A shared_ptr handed to Set is stored as the object it points to, not as a value of pointer
  // type, so Get<Rotation> finds it.
  c.Set("r", r, "domain@rotation");
  auto back = c.Get<Rotation>("r", "domain@rotation");
  ASSERT_EQ(back, r);
  back->next = 5;
  // A mutable record may be read as const; the reverse is refused, as shown above for the string.
  EXPECT_EQ(c.Get<const Rotation>("r", "domain@rotation")->next, 5);
}

// Racing first writes to a group must land in one map: every key written is found.
TEST(Cache, ConcurrentFirstWritesShareOneGroup) {
  for (int round = 0; round < 50; ++round) {
    Cache c;
    // A new cache and group name in each round, so that each round has a first write to race for.
    const std::string group = "race@" + std::to_string(round);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        // The threads wait for one another so that their Set calls start close together; otherwise
        // the first could be done before the last begins.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        c.Set("k" + std::to_string(t), t, group);
      });
    }
    for (auto& t : ts) t.join();
    for (int t = 0; t < kThreads; ++t) {
      auto v = c.Get<const int>("k" + std::to_string(t), group);
      // A key would be missing here if two threads had each made a map for the group and one had
      // replaced the other.
      ASSERT_TRUE(v) << "round " << round << " key " << t;
      EXPECT_EQ(*v, t);
    }
  }
}

TEST(Cache, ReadersWritersAndResetsRunTogether) {
  Cache c;
  std::atomic<bool> stop{false};
  std::atomic<long> hits{0}, wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // The value i tells which key it belongs to: 47 is only written under "m7&" plus the
        // number of the thread.
        std::string key = "m" + std::to_string(i % 10) + "&" + std::to_string(t);
        c.Set(key, i, "g");
        c.Set(key, i);
      }
    });
  }
  ts.emplace_back([&] {
    while (!stop) {
      c.ResetPrefix("m3&", "g");
      c.ResetPrefix("m4&");
    }
  });
  for (int t = 0; t < 3; ++t) {
    ts.emplace_back([&] {
      while (!stop) {
        for (int m = 0; m < 10; ++m) {
          // Only the keys of writer 0 are read.
          std::string key = "m" + std::to_string(m) + "&0";
          // Key "m<m>&0" is only ever written with values i where i % 10 == m: anything else
          // read under it is another key's value or a torn one.
          for (auto v : {c.Get<const int>(key, "g"), c.Get<const int>(key)}) {
            if (!v) continue;
            ++hits;
            if (*v % 10 != m) ++wrong;
          }
        }
      }
    });
  }
  // At least 300 ms of it, and on a slow machine until the readers have seen enough values.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(share::testing::Eventually(
      [&] { return std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(300) && hits > 1000; },
      std::chrono::seconds(60)));
  // Must be set before the joins, or they would wait forever. The check above is an EXPECT, so
  // this line is reached even after a timeout.
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_GT(hits.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Keys untouched by the resets are all present at the end.
  for (int t = 0; t < 3; ++t) EXPECT_TRUE(c.Get<const int>("m1&" + std::to_string(t), "g"));
}

}  // namespace
}  // namespace share::cache
