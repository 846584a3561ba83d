#include "limit/limit.h"

#include <mutex>

#include "base/deadline.h"
#include "base/log.h"
#include "record/json.h"
#include "shards/runtime.h"
#include "storage/db/db.h"

namespace share::limit {

const errs::Error errLimitNotFound = errs::Error::New("the merchant limit not be found");
// A request's deadline passed while it waited for another request's load of its merchant.
const errs::Error errLoadOutlived = errs::Error::New("the request's deadline passed during the merchant's load");

errs::Result<Limit> Decode(std::string_view json) { return record::Decode<Limit>(json); }
errs::Result<std::string> Encode(const Limit& lim) { return record::Encode(lim); }

int32_t Limit::Level(int32_t n) const {
  int32_t maxLevel = 0;
  int32_t maxValue = 0;
  for (const auto& [level, band] : LevelFission) {
    if (band.Min <= n && n <= band.Max) return level;
    if (band.Max > maxValue) {
      maxValue = band.Max;
      maxLevel = level;
    }
  }
  return n > maxValue ? maxLevel + 1 : maxLevel;
}

Store::Store(std::shared_ptr<db::Pool> pool, StoreOptions options) : pool_(std::move(pool)), options_(options) {}

bool Store::Inited(const std::string& mchID) const {
  std::shared_lock lk(mu_);
  return inited_.contains(mchID);
}

errs::Error Store::InitWithMch(const std::string& mchID, Deadline deadline) {
  // The merchant is marked as tried together with the outcome, never before the query: a
  // request that saw the mark while the query ran would be told "not found" for a merchant
  // that has its limit.
  loads_run_.fetch_add(1, std::memory_order_relaxed);
  auto row = pool_->QueryRow(deadline.Min(Deadline::After(options_.query_timeout)),
                             "SELECT `conf` FROM `limit` WHERE `mch_id`=? LIMIT 1", {mchID});
  if (!row) {
    log::Warn("the new limit conf has errors and the old will still be used: " + row.error().Text(), "mchID", mchID);
    // Only "no row" is an answer about the merchant. A connection or time-out error says
    // nothing about it: remembering it as tried would fail every request for the merchant
    // until a change event or a restart, so the next request loads again.
    if (errs::Root(row.error()) == db::ErrNoRows) {
      std::unique_lock lk(mu_);
      inited_.insert(mchID);
    }
    return row.error();
  }
  auto lim = Decode(row->Str(0));
  if (!lim) {
    log::Warn("init limit with merchant failed: " + lim.error().Text(), "mchID", mchID);
    std::unique_lock lk(mu_);
    inited_.insert(mchID);
    limitStore_.erase(mchID);
    return lim.error();
  }
  // Replaced in one step, so a reload never shows readers a merchant without its record.
  auto snapshot = std::make_shared<const Limit>(std::move(*lim));
  std::unique_lock lk(mu_);
  inited_.insert(mchID);
  limitStore_.insert_or_assign(mchID, std::move(snapshot));
  return {};
}

std::optional<errs::Result<std::shared_ptr<const Limit>>> Store::cached(const std::string& mchID) const {
  std::shared_lock lk(mu_);
  if (auto it = limitStore_.find(mchID); it != limitStore_.end()) return it->second;
  if (inited_.contains(mchID)) return errs::Unexpected(errLimitNotFound);
  return std::nullopt;
}

errs::Error Store::load(const std::string& mchID, Deadline deadline) {
  // Either this caller queries or it waits for the caller that does.
  shards::MayBlock("limit::Store load of a merchant");
  // First requests for a merchant share one load and then read what it left. A load that
  // finished between the caller's look and here has left the merchant tried: nothing runs again.
  // A load that failed on the database left it untried: its waiters get its error and the next
  // request loads again.
  return loads_.Do(mchID, [&]() -> errs::Error {
    {
      std::shared_lock lk(mu_);
      if (inited_.contains(mchID)) return {};
    }
    return InitWithMch(mchID, deadline);
  });
}

errs::Result<std::shared_ptr<const Limit>> Store::GetLimit(const std::string& mchID) {
  for (;;) {
    if (auto hit = cached(mchID)) return std::move(*hit);
    if (load(mchID)) return errs::Unexpected(errLimitNotFound);
  }
}

boost::asio::awaitable<errs::Result<std::shared_ptr<const Limit>>> Store::GetLimitAsync(std::string mchID,
                                                                                       Deadline deadline) {
  for (;;) {
    if (auto hit = cached(mchID)) co_return std::move(*hit);
    // Cold: the load blocks, so it runs on the blocking pool; the coroutines that ask for the
    // merchant meanwhile wait for this one without a thread.
    auto& pool = (options_.runtime != nullptr ? *options_.runtime : shards::Runtime::Default()).Blocking();
    auto job = [this, mchID, deadline] { return load(mchID, deadline); };
    errs::Error err = co_await co_loads_.Offload(mchID, pool, std::move(job), deadline.WhenOrNever(), errLoadOutlived);
    if (err) co_return errs::Unexpected(errLimitNotFound);
  }
}

void Store::UpdateLimitCache(const std::string& mchID, std::shared_ptr<const Limit> lim) {
  std::unique_lock lk(mu_);
  inited_.insert(mchID);
  if (lim) {
    limitStore_.insert_or_assign(mchID, std::move(lim));
  } else {
    limitStore_.erase(mchID);
  }
}

}  // namespace share::limit
