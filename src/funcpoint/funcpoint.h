#pragma once
// Function points: the places in a game where sharing or an advert unlocks something, one
// FuncConf per merchant and func tag. Stored as JSON in the `func` table, loaded per merchant on
// first use and then changed only by change events.
//
//   funcpoint::Store funcs(db::EngineShared());
//   auto conf = funcs.GetFunc("m001", "m-revive", platform);  // ErrFuncNotFound / ErrPlatformDisable
//
// A request's coroutine asks with GetFuncAsync / GetIsWardFuncAsync: a loaded merchant is
// answered from memory on the shard, one not loaded yet is loaded on the blocking pool while the
// shard serves on.
//
// Records are immutable snapshots (std::shared_ptr<const FuncConf>); a change replaces a record
// whole, so a request that holds one keeps a consistent view.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"
#include "base/lru.h"
#include "base/single_flight.h"
#include "record/fields.h"
#include "shards/single_flight.h"

namespace share::db {
class Pool;
}
namespace shards {
class Runtime;
}

namespace share::funcpoint {

// Bounds of share rejections.
struct FuncRejectLimit {
  int32_t Min = 0;
  int32_t Max = 0;
  bool operator==(const FuncRejectLimit&) const = default;
};

struct FuncConf {
  std::string Tag;                       // the func tag; key within its merchant
  int8_t Used = 1;                       // domain partition for landing URLs; 1 when the key is absent
  uint8_t AllowActionType = 0;           // allowed actions: 1 timeline, 2 group, 4 advert, 8 friend
  std::map<int32_t, uint8_t> LevelAction;  // fission level -> mask over the allowed actions
  bool ADFirst = false;                  // advert before share
  bool IgnoreForceType = false;          // ignore the client's forced type
  int32_t DailyLimit = 0;                // daily uses, ordinary players
  int32_t DailyLimitVIP = 0;             // daily uses, VIP players
  int32_t Platform = 0;                  // platforms on which the point is enabled (bit set)
  bool IsController = false;             // carried only
  std::vector<std::string> OptChannels;  // channels on which the point is disabled
  std::optional<FuncRejectLimit> RejectLimit;
  int32_t StartProb = 0;                 // starting success percent
  int32_t ProbStep = 0;                  // percent step per rejection
  std::vector<std::string> RejectMsg;
  std::vector<std::string> ForceActionOrder;
  std::map<std::string, uint8_t> IPAction;  // client IP -> action override
  std::map<std::string, std::map<std::string, uint8_t>> AppAction;  // app id -> channel id -> mask ("0": fallback)
  bool IsAward = false;
  bool IsAwardAD = false;
  bool ShareSelf = false;                // the merchant's own share contents first
  bool HaveAward = false;                // carried only
  std::string Remark;

  bool operator==(const FuncConf&) const = default;
};

constexpr auto RecordFields(const FuncRejectLimit*) {
  return record::Table("FuncRejectLimit", record::F("min", &FuncRejectLimit::Min),
                       record::F("max", &FuncRejectLimit::Max));
}

constexpr auto RecordFields(const FuncConf*) {
  using record::F;
  using record::Omit;
  return record::Table(
      "FuncConf", F("tag", &FuncConf::Tag), F("used", &FuncConf::Used),
      F("allow_action_type", &FuncConf::AllowActionType), F("level_action", &FuncConf::LevelAction),
      F("ad_first", &FuncConf::ADFirst, Omit::Empty), F("ignore_force_type", &FuncConf::IgnoreForceType, Omit::Empty),
      F("daily_limit", &FuncConf::DailyLimit), F("daily_limit_vip", &FuncConf::DailyLimitVIP),
      F("platform", &FuncConf::Platform), F("is_controller", &FuncConf::IsController),
      F("opt_channels", &FuncConf::OptChannels, Omit::Empty), F("reject_limit", &FuncConf::RejectLimit, Omit::Empty),
      F("start_prob", &FuncConf::StartProb, Omit::Empty), F("prob_step", &FuncConf::ProbStep, Omit::Empty),
      F("reject_msg", &FuncConf::RejectMsg, Omit::Empty),
      F("force_action_order", &FuncConf::ForceActionOrder, Omit::Empty),
      F("ip_action", &FuncConf::IPAction, Omit::Empty), F("app_action", &FuncConf::AppAction, Omit::Empty),
      F("is_award", &FuncConf::IsAward, Omit::Empty), F("is_award_ad", &FuncConf::IsAwardAD, Omit::Empty),
      F("share_self", &FuncConf::ShareSelf, Omit::Empty), F("have_award", &FuncConf::HaveAward, Omit::Empty),
      F("remark", &FuncConf::Remark));
}

// JSON text <-> FuncConf with the stored-record rules; an absent "used" decodes as 1, for rows
// and change events alike.
errs::Result<FuncConf> Decode(std::string_view json);
errs::Result<std::string> Encode(const FuncConf& conf);

extern const errs::Error ErrPlatformDisable;  // "func disable in the platform"
extern const errs::Error ErrFuncNotFound;     // "func not be found"

struct StoreOptions {
  // Bound on one load query; a stalled database must not hold a request forever.
  std::chrono::milliseconds query_timeout{5000};
  // Merchants kept loaded. Merchant ids come from requests, so the map is bounded; the least
  // recently used merchant is dropped and loaded again on its next use.
  size_t max_merchants = 4096;
  // Whose blocking pool runs the loads that coroutines ask for; null: shards::Runtime::Default().
  shards::Runtime* runtime = nullptr;
};

// A merchant's function points by tag.
using FuncMap = std::unordered_map<std::string, std::shared_ptr<const FuncConf>>;

// The merchants' function points, loaded lazily and changed by change events. Thread-safe.
class Store {
 public:
  explicit Store(std::shared_ptr<db::Pool> pool, StoreOptions options = {});

