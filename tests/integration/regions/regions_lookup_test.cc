// Region names against a real MariaDB, by the blocking and the coroutine forms. Codes
// 970000..979999 and 990000..999999 are reserved for these tests (the material test keeps to
// 980000..989999): each fixture keeps to its own block of 10000 codes
// and removes it before and after its tests (they run in parallel).
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "on_shards.h"
#include "regions/regions.h"
#include "storage/db/db.h"
#include "test_env.h"
#include "test_pool.h"

namespace share::regions {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<db::Pool> OpenPool() { return share::testing::OpenTestPool(); }

class RegionsLookupTest : public ::testing::Test {
 protected:
  explicit RegionsLookupTest(int32_t first = 990000) : first_(first) {}
  void SetUp() override {
    pool_ = OpenPool();
    Clean();
  }
  void TearDown() override { Clean(); }
  void Clean() {
    auto d = Deadline::After(5s);
    const int32_t last = first_ + 9999;
    ASSERT_TRUE(pool_->Exec(d, "DELETE FROM province WHERE province_id BETWEEN ? AND ?", {first_, last}));
    ASSERT_TRUE(pool_->Exec(d, "DELETE FROM city WHERE city_id BETWEEN ? AND ?", {first_, last}));
    ASSERT_TRUE(pool_->Exec(d, "DELETE FROM area WHERE area_id BETWEEN ? AND ?", {first_, last}));
  }
  const int32_t first_;  // the block of codes the fixture's tests write
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(RegionsLookupTest, NamesByCodeAndTheirShortForms) {
  auto d = Deadline::After(5s);
  ASSERT_TRUE(pool_->Exec(d, "INSERT INTO province(province_id, name) VALUES(990000, '新疆维吾尔自治区')"));
  ASSERT_TRUE(pool_->Exec(d, "INSERT INTO city(city_id, name) VALUES(990100, '乌鲁木齐市')"));
  ASSERT_TRUE(pool_->Exec(d, "INSERT INTO area(area_id, name) VALUES(990102, '市中市')"));
  Lookup lookup(pool_);
  auto p = lookup.GetProvinceName(Deadline::After(2s), 990000);
  auto c = lookup.GetCityName(Deadline::After(2s), 990100);
  auto a = lookup.GetAreaName(Deadline::After(2s), 990102);
  ASSERT_TRUE(p && c && a);
  EXPECT_EQ(*p, "新疆维吾尔自治区");
  EXPECT_EQ(ShortName("province", *p), "新疆");
  EXPECT_EQ(ShortName("city", *c), "乌鲁木齐");
  EXPECT_EQ(ShortName("area", *a), "中");

  EXPECT_EQ(lookup.GetProvinceName(Deadline::After(2s), 990100).error(), db::ErrNoRows);
  EXPECT_EQ(lookup.GetCityName(Deadline::After(2s), 990000).error(), db::ErrNoRows);
  EXPECT_EQ(lookup.GetAreaName(Deadline::After(2s), 999999).error(), db::ErrNoRows);
}

class RegionsCoroutineTest : public RegionsLookupTest {
 protected:
  RegionsCoroutineTest() : RegionsLookupTest(970000) {}
};

// An answer as the tests compare it: the name, or which error (by identity, as callers tell
// "no row" from a failure) and its text.
std::string Text(const errs::Result<std::string>& name) {
  if (name) return *name;
  const errs::Error& e = name.error();
  const char* kind = "other";
  if (e == db::ErrNoRows) kind = "no rows";
  if (e == db::ErrDeadline) kind = "deadline";
  if (e == db::ErrPoolClosed) kind = "closed";
  return std::string("<") + kind + ": " + e.Text() + ">";
}

using BlockingName = errs::Result<std::string> (Lookup::*)(Deadline, int32_t);
using CoroutineName = boost::asio::awaitable<errs::Result<std::string>> (Lookup::*)(Deadline, int32_t);

boost::asio::awaitable<std::string> NameAsync(Lookup& lookup, CoroutineName level, Deadline dl, int32_t code) {
  auto name = co_await (lookup.*level)(dl, code);
  co_return Text(name);
}

// On a shard (awaiting the pool's own connections there) each coroutine form answers what its
// blocking form answers: the name, no row, and each way of failing.
TEST_F(RegionsCoroutineTest, CoroutineFormsAnswerAsTheBlockingForms) {
  auto d = Deadline::After(5s);
  ASSERT_TRUE(pool_->Exec(d, "INSERT INTO province(province_id, name) VALUES(970000, '新疆维吾尔自治区')"));
  ASSERT_TRUE(pool_->Exec(d, "INSERT INTO city(city_id, name) VALUES(970100, '乌鲁木齐市')"));
  ASSERT_TRUE(pool_->Exec(d, "INSERT INTO area(area_id, name) VALUES(970102, '天山区')"));
  auto closed = OpenPool();
  closed->Close();
  auto dead = share::testing::OpenDeadPool();
  const auto past = Deadline::At(Deadline::Clock::now() - 1s);
  const std::string noRows = "<no rows: " + db::ErrNoRows.Text() + ">";
  const std::string late = "<deadline: " + db::ErrDeadline.Text() + ">";
  const std::string shut = "<closed: " + db::ErrPoolClosed.Text() + ">";
  struct Level {
    const char* name;
    BlockingName blocking;
    CoroutineName coroutine;
    int32_t code;
    std::string want;
  };
  const Level levels[] = {
      {"province", &Lookup::GetProvinceName, &Lookup::GetProvinceNameAsync, 970000, "新疆维吾尔自治区"},
      {"city", &Lookup::GetCityName, &Lookup::GetCityNameAsync, 970100, "乌鲁木齐市"},
      {"area", &Lookup::GetAreaName, &Lookup::GetAreaNameAsync, 970102, "天山区"},
  };
  struct Case {
    const char* name;
    std::shared_ptr<db::Pool> pool;
    Deadline deadline;
    bool known;        // the level's own code, else one without a row
    std::string want;  // "found": the level's name; "" for a dial error, whose text names the port
  };
  const Case cases[] = {
      {"found", pool_, Deadline::After(5s), true, "found"},
      {"no row", pool_, Deadline::After(5s), false, noRows},
      {"deadline passed", pool_, past, true, late},
      {"pool closed", closed, Deadline::After(5s), true, shut},
      {"nothing listening", dead, Deadline::After(5s), true, ""},
  };
  unsigned shard = 0;
  for (const auto& l : levels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(l.name) + ", " + c.name);
      Lookup lookup(c.pool);
      const int32_t code = c.known ? l.code : 979999;
      std::string want = Text((lookup.*l.blocking)(c.deadline, code));
      if (c.want.empty()) {
        EXPECT_TRUE(want.starts_with("<other: ")) << want;
      } else {
        EXPECT_EQ(want, c.want == "found" ? l.want : c.want);
      }
      EXPECT_EQ(share::testing::OnShard(shard++, NameAsync(lookup, l.coroutine, c.deadline, code)), want);
    }
  }
}

}  // namespace
}  // namespace share::regions
