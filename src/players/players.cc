#include "players/players.h"

#include <algorithm>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/utils.h"
#include "record/json.h"
#include "shards/runtime.h"
#include "storage/db/db.h"
#include "storage/redis/async.h"
#include "storage/redis/redis.h"

namespace share::players {

const errs::Error ErrEmptyOpenID = errs::Error::New("openid can not be empty");
const errs::Error ErrBusy = errs::Error::New("player busy: lease held by another request");
const errs::Error ErrUncertain = errs::Error::New("player data uncertain: not saved");
const errs::Error ErrLeaseLost = errs::Error::New("player lease expired: not saved");

errs::Result<PlayerData> Decode(std::string_view json) { return record::Decode<PlayerData>(json); }
errs::Result<std::string> Encode(const PlayerData& data) { return record::Encode(data); }

std::string CacheKey(std::string_view mchID, std::string_view openID) {
  std::string key;
  key.reserve(6 + mchID.size() + openID.size());
  key += "sv2:";
  key += mchID;
  key += ":u_";
  key += openID;
  return key;
}

void PlayerData::ResetDaily() {
  ShareRejectCount = 0;
  TodayShareToFriend = 0;
  TodayShareToGroup = 0;
  TodayShareToTimeline = 0;
  TodayAD = 0;
  TodayAppAD = 0;
  TodayFissionUsers = 0;
  TodayAwardShares = 0;
  TodayAwardAds = 0;
}

bool PlayerData::UpdatedToday(Time now) const {
  return !UpdateTime.IsZero() && UpdateTime.LocalDay() == now.LocalDay();
}

Repository::Repository(std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Async> cache,
                       RepositoryOptions options)
    : pool_(std::move(pool)), cache_(std::move(cache)), options_(options) {}

Repository::Repository(std::shared_ptr<db::Pool> pool, const std::shared_ptr<redis::Client>& cache,
                       RepositoryOptions options)
    : Repository(std::move(pool),
                 cache ? std::make_shared<redis::Async>(shards::Runtime::Default(), cache->options()) : nullptr,
                 options) {}

namespace asio = boost::asio;

namespace {

// Now, to the second: the stored text has no fractions, and the record kept in memory after a
// save must equal the one read back.
Time NowSeconds() { return Time(std::chrono::floor<std::chrono::seconds>(Time::Clock::now())); }

using Clock = std::chrono::steady_clock;

// Writes the copy only while Redis still holds the writer's lease token: a save that lost its
// lease (it ran out, another request took it) must not put its older record over the newer one.
// KEYS: lease, record; ARGV: token, bytes, expiry in seconds.
constexpr std::string_view kFencedSet =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "redis.call('SET', KEYS[2], ARGV[2], 'EX', ARGV[3]) return 1 end return 0";
// Gives a lease back only when it is still this holder's. KEYS: lease; ARGV: token.
constexpr std::string_view kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";

// False when a failed statement surely changed nothing: the server refused it, or no connection
// could be made. A statement given up on at its deadline, or on a connection lost on the way,
// may still be applied by the server.
bool MayHaveApplied(const errs::Error& err) {
  const uint32_t n = db::ErrorNumber(err);
  return !((n >= 1000 && n < 2000) || n == 2002 || n == 2003);
}

// Back-off between tries for a held lease: 1 ms doubling to 16 ms, each with up to as much again
// at random so that waiters of several instances do not knock in step. A generator of its own:
// the process-wide one is the decision's, and tests pin its draws.
Clock::duration LeasePause(int attempt) {
  thread_local std::minstd_rand gen(std::random_device{}());
  const int base = 1 << std::min(attempt, 4);
  return std::chrono::microseconds(base * 1000 + static_cast<int>(gen() % (base * 1000)));
}

}  // namespace

std::string LeaseKey(std::string_view mchID, std::string_view openID) { return CacheKey(mchID, openID) + ":lease"; }

Lease::Lease(Lease&& other) noexcept
    : repo_(std::exchange(other.repo_, nullptr)),
      key_(std::move(other.key_)),
      token_(std::move(other.token_)),
      writeBy_(other.writeBy_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    releaseDetached();
    repo_ = std::exchange(other.repo_, nullptr);
    key_ = std::move(other.key_);
    token_ = std::move(other.token_);
    writeBy_ = other.writeBy_;
  }
  return *this;
}

