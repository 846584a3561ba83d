#pragma once
// The share content catalogue: which title, text, picture and landing URL template a player is
// asked to share.
//
// Merchants attach contents to a func tag for an app, a channel and a region, each attachment
// with a weight and a game-round rule. A merchant's contents for one tag are loaded from MySQL
// on the first selection and kept in memory until a change event drops them; selections then
// touch memory only and pick among the eligible attachments by interleaved weighted round robin,
// one rotation per (merchant, tag, app, channel), which survives reloads.
//
//   content::Catalogue catalogue(db::EngineShared());
//   auto c = catalogue.SelectContent("m001", "1001", "ch7", "m-login", 440305, 3);
//   if (!c) return errs::Wrap(errs::NoShareContent, c.error().Text());
//   use((*c)->Title, (*c)->URL, (*c)->DomainType, (*c)->DomainLoop);
//
// A request's coroutine selects with the *Async forms: what is loaded is picked from memory on
// the shard; a merchant's tag (or its special channels) not loaded yet is loaded on the blocking
// pool, one load at a time, while the shard serves on; the region pictures, read per request,
// are queried without blocking the shard.
//
// All operations may be called from any thread.
#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "base/time.h"
#include "base/utils.h"
#include "shards/single_flight.h"

namespace share::db {
class Pool;
class Row;
}
namespace shards {
class Runtime;
}

namespace share::content {

// One content as attached through one relation: a content attached several times appears once
// per attachment, each with that attachment's app, channel, region, rule and weight.
struct Content : utils::Weighter {
  int32_t ID = 0;
  std::string Title;
  std::string MchID;  // the merchant asked for, not read from the row
  std::string Text;
  std::string Icon;
  std::string Pic;
  std::string URL;   // landing URL template
  int32_t Region = 0;  // region code of the attachment
  int32_t Status = 0;  // 1: enabled
  Time CTime;
  int32_t Type = 0;  // 3 card, 4 app share, else ordinary
  std::string PicText;
  int32_t EditPic = 0;
  int32_t IsSystemShare = 0;
  int32_t IsRand = 0;
  Time UTime;
  int32_t PicType = 0;  // 2: per-region pictures (GetContentRegionPic)
  std::string ResolvePic;
  std::string ResolveLogo;
  std::string ResolveLogoCoordinate;
  std::string ResolveQRCodeLogo;
  std::string ResolveQRCodeCoordinate;
  std::string ResolveTextCoordinate;
  std::string ResolveTextContent;
  int32_t ResolveTextSize = 0;
  std::string ResolveTextColor;
  int32_t TextType = 0;
  std::string AppID;      // "" = any app
  std::string ChannelID;  // "" = any channel
  int32_t DomainLoop = 0;  // domain rotation period in selections
  int32_t DomainType = 0;  // domain rotation kind: 0 by count, 1 daily, else hourly
  std::string CardPic;
  std::string CardText;
  std::string AppShareTitle;
  std::string AppShareText;
  std::string AppSharePic;
  std::string AppShareURL;
  int32_t RelType = 0;  // game-round rule of the attachment (EligibleByRound)
  int32_t Weight_ = 0;  // weight of the attachment
  int32_t AppType = 0;  // not filled by the catalogue

