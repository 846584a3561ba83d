#pragma once
// Helpers of the decision tests: a Control filled by hand from JSON configuration, a player
// store that has no database behind it, and fixed or seeded random draws.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "base/utils.h"
#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "players/players.h"
#include "share/control.h"
#include "storage/db/db.h"
#include "test_env.h"

namespace share::engine::testsupport {

// A pool whose every statement fails at once (nothing listens on its port): the decision code
// saves players now and then, and those saves must neither block nor need a server here.
inline std::shared_ptr<db::Pool> DeadPool() {
  db::PoolConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = share::testing::FreePort();
  cfg.user = "nobody";
  cfg.database = "none";
  cfg.connect_timeout_ms = 200;
  auto pool = db::Pool::Open(cfg);
  if (!pool) throw std::runtime_error("open pool: " + pool.error().Text());
  return *pool;
}

inline const players::Repository& DeadRepo() {
  static players::Repository repo(DeadPool(), std::shared_ptr<redis::Async>());
  return repo;
}

inline std::shared_ptr<const funcpoint::FuncConf> Func(const char* json) {
  auto fc = funcpoint::Decode(json);
  if (!fc) throw std::runtime_error("func json: " + fc.error().Text());
  return std::make_shared<const funcpoint::FuncConf>(std::move(*fc));
}

inline std::shared_ptr<const limit::Limit> Lim(const char* json) {
  auto lim = limit::Decode(json);
  if (!lim) throw std::runtime_error("limit json: " + lim.error().Text());
  return std::make_shared<const limit::Limit>(std::move(*lim));
}

// A Control of merchant "m-dec" and player "u1" on app type "app", app 2001, channel 1001.
inline Control MakeControl(const char* funcJSON, const char* limitJSON) {
  Control c(DeadRepo(), "m-dec", "u1");
  c.funcTag = "signin";
  c.platform = 1;
  c.appType = "app";
  c.AppID = "2001";
  c.ChannelID = "1001";
  c.funCfg = Func(funcJSON);
  c.limit = Lim(limitJSON);
  return c;
}

// Hands out the given draws in order (each taken modulo the asked range); a draw past the end
// fails the test, so a row also pins how many draws a decision takes.
class FixedDraws : public utils::Random {
 public:
  explicit FixedDraws(std::vector<int64_t> draws) : draws_(std::move(draws)) {}
  int64_t Intn(int64_t n) override {
    if (used_ >= draws_.size()) {
      ADD_FAILURE() << "unexpected random draw #" << used_ + 1;
      return 0;
    }
    return draws_[used_++] % n;
  }
  size_t used() const { return used_; }

 private:
  std::vector<int64_t> draws_;
  size_t used_ = 0;
};

// A reproducible stream for the statistical checks.
class SeededDraws : public utils::Random {
 public:
  explicit SeededDraws(uint64_t seed) : engine_(seed) {}
  int64_t Intn(int64_t n) override { return std::uniform_int_distribution<int64_t>(0, n - 1)(engine_); }

 private:
  std::mt19937_64 engine_;
};

// Installs a random source for the scope of a test.
class UseRandom {
 public:
  explicit UseRandom(utils::Random& r) { utils::SetRandomForTest(&r); }
  ~UseRandom() { utils::SetRandomForTest(nullptr); }
  UseRandom(const UseRandom&) = delete;
  UseRandom& operator=(const UseRandom&) = delete;
};

}  // namespace share::engine::testsupport
