#pragma once
// Landing-domain rotation: which domain a share's landing URL is built on.
//
// Merchants configure domains per app, channel, region and "used" partition. A merchant's
// domains are loaded from MySQL on its first selection and grouped into rotation records, one
// per (merchant, app, channel, region, used). A request finds its record directly or by falling
// back to broader app, channel and region; the key it asked for then shares that record and
// its position. The position advances by selection count (kind 0, every domain serves
// period + 1 selections in a row) or by time (kind 1 daily, any other kind hourly), following
// the rotation settings of the share content in use.
//
//   domain::Rotation rotation(db::EngineShared());
//   auto d = rotation.SelectDomain("m001", "1001", "ch7", 440305, fc.Used,
//                                  content->DomainType, content->DomainLoop);
//   if (!d) return errs::Wrap(d.error(), "get domain failed");
//
// A request's coroutine selects with SelectDomainAsync: a loaded merchant is served from memory
// on the shard (fallbacks included); one not loaded yet is loaded on the blocking pool, one load
// per merchant at a time, while the shard serves on.
//
// All operations may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "base/lru.h"
#include "base/time.h"
#include "shards/single_flight.h"

namespace share::db {
class Pool;
}
namespace shards {
class Runtime;
}

namespace share::domain {

// One row of the domain table.
struct Domain {
  int32_t ID = 0;
  std::string MchID;
  std::string URL;
  int32_t Region = 0;  // 0: everywhere
  std::string AppID;      // "": any app
  std::string ChannelID;  // "": any channel
  int8_t Status = 0;
  int8_t Type = 0;
  int8_t Used = 0;  // partition, matched against the function point's `used`
  int8_t IsWechat = 0;
};

// The rotation record of one domain key. The domain list is fixed once the record is
// published; the position fields change together under `mu`.
struct MeteData {
  std::mutex mu;
  Time turnTime;  // last time the position was updated
  int32_t times = 0;  // selections since the last turn (kind 0), updates (other kinds)
  int32_t index = 0;  // position of the current domain, always inside `domains`
  std::vector<std::string> domains;
};

// "mch&app&channel&region&used", the key records are stored under.
std::string DomainKey(std::string_view mchID, std::string_view appID, std::string_view channelID, int32_t region,
                      int32_t used);

struct RotationOptions {
  // The current time; tests move it to cross the daily and hourly boundaries.
  std::function<Time()> clock = [] { return Time::Now(); };
  // Bound on the load statement.
  std::chrono::milliseconds query_timeout{5000};
  // Request keys remembered per merchant with what their fallback found (a record or "no
  // domain"). App id, channel id and region come from clients, so these are bounded; a key
  // dropped for room walks its fallbacks again on its next use and finds the same answer.
  size_t keys_per_merchant = 10000;
  // Whose blocking pool runs the loads that coroutines ask for; null: shards::Runtime::Default().
  shards::Runtime* runtime = nullptr;
};

class Rotation {
 public:
  explicit Rotation(std::shared_ptr<db::Pool> pool, RotationOptions options = {});
  ~Rotation();
  Rotation(const Rotation&) = delete;
  Rotation& operator=(const Rotation&) = delete;

  // The domain to use now for the request, advancing the record's rotation. `kind` and
  // `period` are the share content's domain_type and domain_loop; kind 0 with a period of 0 or
  // less rotates every 10001 selections. NoDomain when no record fits (remembered until
  // Reset, or until the key is dropped for room), or the load's error (NoDomain wrapping the database error's text).
  errs::Result<std::string> SelectDomain(std::string_view mchID, std::string_view appID, std::string_view channelID,
                                         int32_t region, int32_t used, int32_t kind = 0, int32_t period = 0);
  // SelectDomain for a coroutine on a shard, with the same answers and the same rotation. A
  // merchant whose domains are loaded is served without blocking; otherwise the load runs on the
  // blocking pool: the coroutines that need it meanwhile wait for it without holding a thread and
  // take its outcome, as blocking callers do. A request waits at most until its deadline: the
  // load it leads queries under min(deadline, query_timeout), and one waiting for another
  // request's load gives up at its own deadline (NoDomain).
  boost::asio::awaitable<errs::Result<std::string>> SelectDomainAsync(std::string mchID, std::string appID,
                                                                      std::string channelID, int32_t region,
                                                                      int32_t used, int32_t kind = 0,
                                                                      int32_t period = 0,
                                                                      Deadline deadline = Deadline::None());

