// Function-award administration and the reload against the real MariaDB, and the configured
// awards through the dispatcher and the RPC methods. Tags start with "it-fa-"; each case removes
// its rows before and after.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "award/award.h"
#include "award/funcaward.h"
#include "award/service.h"
#include "proto/api.pb.h"
#include "proto/awards.pb.h"
#include "eventually.h"
#include "on_shards.h"
#include "storage/db/db.h"
#include "test_pool.h"

namespace share::award {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<Grant> Answered(Grant g) { co_return g; }

class FuncAwardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = share::testing::OpenTestPool();
    Clean();
  }
  void TearDown() override { Clean(); }
  void Clean() { ASSERT_TRUE(pool_->Exec(Deadline::After(5s), "DELETE FROM func_award WHERE func LIKE 'it-fa-%'")); }
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(FuncAwardTest, ReloadBuildsBothKinds) {
  FuncAwardStore store(pool_);
  ASSERT_TRUE(store.InsertFuncAwards({0, "it-fa-signin", "m001", R"({"15":100})", 3, 0, "fixed"}));
  ASSERT_TRUE(store.InsertFuncAwards({0, "it-fa-signin", "m002", R"({"1":{"15":10},"3":{"15":30}})", 0, 1, ""}));
  ASSERT_TRUE(store.InsertFuncAwards({0, "it-fa-x", "m001", R"({"x":5})", 0, 0, ""}));
  ASSERT_TRUE(store.InsertFuncAwards({0, "it-fa-bad", "m001", R"({"15":)", 0, 0, ""}));
  EXPECT_EQ(store.GetFuncMap("it-fa-signin_m001"), nullptr) << "nothing before the first reload";
  ASSERT_FALSE(store.InitAwards());

  auto a = store.GetFuncMap("it-fa-signin_m001");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Awards, (Amounts{{15, 100}}));
  EXPECT_EQ(a->LimitNum, 3);
  EXPECT_EQ(a->Remark, "fixed");
  auto b = store.GetFuncMap("it-fa-signin_m002");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->AwardsType, 1);
  EXPECT_EQ(b->AwardsByNum, (std::map<int, Amounts>{{1, {{15, 10}}}, {3, {{15, 30}}}}));
  EXPECT_EQ(store.GetFuncMap("it-fa-x_m001")->Awards, (Amounts{{0, 5}}));
  auto bad = store.GetFuncMap("it-fa-bad_m001");
  ASSERT_NE(bad, nullptr) << "a row with bad award text is kept, empty";
  EXPECT_TRUE(bad->Awards.empty());
}

TEST_F(FuncAwardTest, AdministrationThroughTheRPCMethods) {
  FuncAwardStore store(pool_);
  Awarder awarder(Deps{});
  Service svc(awarder, store);
  awpb::ResponseAwards none;

  pb::FuncAward m;
  m.set_func("it-fa-daily");
  m.set_mch_id("m001");
  m.set_awards(R"({"15":100})");
  m.set_limit_num(2);
  m.set_remark("first");
  ASSERT_FALSE(svc.FuncAwards(m, none));
  EXPECT_TRUE(svc.FuncAwards(m, none)) << "the pair is unique: a second insert is an error";

  // Not visible before a reload, then visible under the plain and the "m-" tag.
  pb::ReqFuncAward q;
  q.set_func("m-it-fa-daily");
  q.set_mch_id("m001");
  pb::RespFuncAwardInfo info;
  ASSERT_FALSE(svc.FuncAwardsInfo(q, info));
  EXPECT_EQ(info.code(), 0);
  EXPECT_EQ(info.msg(), "ok");
  EXPECT_FALSE(info.has_data());
  ASSERT_FALSE(store.InitAwards());
  info.Clear();
  ASSERT_FALSE(svc.FuncAwardsInfo(q, info));
  ASSERT_TRUE(info.has_data());
  EXPECT_EQ(info.data().func(), "it-fa-daily");
  EXPECT_EQ(info.data().awards(), R"({"15":100})");
  EXPECT_EQ(info.data().limit_num(), 2);
  EXPECT_EQ(info.data().remark(), "first");

  // Update changes the row; an update of a pair without a row inserts it.
  m.set_awards(R"({"1":{"15":5}})");
  m.set_awards_type(1);
  ASSERT_FALSE(svc.UpdateFuncAwards(m, none));
  pb::FuncAward fresh = m;
  fresh.set_func("it-fa-new");
  ASSERT_FALSE(svc.UpdateFuncAwards(fresh, none));
  ASSERT_FALSE(store.InitAwards());
  EXPECT_EQ(store.GetFuncMap("it-fa-daily_m001")->AwardsByNum, (std::map<int, Amounts>{{1, {{15, 5}}}}));
  EXPECT_NE(store.GetFuncMap("it-fa-new_m001"), nullptr);
  info.Clear();
  ASSERT_FALSE(svc.FuncAwardsInfo(q, info));
  EXPECT_EQ(info.data().awards(), R"({"1":{"15":5}})");

  pb::ReqFuncAward del;
  del.set_func("it-fa-new");
  del.set_mch_id("m001");
  ASSERT_FALSE(svc.DeleteFuncAwards(del, none));
  ASSERT_FALSE(store.InitAwards());
  EXPECT_EQ(store.GetFuncMap("it-fa-new_m001"), nullptr);

  // An update that matches no row and whose insert then fails (a tag longer than its column)
  // stored nothing: the caller is told.
  pb::FuncAward tooLong = m;
  tooLong.set_func("it-fa-" + std::string(200, 'x'));
  errs::Error err = svc.UpdateFuncAwards(tooLong, none);
  ASSERT_TRUE(err) << "an insert that failed reported as success";
  EXPECT_NE(err.Text().find("func"), std::string::npos) << err.Text();
  auto rows = pool_->QueryRow(Deadline::After(5s), "SELECT COUNT(*) FROM func_award WHERE func LIKE 'it-fa-xxx%'");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Int(0).value_or(-1), 0);
}

