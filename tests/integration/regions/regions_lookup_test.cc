// Region names against a real MariaDB. Codes 990000..999999 are reserved for this test and
// removed before and after it.
#include <gtest/gtest.h>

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
  void SetUp() override {
    pool_ = OpenPool();
    Clean();
  }
  void TearDown() override { Clean(); }
  void Clean() {
    auto d = Deadline::After(5s);
    ASSERT_TRUE(pool_->Exec(d, "DELETE FROM province WHERE province_id BETWEEN 990000 AND 999999"));
    ASSERT_TRUE(pool_->Exec(d, "DELETE FROM city WHERE city_id BETWEEN 990000 AND 999999"));
    ASSERT_TRUE(pool_->Exec(d, "DELETE FROM area WHERE area_id BETWEEN 990000 AND 999999"));
  }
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

}  // namespace
}  // namespace share::regions
