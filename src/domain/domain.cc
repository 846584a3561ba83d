#include "domain/domain.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/log.h"
#include "shards/runtime.h"
#include "storage/db/db.h"

namespace share::domain {

// A request's deadline passed while it waited for another request's load of its merchant.
const errs::Error errLoadOutlived = errs::Error::New("the request's deadline passed during the merchant's load");

namespace {

constexpr std::string_view kDomainSQL =
    "SELECT `url`, `region`, `app_id`, `channel_id`, `type`, `used` FROM domain WHERE `mch_id`=? AND "
    "`status`=1 AND `url`!=''";

// Searches restarted because a Reset overlapped them; change events are far rarer than this.
constexpr int kMaxAttempts = 8;

errs::Result<int64_t> readInt(const db::Row& row, size_t i, int64_t lo, int64_t hi) {
  auto v = row.Int(i);
  if (!v) return v;
  if (*v < lo || *v > hi) return std::unexpected(errs::Error::New(fmt::format("column {}: value {} out of range", i, *v)));
  return v;
}

errs::Result<Domain> readDomain(const db::Row& row, std::string_view mchID) {
  Domain d;
  d.MchID = std::string(mchID);
  d.URL = row.String(0);
  auto region = readInt(row, 1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!region) return std::unexpected(region.error());
  d.AppID = row.String(2);
  d.ChannelID = row.String(3);
  auto type = readInt(row, 4, std::numeric_limits<int8_t>::min(), std::numeric_limits<int8_t>::max());
  if (!type) return std::unexpected(type.error());
  auto used = readInt(row, 5, std::numeric_limits<int8_t>::min(), std::numeric_limits<int8_t>::max());
  if (!used) return std::unexpected(used.error());
  d.Region = static_cast<int32_t>(*region);
  d.Type = static_cast<int8_t>(*type);
  d.Used = static_cast<int8_t>(*used);
  d.Status = 1;
  return d;
}

}  // namespace

std::string DomainKey(std::string_view mchID, std::string_view appID, std::string_view channelID, int32_t region,
                      int32_t used) {
  return fmt::format("{}&{}&{}&{}&{}", mchID, appID, channelID, region, used);
}

Rotation::Rotation(std::shared_ptr<db::Pool> pool, RotationOptions options)
    : pool_(std::move(pool)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return Time::Now(); };
}

Rotation::~Rotation() = default;

