#pragma once
// A merchant's limits: merchant-wide caps, probabilities and lists that steer the share decision.
// Stored as JSON in the `limit` table (one row per merchant), loaded on first use and cached per
// merchant until a change event replaces the record.
//
//   limit::Store limits(db::EngineShared());
//   auto lim = limits.GetLimit("m001");         // std::shared_ptr<const Limit> or errLimitNotFound
//   int level = (*lim)->Level(fissionShares);
//
// A request's coroutine asks with GetLimitAsync: a cached merchant is answered from memory on the
// shard, a merchant not loaded yet is loaded on the blocking pool while the shard serves on.
//
// A cached record is an immutable snapshot: a change installs a new record and readers that hold
// the old one keep a consistent view.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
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
#include "base/single_flight.h"
#include "record/fields.h"
#include "shards/single_flight.h"

namespace share::db {
class Pool;
}
namespace shards {
class Runtime;
}

namespace share::limit {

// An inclusive band of fission counts.
struct RangValue {
  int32_t Min = 0;
  int32_t Max = 0;
  bool operator==(const RangValue&) const = default;
};

struct Limit {
  int32_t ClientAD = 0;                                   // advert show limit told to mini-game clients
  int32_t ClientAdApp = 0;                                // the same for app clients
  int32_t DailyAD = 0;                                    // daily advert cap, mini-games
  int32_t DailyADApp = 0;                                 // daily advert cap, apps
  int32_t VipDailyAd = 0;                                 // advert show limit told to VIP players
  int32_t DailySuccessShareThreshold = 0;                 // shares of the day past which only adverts remain; 0 off
  std::map<std::string, int32_t> AppChannelDailyShare;    // channel id -> per-channel form of the threshold
  int32_t ADMinIntervalSecond = 0;                        // carried only
  int32_t AllShareTimelineProb = 0;                       // percent: timeline over group when both are allowed
  std::map<int32_t, RangValue> LevelFission;              // fission level -> band of fission counts
  std::map<int32_t, int32_t> LevelMinReject;              // fission level -> least rejections
  std::map<int32_t, int32_t> LevelMaxReject;              // fission level -> most rejections
  std::map<int32_t, int32_t> LevelExtraProb;              // player level -> extra share success percent
  std::map<int32_t, int32_t> LevelExtraADProb;            // player level -> extra advert percent
  std::string RejectMsgTimeline;                          // rejection message, timeline target
  std::vector<std::string> RejectMsg;                     // merchant-wide rejection messages
  std::vector<std::string> NoADCodes;                     // carried only
  std::vector<std::string> IgnoreShareRegisterFuncs;      // carried only
  std::vector<std::string> DisableGroupChannels;          // channels without group sharing
  std::vector<std::string> AppShareGroupIDs;              // apps restricted to the group target
  std::vector<int32_t> MiniADRegions;                     // city codes where MiniADApps are forced to adverts
  std::vector<std::string> MiniADApps;
  std::vector<std::string> LevelBuySources;               // carried only
  std::map<std::string, std::vector<std::string>> ADChannelAppID;  // channel id -> apps allowed adverts
  int32_t AppRechargeNoAD = 0;                            // recharge level from which ADChannelAppID applies by chance; 0 off
  int32_t AppRechargeNoAdProb = 0;                        // that chance, percent
  int32_t FissionUserShareCount = 0;                      // fission count from which the "limit" show limits apply; 0 off
  int32_t MiniGameShareShowNormal = 0;
  int32_t AppShareShowNormal = 0;
  int32_t MiniGameShareShowLimit = 0;
  int32_t AppShareShowLimit = 0;

  // The fission level of fission count n: the level of the band that holds n; otherwise the
  // level of the band with the largest Max, plus 1 when n is past it. Without bands: 1 for
  // n > 0, else 0. Bands {1: 0..5, 2: 6..10} give 1, 2, 3 for 3, 10, 11.
  int32_t Level(int32_t n) const;

