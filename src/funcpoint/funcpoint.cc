#include "funcpoint/funcpoint.h"

#include <mutex>

#include "base/deadline.h"
#include "base/log.h"
#include "record/json.h"
#include "shards/runtime.h"
#include "storage/db/db.h"

namespace share::funcpoint {

const errs::Error ErrPlatformDisable = errs::Error::New("func disable in the platform");
const errs::Error ErrFuncNotFound = errs::Error::New("func not be found");
// A request's deadline passed while it waited for another request's load of its merchant.
const errs::Error errLoadOutlived = errs::Error::New("the request's deadline passed during the merchant's load");

errs::Result<FuncConf> Decode(std::string_view json) { return record::Decode<FuncConf>(json); }
errs::Result<std::string> Encode(const FuncConf& conf) { return record::Encode(conf); }

Store::Store(std::shared_ptr<db::Pool> pool, StoreOptions options)
    : pool_(std::move(pool)), options_(options), funcStore_(options.max_merchants) {}

std::shared_ptr<Store::Merchant> Store::find(const std::string& mchID) {
  std::lock_guard lk(mu_);
  auto* m = funcStore_.Get(mchID);
  return m ? *m : nullptr;
}

std::shared_ptr<Store::Merchant> Store::getOrCreate(const std::string& mchID) {
  std::optional<std::pair<std::string, std::shared_ptr<Merchant>>> evicted;
  std::lock_guard lk(mu_);
  auto& m = funcStore_.TryEmplace(mchID, std::make_shared<Merchant>(), &evicted);
  dropped_.erase(mchID);
  if (evicted) {
    // Remember a dropped merchant that had points, so that a change event for it reloads it
    // instead of leaving it with the event's point alone. Merchants without points (ids that
    // were merely asked for) are not remembered: this set stays as small as the configuration.
    std::shared_lock mlk(evicted->second->mu);
    if (!evicted->second->funcs.empty()) dropped_.insert(std::move(evicted->first));
  }
  return m;
}

bool Store::Loaded(const std::string& mchID) const {
  std::lock_guard lk(mu_);
  return funcStore_.Peek(mchID) != nullptr;
}

size_t Store::Merchants() const {
  std::lock_guard lk(mu_);
  return funcStore_.Size();
}

Store::Load Store::initWithMch(const std::string& mchID, Deadline deadline) {
  loads_run_.fetch_add(1, std::memory_order_relaxed);
  auto rows = pool_->Query(deadline.Min(Deadline::After(options_.query_timeout)),
                           "SELECT `tag`, `conf` FROM func WHERE `mch_id`=?", {mchID});
  if (!rows) {
    log::Warn("the new func conf has errors and the old will still be used: " + rows.error().Text(), "mchID", mchID);
    // A connection or time-out error says nothing about the merchant's points: it stays
    // unloaded (an empty map here would answer "not found" for every point of a merchant that
    // has them until a restart), and the next request loads again. A map a change event made
    // meanwhile stays, with what the event brought.
    return {nullptr, rows.error()};
  }
  FuncMap loaded;
  for (const auto& row : *rows) {
    std::string tag = row.String(0);
    auto conf = Decode(row.Str(1));
    if (!conf) {
      log::Warn("init func with merchant failed: " + conf.error().Text(), "mchID", mchID, "tag", tag);
      continue;
    }
    loaded.insert_or_assign(std::move(tag), std::make_shared<const FuncConf>(std::move(*conf)));
  }
  // The merchant's map appears only now, filled: while the query ran, requests for it waited for
  // this load instead of reading an empty map. (A change event during the query may have made
  // the map already; the rows join what it holds.)
  auto m = getOrCreate(mchID);
  std::unique_lock lk(m->mu);
  for (auto& [tag, conf] : loaded) m->funcs.insert_or_assign(tag, std::move(conf));
  return {m, {}};
}

Store::Load Store::load(const std::string& mchID, Deadline deadline) {
  // Either this caller queries or it waits for the caller that does.
  shards::MayBlock("funcpoint::Store load of a merchant");
  return loads_.Do(mchID, [&]() -> Load {
    // A load that finished between the caller's look and here has done the work.
    if (auto m = find(mchID)) return {m, {}};
    return initWithMch(mchID, deadline);
  });
}

boost::asio::awaitable<Store::Load> Store::loadedAsync(std::string mchID, Deadline deadline) {
  if (auto m = find(mchID)) co_return Load{std::move(m), {}};
  // Cold: the load blocks, so it runs on the blocking pool; the coroutines that ask for the
  // merchant meanwhile wait for this one without a thread.
  auto& pool = (options_.runtime != nullptr ? *options_.runtime : shards::Runtime::Default()).Blocking();
  auto job = [this, mchID, deadline] { return load(mchID, deadline); };
  Load late{nullptr, errLoadOutlived};
  Load l = co_await co_loads_.Offload(mchID, pool, std::move(job), deadline.WhenOrNever(), std::move(late));
  co_return l;
}

errs::Result<std::shared_ptr<const FuncConf>> Store::funcOf(const Merchant& m, const std::string& funcTag,
                                                            int32_t platform) {
  std::shared_lock lk(m.mu);
  auto it = m.funcs.find(funcTag);
  if (it == m.funcs.end()) return errs::Unexpected(ErrFuncNotFound);
  if ((platform & it->second->Platform) == 0) return errs::Unexpected(ErrPlatformDisable);
  return it->second;
}

std::map<std::string, std::vector<int32_t>> Store::wardFuncsOf(const Merchant& m, int32_t platform) {
  std::map<std::string, std::vector<int32_t>> out;
  std::shared_lock lk(m.mu);
  for (const auto& [tag, conf] : m.funcs) {
    if ((platform & conf->Platform) == 0) continue;
    if (tag.starts_with("m-")) continue;  // mini-game variants of the points
    if (conf->DailyLimit == 0 || conf->DailyLimitVIP == 0) continue;
    out.emplace(tag, std::vector<int32_t>{conf->DailyLimit, conf->DailyLimitVIP});
  }
  return out;
}

errs::Result<std::shared_ptr<const FuncConf>> Store::GetFunc(const std::string& mchID, const std::string& funcTag,
                                                             int32_t platform) {
  auto m = find(mchID);
  if (!m) {
    auto l = load(mchID);
    if (l.err || !l.merchant) return errs::Unexpected(ErrFuncNotFound);
    m = std::move(l.merchant);
  }
  return funcOf(*m, funcTag, platform);
}

errs::Result<std::map<std::string, std::vector<int32_t>>> Store::GetIsWardFunc(const std::string& mchID,
                                                                               int32_t platform) {
  auto m = find(mchID);
  if (!m) {
    auto l = load(mchID);
    if (l.err || !l.merchant) return errs::Unexpected(ErrFuncNotFound);
    m = std::move(l.merchant);
  }
  return wardFuncsOf(*m, platform);
}

boost::asio::awaitable<errs::Result<std::shared_ptr<const FuncConf>>> Store::GetFuncAsync(std::string mchID,
                                                                                          std::string funcTag,
                                                                                          int32_t platform,
                                                                                          Deadline deadline) {
  Load l = co_await loadedAsync(std::move(mchID), deadline);
  if (l.err || !l.merchant) co_return errs::Unexpected(ErrFuncNotFound);
  co_return funcOf(*l.merchant, funcTag, platform);
}

boost::asio::awaitable<errs::Result<std::map<std::string, std::vector<int32_t>>>> Store::GetIsWardFuncAsync(
    std::string mchID, int32_t platform, Deadline deadline) {
  Load l = co_await loadedAsync(std::move(mchID), deadline);
  if (l.err || !l.merchant) co_return errs::Unexpected(ErrFuncNotFound);
  co_return wardFuncsOf(*l.merchant, platform);
}

std::shared_ptr<Store::Merchant> Store::forEvent(const std::string& mchID) {
  if (auto m = find(mchID)) return m;
  bool wasDropped;
  {
    std::lock_guard lk(mu_);
    wasDropped = dropped_.contains(mchID);
  }
  if (wasDropped) {
    // Its points were only dropped for room: bring them back so that the event edits them.
    // When the database cannot be read now, the merchant stays dropped rather than loaded with
    // the event's point alone: its next request loads every point, the changed one included
    // (the change is stored before its event is published).
    auto l = load(mchID);
    return l.merchant;
  }
  return getOrCreate(mchID);
}

void Store::UpdateFunc(const std::string& mchID, const std::string& funcTag, std::shared_ptr<const FuncConf> conf) {
  auto m = forEvent(mchID);
  if (!m) return;
  std::unique_lock lk(m->mu);
  if (conf) {
    m->funcs.insert_or_assign(funcTag, std::move(conf));
  } else {
    m->funcs.erase(funcTag);
  }
}

void Store::DeleteFunc(const std::string& mchID, const std::string& funcTag) {
  auto m = forEvent(mchID);
  if (!m) return;
  std::unique_lock lk(m->mu);
  m->funcs.erase(funcTag);
}

}  // namespace share::funcpoint