  // The point's record; ErrFuncNotFound when the merchant has no such tag (or its load failed),
  // ErrPlatformDisable when platform has no bit in common with the point's Platform. The first
  // call for a merchant loads it; calls that arrive during that load wait for it and share its
  // outcome. A load that met a database error (connection, time-out) leaves the merchant
  // unloaded, so the next call loads again (one load per merchant at a time).
  errs::Result<std::shared_ptr<const FuncConf>> GetFunc(const std::string& mchID, const std::string& funcTag,
                                                        int32_t platform);
  // Tag -> [DailyLimit, DailyLimitVIP] of every point enabled on the platform whose tag does not
  // begin with "m-" and whose two daily limits are both non-zero. ErrFuncNotFound when the
  // merchant's points cannot be loaded.
  errs::Result<std::map<std::string, std::vector<int32_t>>> GetIsWardFunc(const std::string& mchID,
                                                                          int32_t platform);
  // The two above for a coroutine on a shard, with the same answers. A loaded merchant is
  // answered at once without blocking; otherwise the load runs on the blocking pool, one per
  // merchant at a time: coroutines that ask meanwhile wait for it without holding a thread and
  // share its outcome, as blocking callers do. A request waits at most until its deadline: the
  // load it leads queries under min(deadline, query_timeout), and one waiting for another
  // request's load gives up at its own deadline (ErrFuncNotFound).
  boost::asio::awaitable<errs::Result<std::shared_ptr<const FuncConf>>> GetFuncAsync(
      std::string mchID, std::string funcTag, int32_t platform, Deadline deadline = Deadline::None());
  boost::asio::awaitable<errs::Result<std::map<std::string, std::vector<int32_t>>>> GetIsWardFuncAsync(
      std::string mchID, int32_t platform, Deadline deadline = Deadline::None());
  // Change events. A merchant never loaded then counts as loaded with only what events brought;
  // a merchant that was dropped for room is loaded again first, so that the event changes its
  // points rather than replacing them (if that load fails it stays dropped, and its next request
  // loads every point from the database).
  void UpdateFunc(const std::string& mchID, const std::string& funcTag, std::shared_ptr<const FuncConf> conf);
  void DeleteFunc(const std::string& mchID, const std::string& funcTag);
  // True once the merchant's points were loaded (or touched by an event), until it is dropped. A
  // load that failed on the database does not count.
  bool Loaded(const std::string& mchID) const;
  // Merchants held now; never more than max_merchants.
  size_t Merchants() const;
  // Load queries run so far (tests and metrics).
  uint64_t Loads() const { return loads_run_.load(std::memory_order_relaxed); }

 private:
  // One merchant's points: its own lock, so merchants never wait on each other.
  struct Merchant {
    mutable std::shared_mutex mu;
    FuncMap funcs;
  };
  // The outcome of a load, shared by the requests that waited for it.
  struct Load {
    std::shared_ptr<Merchant> merchant;
    errs::Error err;
  };
  std::shared_ptr<Merchant> find(const std::string& mchID);
  std::shared_ptr<Merchant> getOrCreate(const std::string& mchID);
  // One initWithMch per merchant at a time, its query under min(deadline, query_timeout); blocks.
  Load load(const std::string& mchID, Deadline deadline = Deadline::None());
  // The merchant's points for a coroutine: from memory, else loaded on the blocking pool.
  boost::asio::awaitable<Load> loadedAsync(std::string mchID, Deadline deadline);
  Load initWithMch(const std::string& mchID, Deadline deadline);
  // The answers, once the merchant's points are in hand (no I/O, short locks).
  static errs::Result<std::shared_ptr<const FuncConf>> funcOf(const Merchant& m, const std::string& funcTag,
                                                               int32_t platform);
  static std::map<std::string, std::vector<int32_t>> wardFuncsOf(const Merchant& m, int32_t platform);
  std::shared_ptr<Merchant> forEvent(const std::string& mchID);

  std::shared_ptr<db::Pool> pool_;
  StoreOptions options_;
  mutable std::mutex mu_;  // guards the two below; held for lookups and inserts, never across a query
  LruMap<std::string, std::shared_ptr<Merchant>> funcStore_;       // mchID -> points; present = loaded
  std::unordered_set<std::string> dropped_;                        // dropped for room while holding points
  SingleFlight<Load> loads_;            // blocking callers
  shards::SingleFlight<Load> co_loads_;  // coroutines: one of them leads, on the blocking pool
  std::atomic<uint64_t> loads_run_{0};
};

}  // namespace share::funcpoint