  // Forgets the merchant's records, no-domain answers and loaded mark; the next selection
  // loads it again with positions back at the first domain. Waits for a load of the merchant
  // that is running (so it blocks: change handlers call it, never a shard).
  void Reset(std::string_view mchID);

  // Statements run to load domains so far (tests and metrics).
  uint64_t Loads() const { return loads_.load(std::memory_order_relaxed); }
  // Request keys of the merchant remembered now; never more than keys_per_merchant.
  size_t RequestKeys(std::string_view mchID) const;

 private:
  using Record = std::shared_ptr<MeteData>;  // nullptr: the no-domain marker
  struct Merchant {
    explicit Merchant(size_t keys_cap) : keys(keys_cap) {}
    std::mutex load_mu;   // one load of the merchant at a time; Reset waits for it
    bool loaded = false;  // under mu_
    uint64_t gen = 0;     // under mu_, bumped by Reset
    uint64_t seq = 0;     // under mu_, bumped by every finished load attempt
    errs::Error err;      // under mu_, the error of the last failed attempt
    // Request keys that are not domain keys of the configuration, with what their fallback
    // found. Written under mu_ (then keys_mu), read under keys_mu alone.
    std::mutex keys_mu;
    LruMap<std::string, Record> keys;
  };

  // The record for the request key: found directly, or by fallback (then stored under the
  // request key too). nullptr without error never leaves here: no record is NoDomain.
  errs::Result<Record> tryGetDomain(std::string_view mchID, std::string_view appID, std::string_view channelID,
                                    int32_t region, int32_t used);
  boost::asio::awaitable<errs::Result<Record>> tryGetDomainAsync(std::string mchID, std::string appID,
                                                                 std::string channelID, int32_t region, int32_t used,
                                                                 Deadline deadline);
  // The search once the merchant is loaded (generation gen), in memory: the record, NoDomain, or
  // nullopt when a Reset overlapped and the search must start again from a fresh load.
  std::optional<errs::Result<Record>> searchLoaded(Merchant& m, const std::string& key, std::string_view mchID,
                                                   std::string_view appID, std::string_view channelID,
                                                   int32_t region, int32_t used, uint64_t gen, int attempt);
  // The info line a selection for region 230200 writes.
  static void logSelect(std::string_view appID, std::string_view channelID, int32_t region, int32_t used);
  // Advances the record's rotation and gives the domain to use now.
  errs::Result<std::string> advance(MeteData& md, int32_t kind, int32_t period);
  // Loads the merchant once; returns the generation its cache state belongs to. Blocks.
  errs::Result<uint64_t> loadDomain(std::string_view mchID, Deadline deadline = Deadline::None());
  // The generation when the merchant is loaded; nullopt when it must be loaded first.
  std::optional<uint64_t> loadedGen(const Merchant& m) const;
  // loadDomain on the blocking pool, shared by the coroutines that ask meanwhile.
  boost::asio::awaitable<errs::Result<uint64_t>> loadDomainAsync(std::string mchID, Deadline deadline);
  std::shared_ptr<Merchant> merchant(std::string_view mchID);
  // A record of the configuration (as loaded) under exactly this key.
  bool lookup(const std::string& key, Record& out) const;
  // What the request key answers: its record of the configuration, or what its fallback found.
  bool lookupRequest(Merchant& m, const std::string& key, Record& out) const;
  // The merchant is loaded and not reset since generation `gen`.
  bool isCurrent(std::string_view mchID, uint64_t gen) const;
  bool isCurrentLocked(std::string_view mchID, uint64_t gen) const;  // caller holds mu_

  std::shared_ptr<db::Pool> pool_;
  RotationOptions options_;

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Record> store_;                        // domain key -> record, as loaded
  std::unordered_map<std::string, std::shared_ptr<Merchant>> merchants_;  // mchID -> load state

  shards::SingleFlight<errs::Result<uint64_t>> flights_;  // loads coroutines lead, by merchant

  std::atomic<uint64_t> loads_{0};
};

}  // namespace share::domain