  int64_t Weight() const override { return Weight_; }
};
using ContentPtr = std::shared_ptr<const Content>;

// A picture of a content for one region, app and channel (table share_content_region_pic).
struct RegionPic {
  int64_t ID = 0;
  int32_t Region = 0;
  std::string ChannelID;
  std::string AppID;
  int32_t ShareContentID = 0;
  std::string QRCodeURL;
  std::string URL;
  std::string Domain;
};

// A channel whose merchant-own ("self") contents are gated by game round.
struct SpecialChannel {
  int32_t ID = 0;
  std::string ChannelID;
  int32_t RelType = 0;
};

// The game-round rule: 0 always; n > 0 when round > n; n < 0 when round < -n.
inline bool EligibleByRound(int32_t relType, int32_t gameRound) {
  if (relType > 0) return gameRound > relType;
  if (relType < 0) return static_cast<int64_t>(gameRound) < -static_cast<int64_t>(relType);
  return true;
}

// The region codes a selection visits, most specific first: 440305 gives 440305, 440300,
// 440000, 0; 440300 gives 440300, 440000, 0; 0 gives 0. Returns how many were written.
int RegionVisits(int32_t region, int32_t out[4]);

// GetContentRegionPic found no picture for the request.
extern const errs::Error ErrRecordNotFound;  // "record not found"

struct CatalogueOptions {
  // Bound on each MySQL statement; the selection fails like any database error past it.
  std::chrono::milliseconds query_timeout{5000};
  // Whose blocking pool runs the loads that coroutines ask for; null: shards::Runtime::Default().
  shards::Runtime* runtime = nullptr;
};

class Catalogue {
 public:
  explicit Catalogue(std::shared_ptr<db::Pool> pool, CatalogueOptions options = {});
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // Picks a content for the merchant's func tag: first attachments for (app, channel), then
  // (with an app) app-less ones on the channel, then (with a channel) channel-less ones for the
  // app; a request naming both never reaches attachments that name neither. Within an attempt
  // the request's region is visited first, then its city, province and 0 (RegionVisits).
  // Errors: NoShareContent when nothing fits; System (wrapping the cause's text) for anything
  // else, a failed load included. `gameRound` filters by EligibleByRound; none admits every
  // attachment. The result is shared and immutable.
  errs::Result<ContentPtr> SelectContent(std::string_view mchID, std::string_view appID,
                                         std::string_view channelID, std::string_view tag,
                                         int32_t region, std::optional<int32_t> gameRound = std::nullopt);

  // The merchant's own contents (attached under the empty tag and channel), unless the
  // request's channel is a special channel whose rule excludes this game round (no round counts
  // as round 0). Nothing (never an error) when none fits.
  ContentPtr SelectSelfContent(std::string_view mchID, std::string_view appID, std::string_view channelID,
                               int32_t region, std::optional<int32_t> gameRound = std::nullopt);

  // The picture of a content for a coarser region than the request's, for the app and channel,
  // then (with a channel) for the app and no channel. A database error, or ErrRecordNotFound.
  errs::Result<RegionPic> GetContentRegionPic(int32_t contentID, int32_t region, std::string_view appID,
                                              std::string_view channelID);

  // The three above for a coroutine on a shard, with the same answers and errors. A selection
  // whose merchant and tag (or special channels) are in memory never blocks; a load runs on the
  // blocking pool, one per merchant and tag at a time (one per merchant for special channels):
  // the coroutines that need it meanwhile wait for it without holding a thread and select from
  // what it read. The region pictures are queried on the shard. A request waits at most until
  // its deadline: what it queries runs under min(deadline, query_timeout), and one waiting for
  // another request's load gives up at its own deadline (as a failed load).
  boost::asio::awaitable<errs::Result<ContentPtr>> SelectContentAsync(
      std::string mchID, std::string appID, std::string channelID, std::string tag, int32_t region,
      std::optional<int32_t> gameRound = std::nullopt, Deadline deadline = Deadline::None());
  boost::asio::awaitable<ContentPtr> SelectSelfContentAsync(std::string mchID, std::string appID,
                                                            std::string channelID, int32_t region,
                                                            std::optional<int32_t> gameRound = std::nullopt,
                                                            Deadline deadline = Deadline::None());
  boost::asio::awaitable<errs::Result<RegionPic>> GetContentRegionPicAsync(int32_t contentID, int32_t region,
                                                                           std::string appID, std::string channelID,
                                                                           Deadline deadline = Deadline::None());

  // The merchant's special channels, all of them or only channelID's; straight from MySQL.
  errs::Result<std::vector<SpecialChannel>> SpecialChannelList(std::string_view mchID,
                                                               std::string_view channelID = {},
                                                               Deadline deadline = Deadline::None());

  // Drops the merchant's loaded contents of one tag (or of every tag with `all`) so that the
  // next selection loads them again. Rotation positions are kept.
  void ResetContentCache(std::string_view mchID, std::string_view tag, bool all);
  // Drops the merchant's cached special channels.
  void ResetSpecialChannelCache(std::string_view mchID);

  // Statements run to load contents so far (tests and metrics).
  uint64_t ContentLoads() const;