  bool operator==(const Limit&) const = default;
};

constexpr auto RecordFields(const RangValue*) {
  return record::Table("RangValue", record::F("min", &RangValue::Min), record::F("max", &RangValue::Max));
}

// Keys as the back office writes them ("disable_group_channelds" and "level_buy_soueces" included).
constexpr auto RecordFields(const Limit*) {
  using record::F;
  return record::Table(
      "Limit", F("client_daily_ad", &Limit::ClientAD), F("client_daily_ad_app", &Limit::ClientAdApp),
      F("daily_ad", &Limit::DailyAD), F("daily_ad_app", &Limit::DailyADApp), F("vip_daily_ad", &Limit::VipDailyAd),
      F("daily_success_share_threshold", &Limit::DailySuccessShareThreshold),
      F("app_channel_daily_share", &Limit::AppChannelDailyShare),
      F("ad_min_interval_second", &Limit::ADMinIntervalSecond),
      F("allshare_timeline_prob", &Limit::AllShareTimelineProb), F("level_fission", &Limit::LevelFission),
      F("level_min_reject", &Limit::LevelMinReject), F("level_max_reject", &Limit::LevelMaxReject),
      F("level_extra_prob", &Limit::LevelExtraProb), F("level_ad_prob", &Limit::LevelExtraADProb),
      F("reject_msg_timeline", &Limit::RejectMsgTimeline), F("reject_msg", &Limit::RejectMsg),
      F("noad_codes", &Limit::NoADCodes), F("ignore_share_register_funcs", &Limit::IgnoreShareRegisterFuncs),
      F("disable_group_channelds", &Limit::DisableGroupChannels), F("app_share_group_ids", &Limit::AppShareGroupIDs),
      F("mini_ad_regions", &Limit::MiniADRegions), F("mini_ad_apps", &Limit::MiniADApps),
      F("level_buy_soueces", &Limit::LevelBuySources), F("ad_channel_appid", &Limit::ADChannelAppID),
      F("app_recharge_no_ad", &Limit::AppRechargeNoAD), F("app_recharge_no_ad_prob", &Limit::AppRechargeNoAdProb),
      F("fission_user_share_count", &Limit::FissionUserShareCount),
      F("mini_game_share_show_normal", &Limit::MiniGameShareShowNormal),
      F("app_share_show_normal", &Limit::AppShareShowNormal),
      F("mini_game_share_show_limit", &Limit::MiniGameShareShowLimit),
      F("app_share_show_limit", &Limit::AppShareShowLimit));
}

// JSON text <-> Limit with the stored-record rules (record/json.h).
errs::Result<Limit> Decode(std::string_view json);
errs::Result<std::string> Encode(const Limit& lim);

// "the merchant limit not be found": the merchant has no usable limit row.
extern const errs::Error errLimitNotFound;

struct StoreOptions {
  // Bound on one load query; a stalled database must not hold a request forever.
  std::chrono::milliseconds query_timeout{5000};
  // Whose blocking pool runs the loads that coroutines ask for; null: shards::Runtime::Default().
  shards::Runtime* runtime = nullptr;
};

// The merchants' limits, loaded lazily and replaced by change events. Thread-safe.
class Store {
 public:
  explicit Store(std::shared_ptr<db::Pool> pool, StoreOptions options = {});

  // The merchant's record. The first call loads it; calls that arrive during that load wait for
  // it and share its outcome. A merchant whose load gave a definite answer without a record (no
  // row, bad JSON) answers errLimitNotFound without querying again until UpdateLimitCache
  // installs a record. A load that met a database error (connection, time-out) answers
  // errLimitNotFound to the requests that waited for it and leaves the merchant untried, so the
  // next request loads again (still one load at a time).
  errs::Result<std::shared_ptr<const Limit>> GetLimit(const std::string& mchID);
  // GetLimit for a coroutine on a shard, with the same answers. A merchant in memory (its record,
  // or a definite "not found") is answered at once without blocking; otherwise the load runs on
  // the blocking pool, one per merchant at a time: coroutines that ask meanwhile wait for it
  // without holding a thread and share its outcome, as blocking callers do. A request waits at
  // most until its deadline: the load it leads queries under min(deadline, query_timeout), and
  // one waiting for another request's load gives up at its own deadline (errLimitNotFound).
  boost::asio::awaitable<errs::Result<std::shared_ptr<const Limit>>> GetLimitAsync(
      std::string mchID, Deadline deadline = Deadline::None());
  // Loads the merchant's record from the database, replacing the cached one. On a query error the
  // cached record stays; on a decoding error the merchant is left without one. Only a definite
  // answer (a row, no row, a row that does not decode) marks the merchant as tried.
  // The query runs under min(deadline, query_timeout).
  errs::Error InitWithMch(const std::string& mchID, Deadline deadline = Deadline::None());
  // Installs a record that arrived in a change event (nullptr drops the cached one). Either way
  // the merchant counts as tried, so no load runs for it afterwards.
  void UpdateLimitCache(const std::string& mchID, std::shared_ptr<const Limit> lim);
  // True once a load of the merchant gave a definite answer or a record was installed.
  bool Inited(const std::string& mchID) const;
  // Load queries run so far (tests and metrics).
  uint64_t Loads() const { return loads_run_.load(std::memory_order_relaxed); }

 private:
  // The answer memory holds for the merchant (its record, or errLimitNotFound once it was tried);
  // nullopt when it must be loaded. Takes only the short read lock.
  std::optional<errs::Result<std::shared_ptr<const Limit>>> cached(const std::string& mchID) const;
  // The merchant's first load, shared with the callers that arrive while it runs. Blocks.
  errs::Error load(const std::string& mchID, Deadline deadline = Deadline::None());

  std::shared_ptr<db::Pool> pool_;
  StoreOptions options_;
  mutable std::shared_mutex mu_;  // held for lookups and installs only, never across a query
  std::unordered_map<std::string, std::shared_ptr<const Limit>> limitStore_;
  std::unordered_set<std::string> inited_;
  SingleFlight<errs::Error> loads_;            // first loads by merchant id, blocking callers
  shards::SingleFlight<errs::Error> co_loads_;  // the same for coroutines: one of them leads, on the pool
  std::atomic<uint64_t> loads_run_{0};
};

}  // namespace share::limit
