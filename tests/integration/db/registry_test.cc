// Init / Engine / Close against the real MariaDB.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/db/db.h"
#include "test_env.h"

namespace share::db {
namespace {

using namespace std::chrono_literals;

// The fatal log line goes to standard output; death tests read standard error.
void EngineToStderr(std::string_view name = {}) {
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  (void)Engine(name);
}

TEST(RegistryDeathTest, InitOpensEveryDatabaseOrNone) {
  const std::string host = share::testing::MysqlAddr().Text();
  const std::string user = share::testing::MysqlUser();
  const std::string pswd = share::testing::MysqlPassword();
  const std::string name = share::testing::MysqlDatabase();

  // Wrong password: the server's refusal comes back, nothing is registered, the password is
  // not echoed.
  auto err = Init(host, user, "not-the-password", {DB({name})});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("Error 1045 (28000)"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("not-the-password"), std::string::npos);
  EXPECT_EXIT(EngineToStderr(), ::testing::ExitedWithCode(1), "not connected to the database named " + name);

  // The second database does not exist: the first pool is closed again and the default name
  // (the first) is not served.
  err = Init(host, user, pswd, {DB({name, "db_pool_test_missing_db"}), ParseTime()});
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorNumber(err), 1049u) << err.Text();
  EXPECT_EXIT(EngineToStderr(), ::testing::ExitedWithCode(1), "not connected to the database named " + name);
  EXPECT_EXIT(EngineToStderr("db_pool_test_missing_db"), ::testing::ExitedWithCode(1),
              "not connected to the database named db_pool_test_missing_db");

  // Present: the pool is served under its name and as the default.
  err = Init(host, user, pswd, {DB({name}), MaxIdle(3), MaxCons(4), ParseTime()});
  ASSERT_FALSE(err) << err.Text();
  auto row = Engine().QueryRow(Deadline::After(5s), "SELECT DATABASE()");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->Str(0), name);
  EXPECT_EQ(&Engine(name), &Engine());
  auto shared = EngineShared();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared.get(), &Engine());

  // Pool limits were applied: eight half-second statements at once share four connections
  // (so they take two rounds, never one), and of those four only three stay idle afterwards.
  {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    std::atomic<int> failed{0};
    for (int i = 0; i < 8; ++i) {
      ts.emplace_back([&] {
        if (!shared->QueryRow(Deadline::After(30s), "SELECT SLEEP(0.5)")) ++failed;
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s) << "more than four statements ran at once";
    EXPECT_LE(shared->Stats().open, 3);
    EXPECT_LE(shared->Stats().idle, 3);
  }

  Close();
  EXPECT_EXIT(EngineToStderr(), ::testing::ExitedWithCode(1), "not connected to the database named " + name);
  auto after = shared->QueryRow(Deadline::After(1s), "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), ErrPoolClosed);
}

TEST(Dial, RefusedConnectionFailsAtOnce) {
  PoolConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = share::testing::FreePort();  // nobody listens
  cfg.user = "u";
  cfg.password = "p";
  cfg.database = "d";
  auto pool = Pool::Open(cfg);
  ASSERT_TRUE(pool);
  auto err = (*pool)->Ping(Deadline::After(2s));
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorNumber(err), 2002u) << err.Text();
  EXPECT_EQ((*pool)->Stats().open, 0);
}

// A peer that completes the TCP handshake (the kernel does, from the backlog) but never sends
// the server greeting: the dial must give up at the caller's deadline, or at the pool's connect
// time-out when the caller has none.
TEST(Dial, SilentServerIsBoundedByDeadlineAndConnectTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  PoolConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = ntohs(addr.sin_port);
  cfg.user = "u";
  cfg.password = "p";
  cfg.database = "d";
  // Seconds apart from the caller's deadline, so that neither bound can pass for the other
  // however slow the machine is.
  cfg.connect_timeout_ms = 3000;
  auto pool = Pool::Open(cfg);
  ASSERT_TRUE(pool);

  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  auto err = (*pool)->Ping(Deadline::After(200ms));
  auto took = Clock::now() - t0;
  EXPECT_EQ(err, ErrDeadline) << err.Text();
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2500ms);

  t0 = Clock::now();
  err = (*pool)->Ping(Deadline::None());
  took = Clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "dial tcp 127.0.0.1:" + std::to_string(cfg.port) + ": i/o timeout");
  EXPECT_GE(took, 2990ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ((*pool)->Stats().open, 0);
  ::close(fd);
}

}  // namespace
}  // namespace share::db
