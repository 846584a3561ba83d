// Two share-server processes, as they are deployed: the same MariaDB and Redis, one name in
// Nacos. Requests for one player that reach both at once must all count: every advert report
// answered as counted is in the MySQL row and in its Redis copy, and the two copies are equal.
// Merchant "it-two" belongs to this test.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "../norvane/helpers.h"
#include "norvane/client.h"
#include "norvane/registry/registry.h"
#include "players/players.h"
#include "proto/api.pb.h"
#include "storage/db/db.h"
#include "storage/redis/redis.h"
#include "test_env.h"
#include "test_pool.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvane::testing::Process;
using share::Deadline;
namespace db = share::db;
namespace redis = share::redis;

// Clean deletes by this merchant in three tables and under the "sv2:it-two:" key prefix, so rows
// and keys of other merchants in the same stores are left alone.
constexpr const char* kMch = "it-two";
// One name in three places that must agree: the server's own `name`, the service the client
// registers, and the prefix of the called method, "share-two.Report".
constexpr const char* kName = "share-two";

// One instance: its apollo-lite serving its document, and the share-server it configures.
struct Instance {
  // The parameter hides the member of the same name, hence `this->dir` in the body. The order
  // matters: rpcPort is chosen before Document writes it out, and apollo-lite is listening before
  // the server that reads from it starts.
  Instance(const fs::path& dir, int n, uint16_t nacosPort) : dir(dir / ("instance" + std::to_string(n))) {
    fs::create_directories(this->dir / "apollo");
    rpcPort = share::testing::FreePort();
    // The temporary stream closes at the end of this statement, so the whole document is on disk
    // before apollo-lite is started.
    std::ofstream(this->dir / "apollo" / "server.yaml") << Document(nacosPort);
    apolloPort = share::testing::FreePort();
    apollo = std::make_unique<Process>(APOLLO_LITE_BIN,
                                       std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(apolloPort),
                                                                "--dir", (this->dir / "apollo").string()});
    // A constructor cannot use ASSERT_TRUE, which returns from the function. A timeout here is
    // recorded as a failure and the server is started all the same.
    EXPECT_TRUE(share::testing::WaitForPort("127.0.0.1", apolloPort, 10s));
    // `env -C` makes the instance's own directory the working directory, so relative paths of the
    // two servers do not meet.
    server = std::make_unique<Process>(
        "/usr/bin/env", std::vector<std::string>{"-C", this->dir.string(), "orvetta_appid=share-two",
                                                 "orvetta_cluster=default", "orvetta_namespaces=server.yaml",
                                                 "orvetta_ip=127.0.0.1:" + std::to_string(apolloPort),
                                                 "orvetta_tagname=yaml", "SHARE_RPC_HOST=127.0.0.1", SHARE_SERVER_BIN});
  }

  // The two instances' documents differ in rpc_port alone; MySQL, Redis, the Nacos port and the
  // name are shared, which is what makes the instances compete for the same player.
  std::string Document(uint16_t nacosPort) const {
    std::ostringstream y;
    y << "runmode: test\nname: " << kName << "\nrpc_port: " << rpcPort << "\nhttp_port: 0\n"
      << "mysql:\n  addr: " << share::testing::MysqlAddr().Text() << "\n  user: " << share::testing::MysqlUser()
      << "\n  password: " << share::testing::MysqlPassword() << "\n  db: [" << share::testing::MysqlDatabase()
      << "]\n  max_open: 32\n  max_idle: 16\n"
      << "redis:\n  addr: " << share::testing::RedisAddr().Text() << "\n  pool_size: 32\n  pool_timeout: 3\n"
      << "award_redis:\n  addr: " << share::testing::RedisAddr().Text() << "\n  pool_size: 4\n  pool_timeout: 3\n"
      << "nacos:\n  ip: 127.0.0.1\n  port: " << nacosPort << "\n"
      << "log:\n  file: \"\"\n  level: warn\n";
    return y.str();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(rpcPort); }

  fs::path dir;
  uint16_t rpcPort = 0;
  uint16_t apolloPort = 0;
  std::unique_ptr<Process> apollo;
  // Declared after apollo, so it is destroyed first: the server goes before the process that
  // serves its configuration.
  std::unique_ptr<Process> server;
};

class TwoInstancesTest : public ::testing::Test {
 protected:
  // Clean runs before the inserts because an aborted run may have left rows behind. The merchant's
  // rows and Nacos are in place before any server starts. If an ASSERT here fails, gtest skips the
  // test body but still calls TearDown, which copes with no instances and a null nacos_.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("two-instances-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pool_ = share::testing::OpenTestPool();
    redis::Options ro;
    ro.addr = share::testing::RedisAddr().Text();
    cache_ = redis::Client::New(ro);
    Clean();
    Exec("INSERT INTO `limit` (mch_id, conf) VALUES (?, ?)", {kMch, R"({"daily_ad_app": 0})"});
    Exec("INSERT INTO func (mch_id, tag, conf) VALUES (?,?,?)",
         {kMch, "adv", R"({"tag":"adv","allow_action_type":4,"platform":3})"});

