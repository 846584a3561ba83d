// The WeChat app id join against a real MariaDB. App ids start with "it-wx-"; rows are removed
// before and after each test.
#include <gtest/gtest.h>

#include "storage/db/db.h"
#include "test_env.h"
#include "test_pool.h"
#include "wxid/wxid.h"

namespace share::wxid {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<db::Pool> OpenPool() { return share::testing::OpenTestPool(); }

class WxidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = OpenPool();
    Clean();
  }
  void TearDown() override { Clean(); }
  void Clean() {
    auto d = Deadline::After(5s);
    ASSERT_TRUE(pool_->Exec(d, "DELETE a FROM wechat_access a JOIN wechat_relation wr ON a.relation_id = wr.id "
                               "WHERE wr.app_id LIKE 'it-wx-%'"));
    ASSERT_TRUE(pool_->Exec(d, "DELETE FROM wechat_relation WHERE app_id LIKE 'it-wx-%'"));
    ASSERT_TRUE(pool_->Exec(d, "DELETE FROM wechat_appid WHERE wechat_app_id LIKE 'wx-it-%'"));
  }
  // One relation (app, channel) -> access -> merchant app id chain, with the three statuses.
  void Chain(const std::string& app, const std::string& channel, const std::string& mch, const std::string& wx,
             int relStatus, int accessStatus, int appidStatus) {
    auto d = Deadline::After(5s);
    auto rel = pool_->Exec(d, "INSERT INTO wechat_relation(app_id, channel_id, status) VALUES(?,?,?)",
                           {app, channel, relStatus});
    ASSERT_TRUE(rel);
    ASSERT_TRUE(pool_->Exec(d, "INSERT INTO wechat_access(relation_id, wechat_appid, status) VALUES(?,?,?)",
                            {rel->last_insert_id, wx, accessStatus}));
    ASSERT_TRUE(pool_->Exec(d, "INSERT INTO wechat_appid(mch_id, wechat_app_id, status) VALUES(?,?,?)",
                            {mch, wx, appidStatus}));
  }
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(WxidTest, EnabledChainGivesTheAppID) {
  Chain("it-wx-1", "c1", "m-wx", "wx-it-ok", 1, 1, 1);
  Lookup lookup(pool_);
  auto id = lookup.GetWechatAppID(Deadline::After(2s), "m-wx", "it-wx-1", "c1");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, "wx-it-ok");
  // Another merchant, app or channel finds nothing.
  EXPECT_EQ(lookup.GetWechatAppID(Deadline::After(2s), "m-other", "it-wx-1", "c1").error(), db::ErrNoRows);
  EXPECT_EQ(lookup.GetWechatAppID(Deadline::After(2s), "m-wx", "it-wx-1", "c2").error(), db::ErrNoRows);
  EXPECT_EQ(lookup.GetWechatAppID(Deadline::After(2s), "m-wx", "it-wx-2", "c1").error(), db::ErrNoRows);
}

TEST_F(WxidTest, AnyDisabledLinkHidesTheAppID) {
  struct Case {
    const char* app;
    int rel, access, appid;
  } cases[] = {{"it-wx-r", 0, 1, 1}, {"it-wx-a", 1, 0, 1}, {"it-wx-w", 1, 1, 0}};
  Lookup lookup(pool_);
  for (const auto& c : cases) {
    Chain(c.app, "c1", "m-wx", std::string("wx-it-") + c.app, c.rel, c.access, c.appid);
    auto id = lookup.GetWechatAppID(Deadline::After(2s), "m-wx", c.app, "c1");
    ASSERT_FALSE(id.has_value()) << c.app;
    EXPECT_EQ(id.error(), db::ErrNoRows) << c.app;
  }
}

TEST_F(WxidTest, InputIsBoundNotSpliced) {
  Chain("it-wx-q", "c1", "m-wx", "wx-it-q", 1, 1, 1);
  Lookup lookup(pool_);
  auto id = lookup.GetWechatAppID(Deadline::After(2s), "m-wx' OR '1'='1", "it-wx-q", "c1");
  EXPECT_EQ(id.error(), db::ErrNoRows);
}

}  // namespace
}  // namespace share::wxid
