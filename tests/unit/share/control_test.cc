// Building the request control from the merchant caches: the two tags, the refusals with their
// codes and full texts, and the player that cannot be read. The caches are filled the way change
// events fill them; the databases behind the stores are unreachable (or hang), which is the
// point of the player cases.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "share/control.h"
#include "support.h"
#include "units.h"

namespace share::engine {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Accepts connections into its backlog and never answers: a database that hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("silent server");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class ConstructControlTest : public ::testing::Test {
 protected:
  ConstructControlTest() : units_(DeadPool()) {
    units_.limits.UpdateLimitCache("m-ctl", Lim(R"({"daily_ad": 4})"));
    units_.funcs.UpdateFunc("m-ctl", "m-shake_in_game", Func(R"({"platform": 3, "allow_action_type": 6})"));
    units_.funcs.UpdateFunc("m-ctl", "shake_in_game", Func(R"({"platform": 3, "allow_action_type": 7})"));
    units_.funcs.UpdateFunc("m-ctl", "opt", Func(R"({"platform": 3, "opt_channels": ["1001"]})"));
    units_.funcs.UpdateFunc("m-ctl", "web", Func(R"({"platform": 2})"));
    // A merchant with function points and no limit row (the load fails).
    units_.funcs.UpdateFunc("m-nolimit", "x", Func(R"({"platform": 1})"));
  }
  errs::Result<Control> Build(const std::string& mch, const std::string& appType, const std::string& tag,
                              int32_t platform = 1, const std::string& channel = "c0") {
    deps_ = std::make_unique<Deps>(units_.deps);
    return ConstructControl(*deps_, mch, "u1", appType, tag, platform, "2001", channel, 2);
  }
  share::testing::Units units_;
  std::unique_ptr<Deps> deps_;
};

TEST_F(ConstructControlTest, MiniGameTagAndBareTag) {
  auto c = Build("m-ctl", "minigame", "shake_in_game");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(c->funcTag, "m-shake_in_game");
  EXPECT_EQ(c->funCfg->AllowActionType, 6);
  EXPECT_EQ(c->bareTag(), "shake_in_game");
  EXPECT_EQ(c->mchID, "m-ctl");
  EXPECT_EQ(c->appType, "minigame");
  EXPECT_EQ(c->platform, 1);
  EXPECT_EQ(c->AppID, "2001");
  EXPECT_EQ(c->ChannelID, "c0");
  EXPECT_EQ(c->ReportMethod, 2);
  EXPECT_EQ(c->limit->DailyAD, 4);
  EXPECT_EQ(c->player.OpenID, "u1");
  EXPECT_EQ(c->deps(), deps_.get());

  // The counters go under the tag as the request gave it.
  (void)c->checkFuncLimitSavingReset();
  EXPECT_EQ(c->player.Data.FuncStatusMap.count("shake_in_game"), 1u);
  EXPECT_EQ(c->player.Data.FuncStatusMap.count("m-shake_in_game"), 0u);

  // "MiniGame" is another app type: no prefix.
  auto other = Build("m-ctl", "MiniGame", "shake_in_game");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->funcTag, "shake_in_game");
  EXPECT_EQ(other->funCfg->AllowActionType, 7);
}

TEST_F(ConstructControlTest, Refusals) {
  struct Case {
    const char* name;
    std::string mch, appType, tag;
    int32_t platform;
    std::string channel;
    int32_t code;
    std::string text;
  } cases[] = {
      {"unknown tag of a mini-game", "m-ctl", "minigame", "x", 1, "c0", 2000002,
       "appType:minigame funcTag:m-x: func not be found: unknown func tag"},
      {"unknown tag of an app", "m-ctl", "app", "m-shake", 1, "c0", 2000002,
       "appType:app funcTag:m-shake: func not be found: unknown func tag"},
      {"merchant whose points cannot be loaded", "m-unknown", "app", "x", 1, "c0", 2000002,
       "appType:app funcTag:x: func not be found: unknown func tag"},
      {"point disabled on the platform", "m-ctl", "app", "web", 1, "c0", 2000003,
       "appType:app funcTag:web: func disable in the platform: this func tag have been disabled on the platform"},
      {"point disabled on the channel", "m-ctl", "app", "opt", 1, "1001", 2000008,
       "this func tag have been disabled on the channel"},
      {"merchant without limits", "m-nolimit", "app", "x", 1, "c0", 100001,
       "the merchant limit not be found: system errs"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Build(tc.mch, tc.appType, tc.tag, tc.platform, tc.channel);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(errs::ErrCode(errs::Root(c.error())), tc.code);
    EXPECT_EQ(c.error().Text(), tc.text);
  }
  // The channel refusal is the table value itself; a channel that only starts alike passes.
  EXPECT_EQ(Build("m-ctl", "app", "opt", 1, "1001").error(), errs::ChannelDisabled);
  EXPECT_TRUE(Build("m-ctl", "app", "opt", 1, "10011").has_value());
  EXPECT_TRUE(Build("m-ctl", "app", "web", 2).has_value());
}

// A player store that hangs costs the request its player budget and no more; the request goes
// on with a new player and still gets a decision. Nothing else bounds the wait here (the pool's
// own dial limit is a minute), so a load that ignored the budget would hang for that minute.
//
// Each case's wait must last at least its budget, which no load can break; the 500 ms case must
// also end within 4 s, which leaves a loaded machine seconds of slack. A bound that does not come
// from `player_timeout` cannot pass both: one of 4 s or more fails the first case, a shorter one
// the second.
TEST(ConstructControlPlayer, HangingStoreGivesANewPlayerInTime) {
  SilentServer silent;
  db::PoolConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = silent.port();
  cfg.user = "share";
  cfg.database = "share";
  cfg.connect_timeout_ms = 60000;
  auto hanging = db::Pool::Open(cfg);
  ASSERT_TRUE(hanging.has_value());
  // Limits and function points come from the caches filled here; only the player is read from
  // the hanging store.
  share::testing::Units units(*hanging);
  units.limits.UpdateLimitCache("m-slow", Lim(R"({"ad_channel_appid": {"c0": ["2001"]}})"));
  units.funcs.UpdateFunc("m-slow", "signin", Func(R"({"platform": 1, "allow_action_type": 4})"));
  ASSERT_EQ(units.deps.player_timeout, 500ms) << "the service's player budget";

  struct Case {
    std::chrono::milliseconds budget;
    std::chrono::milliseconds below;  // the wait must end before this
  } cases[] = {{500ms, 4000ms}, {4000ms, 30000ms}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.budget.count());
    Deps deps = units.deps;
    deps.player_timeout = tc.budget;
    auto start = std::chrono::steady_clock::now();
    auto c = ConstructControl(deps, "m-slow", "u1", "app", "signin", 1, "2001", "c0", 0);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_GE(took, tc.budget) << "gave up before the player budget";
    EXPECT_LT(took, tc.below) << "waited past the player budget";
    EXPECT_EQ(c->player.Data, players::PlayerData{});
    EXPECT_EQ(c->getAction(), ActionAD);
  }
}

}  // namespace
}  // namespace share::engine