    nacosPort_ = share::testing::FreePort();
    nacos_ = std::make_unique<Process>(NACOS_LITE_BIN,
                                       std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(nacosPort_)});
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", nacosPort_, 10s));
    // Both instances are started before either is waited for, so their start-up times overlap
    // instead of adding up.
    for (int n = 1; n <= 2; ++n) instances_.push_back(std::make_unique<Instance>(dir_, n, nacosPort_));
    for (auto& i : instances_) {
      ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", i->rpcPort, 30s)) << i->server->Output();
    }
  }
  // The instances go before Clean: a server still running could write the player's row or key
  // again after the delete.
  void TearDown() override {
    instances_.clear();
    nacos_.reset();
    Clean();
    fs::remove_all(dir_);
  }

  // The ASSERT returns from Exec only. The caller carries on with its next statement, with the
  // test already marked as failed.
  void Exec(std::string_view sql, const db::Params& params = {}) {
    auto r = pool_->Exec(Deadline::After(5s), sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  void Clean() {
    Exec("DELETE FROM players WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM func WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM `limit` WHERE mch_id = ?", {kMch});
    auto keys = cache_->Do(Deadline::After(2s), {"KEYS", std::string("sv2:") + kMch + ":*"});
    ASSERT_TRUE(keys) << keys.error().Text();
    for (const auto& k : keys->elements) (void)cache_->Del(Deadline::After(2s), k.str);
  }

  // A client that calls this instance only.
  static std::unique_ptr<norvane::Client> ClientOf(const Instance& i) {
    // The registry holds this one fixed address and does not ask Nacos, so the test decides which
    // instance gets each report.
    auto registry = std::make_shared<norvane::DefaultRegistry>();
    registry->AddService(kName, i.Addr());
    return std::unique_ptr<norvane::Client>(
        norvane::Client::NewClient({norvane::WithRegistry(registry), norvane::WithHeartbeatInterval(0)}));
  }

  fs::path dir_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<redis::Client> cache_;
  uint16_t nacosPort_ = 0;
  std::unique_ptr<Process> nacos_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

TEST_F(TwoInstancesTest, OverlappingReportsOfOnePlayerAllCountInBothStores) {
  constexpr int kPerInstance = 16;
  const std::string openid = "7" + std::to_string(::getpid());
  std::vector<std::unique_ptr<norvane::Client>> clients;
  for (auto& i : instances_) clients.push_back(ClientOf(*i));

  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> failures;
  // The count must equal the number of threads, 2 * 16 = 32, each arriving once. With fewer
  // threads than that, all of them would wait forever.
  std::latch start(2 * kPerInstance);
  std::vector<std::thread> callers;
  for (int n = 0; n < 2 * kPerInstance; ++n) {
    callers.emplace_back([&, n] {
      pb::ArgReport a;
      a.set_openid(openid);
      a.set_mch_id(kMch);
      a.set_app_type("app");
      a.set_func("adv");
      a.set_type("ad");
      a.set_result(1);
      a.set_platform(1);
      a.set_app_id("7901");
      a.set_channel_id("7902");
      // Every report has its own ids, "two-0" to "two-31", so these are 32 distinct reports and
      // not repeats of one.
      a.set_uuid("two-" + std::to_string(n));
      a.set_req_id("two-" + std::to_string(n));
      pb::ReplyReport reply;
      start.arrive_and_wait();
      // Even n goes to the first instance and odd n to the second, 16 each, and the threads of one
      // instance share its client.
      norvane::Error err = clients[n % 2]->Call(norvane::CallContext::WithTimeout(10s), std::string(kName) + ".Report",
                                                a, &reply);
      if (!err && reply.status() == 0) {
        ok++;
      } else {
        std::lock_guard l(mu);
        failures.push_back(err ? err.Text() : "status " + std::to_string(reply.status()));
      }
    });
  }
  // After the joins no caller is left, so the clients can be closed, `failures` read without the
  // lock, and the stores compared with a final `ok`.
  for (auto& t : callers) t.join();
  for (auto& c : clients) c->Close();

  auto row = pool_->QueryRow(Deadline::After(5s), "SELECT `data` FROM players WHERE `mch_id`=? AND `openid`=?",
                             {kMch, openid});
  ASSERT_TRUE(row) << row.error().Text();
  auto stored = share::players::Decode(row->Str(0));
  ASSERT_TRUE(stored) << stored.error().Text();
  auto copy = cache_->Get(Deadline::After(2s), share::players::CacheKey(kMch, openid));
  ASSERT_TRUE(copy) << copy.error().Text();

  // Errors are allowed (the client reports again); a count answered and then lost is not.
  EXPECT_EQ(stored->TodayAppAD, ok.load());
  // The player starts with no row, so the total equals today's count. The match is exact: with 30
  // reports answered as counted, a stored 29 is a lost update, and 31 fails as well.
  EXPECT_EQ(stored->AppAD, ok.load());
  EXPECT_EQ(stored->FuncStatusMap["adv"].Val, ok.load());
  // Compares the stored text itself, not decoded fields, so a difference in any field shows, not
  // just in the counters above.
  EXPECT_EQ(*copy, row->String(0)) << "the Redis copy and the MySQL row differ";
  // Most reports got through: the test is about overlap, not errors.
  std::string failed;
  for (const auto& f : failures) failed += "\n  " + f;
  // 3 * 16 / 2 = 24, so at least 24 of the 32 reports must succeed.
  EXPECT_GE(ok.load(), 3 * kPerInstance / 2) << "reports answered with an error:" << failed;
  // Reached after failed EXPECTs only; a failed ASSERT above has already left the test without
  // printing the servers' output.
  if (HasFailure()) {
    for (auto& i : instances_) std::cerr << i->server->Output();
  }
}

}  // namespace