asio::awaitable<errs::Result<Lease>> Lease::AcquireAsync(const Repository& repo, std::string mchID,
                                                         std::string openID, Deadline deadline) {
  Lease lease;
  redis::Async* rc = repo.cache();
  if (!rc) co_return lease;
  const RepositoryOptions& o = repo.options();
  const Deadline wait = deadline.Min(Deadline::After(o.lease_wait));
  std::string key = LeaseKey(mchID, openID);
  std::string token = utils::UUID();
  if (token.empty()) co_return errs::Unexpected(errs::Wrap(errs::Error::New("no random bytes"), "take player lease"));
  const std::string ttl = std::to_string(o.lease_ttl.count());
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pauseTimer(ex);
  for (int attempt = 0;; ++attempt) {
    // Counted from before the request: Redis starts the expiry later, so the lease runs out
    // there no sooner than here.
    const auto sent = Clock::now();
    auto r = co_await rc->Do(wait.Min(Deadline::After(o.cache_timeout)), "SET", key, token, "NX", "PX", ttl);
    if (!r) {
      if (wait.Expired()) co_return errs::Unexpected(ErrBusy);
      co_return errs::Unexpected(errs::Wrap(r.error(), "take player lease"));
    }
    if (r->type != redis::Reply::Type::Nil) {
      lease.repo_ = &repo;
      lease.key_ = std::move(key);
      lease.token_ = std::move(token);
      lease.writeBy_ = Deadline::At(sent + o.lease_ttl - o.lease_margin);
      co_return lease;
    }
    auto pause = LeasePause(attempt);
    if (wait.Remaining() <= pause) co_return errs::Unexpected(ErrBusy);
    pauseTimer.expires_after(pause);
    co_await pauseTimer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

errs::Result<Lease> Lease::Acquire(const Repository& repo, std::string_view mchID, std::string_view openID,
                                   Deadline deadline) {
  return shards::Wait(AcquireAsync(repo, std::string(mchID), std::string(openID), deadline));
}

namespace {

// Gives a lease back; its outcome only matters to the log. KEYS: lease; ARGV: token.
asio::awaitable<void> GiveBack(std::shared_ptr<redis::Async> rc, Deadline deadline, std::string key,
                               std::string token) {
  // The script's keys and arguments in locals: g++ 12 cannot keep a braced list inside a
  // co_await expression.
  std::vector<std::string> keys{key}, argv{token};
  auto r = co_await rc->Eval(deadline, kRelease, keys, argv);
  // It runs out on its own; until then the player's next change waits for it.
  if (!r) log::Warn("player lease not released", "key", key, "error", r.error());
}

}  // namespace

asio::awaitable<void> Lease::ReleaseAsync() {
  const Repository* repo = std::exchange(repo_, nullptr);
  if (!repo || !repo->cache()) co_return;
  co_await GiveBack(repo->cacheShared(), Deadline::After(repo->options().cache_timeout), key_, token_);
}

void Lease::Release() { shards::Wait(ReleaseAsync()); }

void Lease::releaseDetached() {
  const Repository* repo = std::exchange(repo_, nullptr);
  if (!repo || !repo->cache()) return;
  // On the caller's shard when there is one: the release then leaves on the same pipeline as
  // the commands before it, ahead of whatever the shard asks next.
  shards::Shard* here = shards::Current();
  auto ex = here ? here->Executor() : shards::Runtime::Default().At(0).Executor();
  asio::co_spawn(ex,
                 GiveBack(repo->cacheShared(), Deadline::After(repo->options().cache_timeout), std::move(key_),
                          std::move(token_)),
                 asio::detached);
}

asio::awaitable<errs::Error> Player::LockAsync(Deadline deadline) {
  auto lease = co_await Lease::AcquireAsync(*repo_, MchID, OpenID, deadline);
  if (!lease) {
    Uncertain = true;
    co_return lease.error();
  }
  lease_ = std::move(*lease);
  co_return errs::Error{};
}

errs::Error Player::Lock(Deadline deadline) { return shards::Wait(LockAsync(deadline)); }

asio::awaitable<bool> Player::loadFromCacheAsync(Deadline deadline) {
  redis::Async* rc = repo_->cache();
  if (!rc) co_return false;
  auto bytes = co_await rc->Get(deadline.Min(Deadline::After(repo_->options().cache_timeout)), CacheKey(MchID, OpenID));
  // A Redis that fails may hold a newer copy than the MySQL row read instead.
  if (!bytes && bytes.error() != redis::ErrNil) Uncertain = true;
  if (!bytes || bytes->empty()) co_return false;
  auto data = Decode(*bytes);
  if (!data) co_return false;
  Data = std::move(*data);
  if (!Data.UpdatedToday()) Data.ResetDaily();
  co_return true;
}

bool Player::loadFromCache(Deadline deadline) { return shards::Wait(loadFromCacheAsync(deadline)); }

asio::awaitable<void> Player::refillCache(std::string bytes) {
  redis::Async* rc = repo_->cache();
  // After a failed read Redis may hold a copy this load did not see; leave it alone.
  if (!rc || Uncertain) co_return;
  const RepositoryOptions& o = repo_->options();
  // Its own short budget: the load is done, and Redis must not hold the request longer.
  Deadline d = Deadline::After(o.cache_timeout);
  const std::string key = CacheKey(MchID, OpenID);
  const std::string ttl = std::to_string(o.cache_ttl.count());
  if (lease_.Held()) {
    // Nobody saves the player while the lease is held, so the row is the newest record: it
    // replaces whatever copy there is (one that did not decode, too).
    std::vector<std::string> keys{lease_.Key(), key}, argv{lease_.Token(), std::move(bytes), ttl};
    (void)co_await rc->Eval(d.Min(lease_.WriteBy()), kFencedSet, keys, argv);
    co_return;
  }
  // Without the lease a save may have come between the SELECT and now: its copy is newer than
  // these bytes and stays.
  (void)co_await rc->Do(d, "SET", key, bytes, "EX", ttl, "NX");
}

asio::awaitable<void> Player::writeCache(std::string json) {
  redis::Async* rc = repo_->cache();
  if (!rc) co_return;
  const RepositoryOptions& o = repo_->options();
  const std::string key = CacheKey(MchID, OpenID);
  const std::string ttl = std::to_string(o.cache_ttl.count());
  // Its own short budget, not the caller's: MySQL has the record, and a copy left behind it
  // would be read and saved over it.
  Deadline d = Deadline::After(o.cache_timeout);
  errs::Error err;
  if (lease_.Held()) {
    std::vector<std::string> keys{lease_.Key(), key}, argv{lease_.Token(), json, ttl};
    auto r = co_await rc->Eval(d.Min(lease_.WriteBy()), kFencedSet, keys, argv);
    if (!r) {
      err = r.error();
    } else if (r->type != redis::Reply::Type::Integer || r->integer != 1) {
      err = ErrLeaseLost;
    }
  } else {
    err = co_await rc->Set(d, key, json, o.cache_ttl);
  }
  if (!err) co_return;
  // The copy is older than the row now, or unknown: drop it, so the next load reads MySQL.
  auto del = co_await rc->Del(Deadline::After(o.cache_timeout), key);
  if (!del) {
    log::Warn("player cache not repaired", "mchID", MchID, "openid", OpenID, "error", err, "del_error", del.error());
  }
}

asio::awaitable<errs::Error> Player::GetPlayerDataAsync(Deadline deadline) {
  Uncertain = false;
  if (co_await loadFromCacheAsync(deadline)) co_return errs::Error{};
  if (OpenID.empty()) co_return ErrEmptyOpenID;
  db::Params args{MchID, OpenID};
  auto row = co_await repo_->pool().QueryRowAsync(
      deadline, "SELECT `id`, `data`, `update` FROM players WHERE `mch_id`=? AND `openid`=? LIMIT 1", std::move(args));
  if (!row) {
    if (row.error() != db::ErrNoRows) Uncertain = true;
    co_return row.error();
  }
  auto id = row->Int(0);
  if (!id) {
    Uncertain = true;
    co_return id.error();
  }
  std::string bytes(row->Str(1));
  auto data = Decode(bytes);
  if (!data) {
    // A row this program cannot read still holds the player's counts: never save over it.
    Uncertain = true;
    co_return data.error();
  }
  ID = *id;
  UpdateTime = row->String(2);
  Data = std::move(*data);
  if (!Data.UpdatedToday()) Data.ResetDaily();
  // The bytes as stored, not the reset data: the Redis copy mirrors the row.
  co_await refillCache(std::move(bytes));
  co_return errs::Error{};
}

errs::Error Player::GetPlayerData(Deadline deadline) { return shards::Wait(GetPlayerDataAsync(deadline)); }

asio::awaitable<errs::Error> Player::SaveAsync(Deadline deadline) {
  if (Uncertain) co_return ErrUncertain;
  auto sqlDeadline = deadline.Min(Deadline::After(repo_->options().save_timeout));
  if (lease_.Held()) {
    // Every write ends before the lease can pass to another request; with too little left the
    // save is not begun.
    if (lease_.WriteBy().Remaining() < repo_->options().lease_margin) co_return ErrLeaseLost;
    sqlDeadline = sqlDeadline.Min(lease_.WriteBy());
  }
  Time now = NowSeconds();
  Data.UpdateTime = now;
  auto json = Encode(Data);
  if (!json) co_return json.error();

  std::string nowText = now.String();
  auto failed = [&](const errs::Error& err, bool sent = true) {
    log::Warn("save player failed", "mchID", MchID, "openid", OpenID, "error", err);
    // A statement given up on may still be applied: then the lease runs out before anyone else
    // may load the player, rather than being handed on now. This copy is not saved again.
    if (sent && MayHaveApplied(err)) lease_.Abandon();
    Uncertain = true;
    return err;
  };
  if (sqlDeadline.Expired()) co_return failed(db::ErrDeadline, false);
  db::Params updArgs{*json, nowText, MchID, OpenID};
  auto upd = co_await repo_->pool().ExecAsync(
      sqlDeadline, "UPDATE players SET `data`=?, `update`=? WHERE `mch_id`=? AND `openid`=?", std::move(updArgs));
  if (!upd) co_return failed(upd.error());
  // The pool counts matched rows, so an UPDATE that rewrites identical data still reports its
  // row and never falls through to an INSERT that the unique key would refuse.
  if (upd->affected_rows == 0) {
    db::Params insArgs{MchID, OpenID, *json, nowText};
    auto ins = co_await repo_->pool().ExecAsync(
        sqlDeadline, "INSERT INTO players(`mch_id`,`openid`, `data`, `update`) VALUES(?,?,?,?)", std::move(insArgs));
    if (!ins) co_return failed(ins.error());
    if (ID == 0) ID = static_cast<int64_t>(ins->last_insert_id);
  }
  co_await writeCache(std::move(*json));
  co_return errs::Error{};
}

errs::Error Player::Save(Deadline deadline) { return shards::Wait(SaveAsync(deadline)); }

}  // namespace share::players
