// The WeChat app id join against a real MariaDB, by the blocking and the coroutine form. App ids
// start with "it-wx-", each test has its own, and a test removes the rows it wrote (the tests run
// in parallel).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "on_shards.h"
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
  void SetUp() override { pool_ = OpenPool(); }
  void TearDown() override {
    auto d = Deadline::After(5s);
    for (const auto& app : apps_) {
      ASSERT_TRUE(pool_->Exec(d, "DELETE a FROM wechat_access a JOIN wechat_relation wr ON a.relation_id = wr.id "
                                 "WHERE wr.app_id = ?", {app}));
      ASSERT_TRUE(pool_->Exec(d, "DELETE FROM wechat_relation WHERE app_id = ?", {app}));
    }
    for (const auto& wx : wxs_) ASSERT_TRUE(pool_->Exec(d, "DELETE FROM wechat_appid WHERE wechat_app_id = ?", {wx}));
  }
  // One relation (app, channel) -> access -> merchant app id chain, with the three statuses.
  void Chain(const std::string& app, const std::string& channel, const std::string& mch, const std::string& wx,
             int relStatus, int accessStatus, int appidStatus) {
    apps_.insert(app);
    wxs_.insert(wx);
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
  std::set<std::string> apps_, wxs_;  // what this test wrote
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

// An answer as the tests compare it: the app id, or which error (by identity, as callers tell
// "no row" from a failure) and its text.
std::string Text(const errs::Result<std::string>& id) {
  if (id) return *id;
  const errs::Error& e = id.error();
  const char* kind = "other";
  if (e == db::ErrNoRows) kind = "no rows";
  if (e == db::ErrDeadline) kind = "deadline";
  if (e == db::ErrPoolClosed) kind = "closed";
  return std::string("<") + kind + ": " + e.Text() + ">";
}

boost::asio::awaitable<std::string> AppIDAsync(Lookup& lookup, Deadline dl, std::string mch, std::string app,
                                               std::string channel) {
  auto id = co_await lookup.GetWechatAppIDAsync(dl, std::move(mch), std::move(app), std::move(channel));
  co_return Text(id);
}

// On a shard (awaiting the pool's own connections there) the coroutine form answers what the
// blocking form answers: the app id, no row, and each way of failing.
TEST_F(WxidTest, CoroutineFormAnswersAsTheBlockingForm) {
  Chain("it-wx-co", "c1", "m-wx", "wx-it-co", 1, 1, 1);
  Chain("it-wx-co-off", "c1", "m-wx", "wx-it-co-off", 1, 0, 1);
  auto closed = OpenPool();
  closed->Close();
  auto dead = share::testing::OpenDeadPool();
  const auto past = Deadline::At(Deadline::Clock::now() - 1s);
  const std::string noRows = "<no rows: " + db::ErrNoRows.Text() + ">";
  struct Case {
    const char* name;
    std::shared_ptr<db::Pool> pool;
    Deadline deadline;
    std::string app;
    std::string want;  // "" for a dial error, whose text names the port
  };
  const Case cases[] = {
      {"found", pool_, Deadline::After(5s), "it-wx-co", "wx-it-co"},
      {"no relation", pool_, Deadline::After(5s), "it-wx-co-none", noRows},
      {"access disabled", pool_, Deadline::After(5s), "it-wx-co-off", noRows},
      {"deadline passed", pool_, past, "it-wx-co", "<deadline: " + db::ErrDeadline.Text() + ">"},
      {"pool closed", closed, Deadline::After(5s), "it-wx-co", "<closed: " + db::ErrPoolClosed.Text() + ">"},
      {"nothing listening", dead, Deadline::After(5s), "it-wx-co", ""},
  };
  for (unsigned i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Lookup lookup(c.pool);
    std::string want = Text(lookup.GetWechatAppID(c.deadline, "m-wx", c.app, "c1"));
    if (c.want.empty()) {
      EXPECT_TRUE(want.starts_with("<other: ")) << want;
    } else {
      EXPECT_EQ(want, c.want);
    }
    EXPECT_EQ(share::testing::OnShard(i, AppIDAsync(lookup, c.deadline, "m-wx", c.app, "c1")), want);
  }
}

}  // namespace
}  // namespace share::wxid
