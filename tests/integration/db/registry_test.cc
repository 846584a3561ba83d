// Init / Engine / Close against the real MariaDB.
#include <unistd.h>

#include <chrono>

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

  // Pool limits were applied: four callers may hold connections at once, never a fifth.
  EXPECT_LE(shared->Stats().open, 4);

  Close();
  EXPECT_EXIT(EngineToStderr(), ::testing::ExitedWithCode(1), "not connected to the database named " + name);
  auto after = shared->QueryRow(Deadline::After(1s), "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), ErrPoolClosed);
}

TEST(Registry, UnreachableServerFailsWithinTheConnectTimeout) {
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

}  // namespace
}  // namespace share::db