// A reload loads first and swaps after: lookups meanwhile answer at once from the map in place,
// however long the reload's query takes (here: until the table is unlocked).
TEST_F(FuncAwardTest, LookupsDoNotWaitForAReloadsQuery) {
  FuncAwardStore store(pool_, FuncAwardOptions{.query_timeout = 60s});
  ASSERT_TRUE(store.InsertFuncAwards({0, "it-fa-live", "m001", R"({"15":100})", 0, 0, ""}));
  ASSERT_FALSE(store.InitAwards());
  ASSERT_TRUE(pool_->Exec(Deadline::After(5s), "UPDATE func_award SET awards=? WHERE func='it-fa-live'", {R"({"15":200})"}));

  auto holder = share::testing::OpenTestPool(1, 1);  // one connection: the lock and the unlock share it
  ASSERT_TRUE(holder->Exec(Deadline::After(10s), "LOCK TABLES func_award WRITE"));
  std::thread reload([&] { EXPECT_FALSE(store.InitAwards()); });
  const bool queryWaits = share::testing::Eventually([&] {
    auto n = pool_->QueryRow(Deadline::After(5s), "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ?",
                             {"select func,mch_id,awards,limit_num,awards_type,remark from func_award%"});
    return n && n->Int(0).value_or(0) > 0;
  });
  auto lookup = std::async(std::launch::async, [&] { return store.GetFuncMap("it-fa-live_m001"); });
  const bool answered = lookup.wait_for(10s) == std::future_status::ready;
  ASSERT_TRUE(holder->Exec(Deadline::After(10s), "UNLOCK TABLES"));
  reload.join();

  EXPECT_TRUE(queryWaits) << "the reload's query never showed up waiting for the table";
  ASSERT_TRUE(answered) << "a lookup waited for the reload's query";
  auto seen = lookup.get();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Awards, (Amounts{{15, 100}})) << "the map in place";
  EXPECT_EQ(store.GetFuncMap("it-fa-live_m001")->Awards, (Amounts{{15, 200}})) << "the reload took effect";
}

TEST_F(FuncAwardTest, ConfiguredAwardsThroughTheDispatcher) {
  FuncAwardStore store(pool_);
  ASSERT_TRUE(store.InsertFuncAwards({0, "it-fa-fixed", "m001", R"({"15":100})", 0, 0, ""}));
  ASSERT_TRUE(store.InsertFuncAwards({0, "it-fa-tiers", "m001", R"({"1":{"15":10},"2":{"15":20}})", 0, 1, ""}));
  ASSERT_TRUE(store.InsertFuncAwards({0, "it-fa-other", "m001", R"({"15":1})", 0, 7, ""}));
  ASSERT_FALSE(store.InitAwards());

  struct Sent {
    uint32_t user;
    std::string optype;
    Amounts amounts;
    std::vector<std::string> ext;
  };
  std::vector<Sent> sent;
  bool refuse = false;
  Awarder awarder(Deps{nullptr, &store, [&](uint32_t u, std::string op, Amounts a, std::vector<std::string> ext,
                                            uint8_t) {
                         sent.push_back({u, std::move(op), std::move(a), std::move(ext)});
                         return Answered(refuse ? Grant::Refused : Grant::Granted);
                       }});
  Service svc(awarder, store);
  awpb::ArgAward arg;
  arg.set_open_id("12345");
  arg.set_mch_id("m001");
  arg.set_share_type("share");
  arg.set_times(2);
  auto call = [&](const std::string& func) {
    arg.set_func(func);
    awpb::ResponseAwards reply;
    // On a shard, as the RPC door awaits it.
    EXPECT_FALSE(share::testing::OnShard(0, svc.ShareAwards(Deadline::After(10s), arg, reply)));
    return reply;
  };

  auto r = call("it-fa-fixed");
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.msg(), "ok");
  EXPECT_EQ(r.prop(), R"({"15":100})");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].user, 12345u);
  EXPECT_EQ(sent[0].optype, "share");
  EXPECT_EQ(sent[0].ext, (std::vector<std::string>{"it-fa-fixed", "share", "share2"}));

  EXPECT_EQ(call("it-fa-tiers").prop(), R"({"15":20})");
  arg.set_times(3);
  r = call("it-fa-tiers");  // no tier for 3: an empty operation still goes out
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.prop(), "null");
  EXPECT_TRUE(sent.back().amounts.empty());
  const size_t before = sent.size();
  r = call("it-fa-other");  // a kind this service does not know grants nothing
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.prop(), "");
  EXPECT_EQ(call("m-it-fa-fixed").prop(), "") << "the dispatcher takes the tag as asked";
  EXPECT_EQ(sent.size(), before);

  refuse = true;
  r = call("it-fa-fixed");
  EXPECT_EQ(r.code(), 5000005);
  EXPECT_EQ(r.msg(), "opdata fail");
  EXPECT_EQ(r.prop(), "");
}

}  // namespace
}  // namespace share::award