 private:
  using RegionMap = std::unordered_map<int32_t, std::vector<ContentPtr>>;
  // The rotation of one catalogue key: read and advanced together under its own lock.
  struct RRState {
    std::mutex mu;
    int last = -1;
    int64_t cw = 0;
  };
  struct Entry {
    std::shared_ptr<const RegionMap> regions;  // replaced whole, never edited once published
    std::shared_ptr<RRState> state;
  };
  // The result of one load: region maps by catalogue key.
  using Loaded = std::unordered_map<std::string, std::shared_ptr<const RegionMap>>;
  using LoadResult = errs::Result<std::shared_ptr<const Loaded>>;
  // A merchant's special channels by channel id, as one read found them (empty when it failed).
  using SpecialMap = std::unordered_map<std::string, SpecialChannel>;

  // One selection without fallbacks: NoShareContent when nothing fits; a load failure wraps
  // NoShareContent with the database error's text.
  errs::Result<ContentPtr> trySelectContent(std::string_view mchID, std::string_view appID,
                                            std::string_view channelID, std::string_view tag, int32_t region,
                                            std::optional<int32_t> gameRound);
  boost::asio::awaitable<errs::Result<ContentPtr>> trySelectContentAsync(std::string mchID, std::string appID,
                                                                         std::string channelID, std::string tag,
                                                                         int32_t region,
                                                                         std::optional<int32_t> gameRound,
                                                                         Deadline deadline);
  // The selection from memory; nullopt when the merchant's tag is not loaded.
  std::optional<errs::Result<ContentPtr>> selectCached(const std::string& key, std::string_view mchID,
                                                       std::string_view tag, int32_t region,
                                                       std::optional<int32_t> gameRound);
  // The selection from what a load read (the cache may not hold it: a reset may have overlapped).
  errs::Result<ContentPtr> selectLoaded(const LoadResult& fresh, const std::string& key, int32_t region,
                                        std::optional<int32_t> gameRound);

  // Queries the merchant's contents of the tag and publishes them, unless a reset of the
  // merchant overlapped the query. Returns what it read either way. Blocks.
  LoadResult loadContents(std::string_view mchID, std::string_view tag, Deadline deadline = Deadline::None());
  // loadContents on the blocking pool, shared by the coroutines that ask meanwhile.
  boost::asio::awaitable<LoadResult> loadContentsAsync(std::string mchID, std::string tag, Deadline deadline);
  errs::Result<ContentPtr> pick(const Entry& entry, int32_t region, std::optional<int32_t> gameRound);
  std::shared_ptr<RRState> stateFor(const std::string& key);  // caller holds mu_ exclusively
  // Whether the merchant's special channels are in memory; if so, the rule of the channel (if
  // it is one) goes to relType.
  bool cachedSpecial(std::string_view mchID, std::string_view channelID, std::optional<int32_t>& relType) const;
  // Reads the merchant's special channels and caches them, unless a reset overlapped. Blocks.
  std::shared_ptr<const SpecialMap> loadSpecialChannels(std::string_view mchID, Deadline deadline = Deadline::None());
  boost::asio::awaitable<std::shared_ptr<const SpecialMap>> loadSpecialChannelsAsync(std::string mchID,
                                                                                     Deadline deadline);
  uint64_t contentGen(std::string_view mchID) const;
  uint64_t specialGen(std::string_view mchID) const;
  shards::Runtime& runtime() const;  // the one whose blocking pool runs the loads

  std::shared_ptr<db::Pool> pool_;
  CatalogueOptions options_;

  mutable std::shared_mutex mu_;
  // catalogue key mchID&tag&appID&channelID -> region lists and the key's rotation state
  std::unordered_map<std::string, Entry> store_;
  // mchID&tag: contents of the tag are loaded
  std::unordered_set<std::string> loaded_;
  // catalogue key -> rotation state; lives for the life of the process
  std::unordered_map<std::string, std::shared_ptr<RRState>> states_;
  // mchID -> bumped by every reset, so that a load that overlapped a reset is not published
  std::unordered_map<std::string, uint64_t> content_gen_;

  mutable std::shared_mutex special_mu_;
  std::unordered_set<std::string> special_loaded_;                    // mchID
  std::unordered_map<std::string, SpecialChannel> special_;           // mchID&channelID
  std::unordered_map<std::string, uint64_t> special_gen_;             // mchID

  // Loads that coroutines lead, keyed by the generation and the merchant (and tag): a coroutine
  // that comes after a reset does not take the outcome of a load that began before it.
  shards::SingleFlight<LoadResult> content_flights_;
  shards::SingleFlight<std::shared_ptr<const SpecialMap>> special_flights_;

  std::atomic<uint64_t> content_loads_{0};
};

}  // namespace share::content