std::shared_ptr<Rotation::Merchant> Rotation::merchant(std::string_view mchID) {
  std::string id(mchID);
  {
    std::shared_lock lock(mu_);
    if (auto it = merchants_.find(id); it != merchants_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  auto& m = merchants_[id];
  if (!m) m = std::make_shared<Merchant>(options_.keys_per_merchant);
  return m;
}

size_t Rotation::RequestKeys(std::string_view mchID) const {
  std::shared_ptr<Merchant> m;
  {
    std::shared_lock lock(mu_);
    auto it = merchants_.find(std::string(mchID));
    if (it == merchants_.end()) return 0;
    m = it->second;
  }
  std::lock_guard keys_lock(m->keys_mu);
  return m->keys.Size();
}

bool Rotation::lookup(const std::string& key, Record& out) const {
  std::shared_lock lock(mu_);
  auto it = store_.find(key);
  if (it == store_.end()) return false;
  out = it->second;
  return true;
}

bool Rotation::lookupRequest(Merchant& m, const std::string& key, Record& out) const {
  if (lookup(key, out)) return true;
  std::lock_guard keys_lock(m.keys_mu);
  const Record* r = m.keys.Get(key);
  if (!r) return false;
  out = *r;
  return true;
}

std::optional<uint64_t> Rotation::loadedGen(const Merchant& m) const {
  std::shared_lock lock(mu_);
  if (m.loaded) return m.gen;
  return std::nullopt;
}

errs::Result<uint64_t> Rotation::loadDomain(std::string_view mchID, Deadline deadline) {
  auto m = merchant(mchID);
  uint64_t seq;
  {
    std::shared_lock lock(mu_);
    if (m->loaded) return m->gen;
    seq = m->seq;
  }
  // One load per merchant at a time. Selections that queued behind a load take its outcome
  // instead of querying again, so an unreachable database is asked once per wave of requests.
  // Either this caller queries or it waits for the caller that does.
  shards::MayBlock("domain::Rotation load of a merchant");
  std::lock_guard load_lock(m->load_mu);
  uint64_t gen;
  {
    std::shared_lock lock(mu_);
    if (m->loaded) return m->gen;
    // Another load attempt finished while we waited: take its failure. (A success that a
    // Reset has already undone leaves err empty, and we load afresh.)
    if (m->seq != seq && m->err) return std::unexpected(m->err);
    gen = m->gen;  // stable while load_mu is held: Reset takes it too
  }

  loads_.fetch_add(1, std::memory_order_relaxed);
  auto fail = [&](const errs::Error& cause) -> errs::Result<uint64_t> {
    auto err = errs::Wrap(errs::NoDomain, cause.Text());
    std::unique_lock lock(mu_);
    ++m->seq;
    m->err = err;
    return std::unexpected(err);
  };
  auto rows = pool_->Query(deadline.Min(Deadline::After(options_.query_timeout)), kDomainSQL, {mchID});
  if (!rows) return fail(rows.error());

  Time now = options_.clock();
  std::unordered_map<std::string, Record> records;
  for (const auto& row : *rows) {
    auto d = readDomain(row, mchID);
    if (!d) return fail(d.error());
    auto& rec = records[DomainKey(mchID, d->AppID, d->ChannelID, d->Region, d->Used)];
    if (!rec) {
      rec = std::make_shared<MeteData>();
      rec->turnTime = now;
    }
    rec->domains.push_back(std::move(d->URL));
  }

  std::unique_lock lock(mu_);
  for (auto& [key, rec] : records) store_[key] = std::move(rec);
  m->loaded = true;
  ++m->seq;
  m->err = {};
  return gen;
}

boost::asio::awaitable<errs::Result<uint64_t>> Rotation::loadDomainAsync(std::string mchID, Deadline deadline) {
  // The coroutines that ask meanwhile wait for this load without a thread; it runs on the
  // blocking pool, where it queues behind a blocking caller's load of the merchant, if any.
  auto& pool = (options_.runtime != nullptr ? *options_.runtime : shards::Runtime::Default()).Blocking();
  auto load = [this, mchID, deadline] { return loadDomain(mchID, deadline); };
  errs::Result<uint64_t> late = std::unexpected(errs::Wrap(errs::NoDomain, errLoadOutlived.Text()));
  errs::Result<uint64_t> gen = co_await flights_.Offload(mchID, pool, std::move(load), deadline.WhenOrNever(),
                                                         std::move(late));
  co_return gen;
}

bool Rotation::isCurrentLocked(std::string_view mchID, uint64_t gen) const {
  auto m = merchants_.find(std::string(mchID));
  return m != merchants_.end() && m->second->loaded && m->second->gen == gen;
}

bool Rotation::isCurrent(std::string_view mchID, uint64_t gen) const {
  std::shared_lock lock(mu_);
  return isCurrentLocked(mchID, gen);
}

std::optional<errs::Result<Rotation::Record>> Rotation::searchLoaded(Merchant& m, const std::string& key,
                                                                     std::string_view mchID, std::string_view appID,
                                                                     std::string_view channelID, int32_t region,
                                                                     int32_t used, uint64_t gen, int attempt) {
  auto found = [](const Record& r) -> errs::Result<Record> {
    if (!r) return std::unexpected(errs::NoDomain);
    return r;
  };
  Record value;
  if (lookupRequest(m, key, value)) return found(value);
  if (appID.empty() && channelID.empty() && region == 0) {
    // Nothing to fall back to, unless a Reset emptied the store after our load.
    if (!isCurrent(mchID, gen) && attempt + 1 < kMaxAttempts) return std::nullopt;
    return std::unexpected(errs::NoDomain);
  }

  // Broader app, then broader channel, then both, each over the coarser regions. Only the
  // configuration's own records are candidates, never what other request keys were answered:
  // so a key's answer depends on the configuration alone, not on which requests came before
  // it, and a key dropped for room finds the same answer when it comes back.
  bool hit = false;
  auto tryKey = [&](std::string_view app, std::string_view channel, int32_t r) {
    std::string k = DomainKey(mchID, app, channel, r, used);
    if (k == key) return false;
    return lookup(k, value);
  };
  auto walk = [&](std::string_view app, std::string_view channel) {
    int32_t r = region;
    if (r < 100000) {
      // Codes too short to walk (0 above all: the region is unknown) still take the
      // broader records of region 0; without this such requests could never fall back.
      return r >= 0 && tryKey(app, channel, 0);
    }
    for (int32_t d : {100, 10000, 1000000}) {
      if (r < 100000) break;
      int32_t t = (r / d) * d;
      if (t != r && tryKey(app, channel, t)) return true;
      r = t;
    }
    return false;
  };
  hit = walk(appID, "") || walk("", channelID) || walk("", "");
  if (!hit) value = nullptr;  // remembered as "no domain" for this key

  std::unique_lock lock(mu_);
  if (!isCurrentLocked(mchID, gen)) {
    // The merchant was reset while we searched: what we found may be stale, so store
    // nothing and search again from a fresh load.
    if (attempt + 1 < kMaxAttempts) return std::nullopt;
    return found(value);
  }
  std::lock_guard keys_lock(m.keys_mu);
  return found(m.keys.TryEmplace(key, value));  // a racing selection may have stored first; share its answer
}

errs::Result<Rotation::Record> Rotation::tryGetDomain(std::string_view mchID, std::string_view appID,
                                                      std::string_view channelID, int32_t region, int32_t used) {
  const std::string key = DomainKey(mchID, appID, channelID, region, used);
  auto m = merchant(mchID);
  for (int attempt = 0;; ++attempt) {
    Record value;
    if (lookupRequest(*m, key, value)) {
      if (!value) return std::unexpected(errs::NoDomain);
      return value;
    }
    auto gen = loadDomain(mchID);
    if (!gen) return std::unexpected(gen.error());
    if (auto r = searchLoaded(*m, key, mchID, appID, channelID, region, used, *gen, attempt)) return std::move(*r);
  }
}

boost::asio::awaitable<errs::Result<Rotation::Record>> Rotation::tryGetDomainAsync(std::string mchID,
                                                                                   std::string appID,
                                                                                   std::string channelID,
                                                                                   int32_t region, int32_t used,
                                                                                   Deadline deadline) {
  const std::string key = DomainKey(mchID, appID, channelID, region, used);
  auto m = merchant(mchID);
  for (int attempt = 0;; ++attempt) {
    Record value;
    if (lookupRequest(*m, key, value)) {
      if (!value) co_return std::unexpected(errs::NoDomain);
      co_return value;
    }
    // A loaded merchant is searched in memory; only a cold one waits for its load.
    errs::Result<uint64_t> gen = errs::Unexpected(errs::NoDomain);
    if (auto loaded = loadedGen(*m)) {
      gen = *loaded;
    } else {
      errs::Result<uint64_t> fresh = co_await loadDomainAsync(mchID, deadline);
      gen = std::move(fresh);
    }
    if (!gen) co_return std::unexpected(gen.error());
    if (auto r = searchLoaded(*m, key, mchID, appID, channelID, region, used, *gen, attempt)) co_return std::move(*r);
  }
}

void Rotation::logSelect(std::string_view appID, std::string_view channelID, int32_t region, int32_t used) {
  if (region == 230200) {
    log::Info(fmt::format("SelectDomain, appID:{} channelID:{} region:{} used:{}", appID, channelID, region, used));
  }
}

errs::Result<std::string> Rotation::advance(MeteData& md, int32_t kind, int32_t period) {
  const Time now = options_.clock();
  std::lock_guard lock(md.mu);
  const int32_t n = static_cast<int32_t>(md.domains.size());
  if (n == 0) return std::unexpected(errs::NoDomain);
  int32_t i = md.index;
  bool update = true;
  if (kind == 0) {
    const int32_t limit = period > 0 ? period : 10000;
    if (md.times > limit) {
      md.times = 0;
      i = (md.index + 1) % n;
    }
  } else {
    const auto interval = std::chrono::seconds(kind == 1 ? 86400 : 3600);
    if (now.TimePoint() - md.turnTime.TimePoint() > interval) {
      i = (md.index + 1) % n;
    } else {
      update = false;
    }
  }
  if (update) {
    // The record is already stored under this request's key (loaded or shared by fallback),
    // and is advanced in place; storing it again could bring it back after a Reset.
    md.index = i;
    md.turnTime = now;
    if (md.times < std::numeric_limits<int32_t>::max()) ++md.times;
  }
  return md.domains[static_cast<size_t>(i)];
}

errs::Result<std::string> Rotation::SelectDomain(std::string_view mchID, std::string_view appID,
                                                 std::string_view channelID, int32_t region, int32_t used,
                                                 int32_t kind, int32_t period) {
  logSelect(appID, channelID, region, used);
  auto rec = tryGetDomain(mchID, appID, channelID, region, used);
  if (!rec) return std::unexpected(rec.error());
  return advance(**rec, kind, period);
}

boost::asio::awaitable<errs::Result<std::string>> Rotation::SelectDomainAsync(std::string mchID, std::string appID,
                                                                              std::string channelID, int32_t region,
                                                                              int32_t used, int32_t kind,
                                                                              int32_t period, Deadline deadline) {
  logSelect(appID, channelID, region, used);
  auto rec = co_await tryGetDomainAsync(mchID, appID, channelID, region, used, deadline);
  if (!rec) co_return std::unexpected(rec.error());
  co_return advance(**rec, kind, period);
}

void Rotation::Reset(std::string_view mchID) {
  auto m = merchant(mchID);
  shards::MayBlock("domain::Rotation::Reset waits for a load of the merchant");
  std::lock_guard load_lock(m->load_mu);
  const std::string prefix = std::string(mchID) + "&";
  std::unique_lock lock(mu_);
  std::erase_if(store_, [&](const auto& kv) { return std::string_view(kv.first).starts_with(prefix); });
  {
    std::lock_guard keys_lock(m->keys_mu);
    m->keys.Clear();
  }
  m->loaded = false;
  ++m->gen;
}

}  // namespace share::domain
