#pragma once
// Holding a request still at a chosen step of a player's load, with the real servers: the
// `players` table locked in MariaDB (a statement on it waits in the server, where the test can
// see it), and the one connection of a Redis client taken by a blocking command (its next call
// waits for the connection). Used to put another request's save between a load's SELECT and
// its refill of the Redis copy.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "eventually.h"
#include "storage/db/db.h"
#include "storage/redis/redis.h"
#include "test_pool.h"

namespace share::testing {

// LOCK TABLES players WRITE on a connection of its own, until Unlock or the end of the scope.
class PlayersTableLock {
 public:
  PlayersTableLock() : pool_(OpenTestPool(1, 1)) {
    auto r = pool_->Exec(Deadline::After(std::chrono::seconds(10)), "LOCK TABLES players WRITE");
    if (!r) throw std::runtime_error("lock players: " + r.error().Text());
  }
  ~PlayersTableLock() { Unlock(); }
  PlayersTableLock(const PlayersTableLock&) = delete;
  PlayersTableLock& operator=(const PlayersTableLock&) = delete;

  void Unlock() {
    if (locked_) (void)pool_->Exec(Deadline::After(std::chrono::seconds(10)), "UNLOCK TABLES");
    locked_ = false;
  }

  // True while a statement of another session that begins with `sql` is in the server.
  static bool Running(db::Pool& pool, const std::string& sql) {
    auto r = pool.QueryRow(Deadline::After(std::chrono::seconds(5)),
                           "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND ID <> CONNECTION_ID()",
                           {sql + "%"});
    return r && r->Int(0).value_or(0) > 0;
  }

 private:
  std::shared_ptr<db::Pool> pool_;
  bool locked_ = true;
};

// Takes the only connection of `client` (opened with pool_size 1) with a BLPOP on `key`, so the
// client's next call waits; Release pushes to `key` through `other` and gives it back.
class RedisClientGate {
 public:
  RedisClientGate(redis::Client& client, redis::Client& other, std::string key)
      : client_(client), other_(other), key_(std::move(key)) {
    thread_ = std::thread([this] { (void)client_.Do(Deadline::After(std::chrono::seconds(30)), {"BLPOP", key_, "30"}); });
    if (!Eventually([&] {
          auto s = client_.Stats();
          return s.open == 1 && s.idle == 0;
        })) {
      throw std::runtime_error("RedisClientGate: connection never taken");
    }
  }
  ~RedisClientGate() { Release(); }
  RedisClientGate(const RedisClientGate&) = delete;
  RedisClientGate& operator=(const RedisClientGate&) = delete;

  void Release() {
    if (!thread_.joinable()) return;
    (void)other_.Do(Deadline::After(std::chrono::seconds(5)), {"LPUSH", key_, "go"});
    thread_.join();
    (void)other_.Del(Deadline::After(std::chrono::seconds(5)), key_);
  }

 private:
  redis::Client& client_;
  redis::Client& other_;
  std::string key_;
  std::thread thread_;
};

}  // namespace share::testing
