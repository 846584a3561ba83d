/*
 * Chooses the share content for a merchant's request by app, channel, tag and region, rotating by
 * weight among the candidates, and caches what it read from the database. A selection tries the
 * cache, loads the merchant's contents for the tag on a miss, and picks from that result;
 * SelectContent repeats this with the app or the channel dropped. The plain methods query on the
 * calling thread, while the coroutines hand the same loads to flights on the blocking runtime.
 * Content maps, special channels and rotation turns have separate locks. Per-merchant generation
 * counters keep a load that began before a reset from filling the cache. Region pictures are not
 * cached.
 */
#include "content/content.h"

#include <algorithm>
#include <limits>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "shards/runtime.h"
#include "storage/db/db.h"

namespace share::content {

// Answers both a content without readable picture rows and one whose rows do not match the
// request.
const errs::Error ErrRecordNotFound = errs::Error::New("record not found");

// A request's deadline passed while it waited for another request's load of its merchant.
const errs::Error errLoadOutlived = errs::Error::New("the request's deadline passed during the merchant's load");

namespace {

// readContent reads these 38 columns by position, so a column added or moved here must be moved
// there too. The placeholders take merchant, tag, merchant. A content attached through several
// relations comes back once per relation, each row with its own region, app, channel and weight.
constexpr std::string_view kContentSQL =
    "SELECT c.`id`, c.`title` ,c.`text`,c.`icon`,c.`pic` ,c.`url` ,c.`status`, c.`ctime` ,c.`type`, "
    "c.`pic_text`,c.`edit_pic`,c.`is_system_share` ,c.`is_rand` ,c.`utime` ,c.`pic_type`,c.`resolve_pic` ,"
    "c.`resolve_logo`,c.`resolve_logo_coordinate` ,c.`resolve_qrcode_logo` ,c.`resolve_qrcode_coordinate` ,"
    "c.`resolve_text_coordinate` ,c.`resolve_text_content`,c.`resolve_text_size` ,c.`resolve_text_color`,"
    "c.`text_type` ,c.`domain_loop` ,c.`domain_type` ,c.`card_pic`,c.`card_text` ,c.`appshare_title`,"
    "c.`appshare_text` ,c.`appshare_pic`,c.`appshare_url`,ar.`region`,ar.`app_id`,ar.`channel_id`,"
    "ar.`rel_type`,ar.`weight` FROM share_content AS c, (SELECT a.`content_id`,a.`weight`, r.`app_id`,"
    "r.`channel_id`,r.`region`,r.`rel_type` FROM share_access a INNER JOIN share_relation r ON "
    "a.`relation_id` = r.`id` WHERE r.`mch_id`=? AND r.`tag`=? AND r.`status`=1) AS ar WHERE "
    "c.`id`=ar.`content_id` AND `mch_id`=? AND `status`=1";

// Filters by content alone; region, app and channel are matched in memory by RegionPicOf, which
// reads the columns by position.
constexpr std::string_view kRegionPicSQL =
    "SELECT `id`, `region`,`channel_id`,`app_id`,`qrcode_url`,`url`,`domain` FROM share_content_region_pic "
    "WHERE `share_content_id`=?";

// Both special-channel queries must keep the same column order, because SpecialChannelList reads
// either result with the same indexes.
constexpr std::string_view kSpecialSQL = "select id,channel_id,rel_type from special_channel where mch_id=?";
constexpr std::string_view kSpecialChannelSQL =
    "select id,channel_id,rel_type from special_channel where mch_id=? and channel_id=?";

// Keys join their parts with '&'.
template <class... Parts>
std::string joinKey(const Parts&... parts) {
  // An empty part still gets its separator: ("m1", "t", "", "c") gives "m1&t&&c" and ("m1", "")
  // gives "m1&". The resets rely on that trailing '&' so that clearing "m1" leaves "m10" alone.
  std::string key;
  key.reserve((std::string_view(parts).size() + ...) + sizeof...(parts));
  bool first = true;
  ((key += (first ? "" : "&"), key += std::string_view(parts), first = false), ...);
  return key;
}

// When s is shorter than the prefix, substr yields all of s and the comparison fails, so no length
// check is needed.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Reads an INT column into 32 bits; NULL, text or a value out of range is a read error.
errs::Error readInt32(const db::Row& row, size_t i, int32_t& out) {
  auto v = row.Int(i);
  if (!v) return v.error();
  // The range is tested on the wide value before the cast, which would otherwise change an
  // oversized number silently.
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return errs::Error::New(fmt::format("column {}: value {} out of range for int32", i, *v));
  }
  out = static_cast<int32_t>(*v);
  return {};
}

errs::Result<Content> readContent(const db::Row& row, std::string_view mchID) {
  // The highest index read below is 37, so a shorter row is refused before any column is touched.
  if (row.size() < 38) return std::unexpected(errs::Error::New(fmt::format("expected 38 columns, got {}", row.size())));
  Content c;
  errs::Error err;
  // Keeps the first error and skips later integer reads, so the columns can be listed without a
  // check after each; the single test after the last column decides.
  auto i32 = [&](size_t i, int32_t& out) {
    if (!err) err = readInt32(row, i, out);
  };
  i32(0, c.ID);
  c.Title = row.String(1);
  c.Text = row.String(2);
  c.Icon = row.String(3);
  c.Pic = row.String(4);
  c.URL = row.String(5);
  i32(6, c.Status);
  c.CTime = row.TimeAt(7);
  i32(8, c.Type);
  c.PicText = row.String(9);
  i32(10, c.EditPic);
  i32(11, c.IsSystemShare);
  i32(12, c.IsRand);
  c.UTime = row.TimeAt(13);
  i32(14, c.PicType);
  c.ResolvePic = row.String(15);
  c.ResolveLogo = row.String(16);
  c.ResolveLogoCoordinate = row.String(17);
  c.ResolveQRCodeLogo = row.String(18);
  c.ResolveQRCodeCoordinate = row.String(19);
  c.ResolveTextCoordinate = row.String(20);
  c.ResolveTextContent = row.String(21);
  i32(22, c.ResolveTextSize);
  c.ResolveTextColor = row.String(23);
  i32(24, c.TextType);
  i32(25, c.DomainLoop);
  i32(26, c.DomainType);
  c.CardPic = row.String(27);
  c.CardText = row.String(28);
  c.AppShareTitle = row.String(29);
  c.AppShareText = row.String(30);
  c.AppSharePic = row.String(31);
  c.AppShareURL = row.String(32);
  i32(33, c.Region);
  c.AppID = row.String(34);
  c.ChannelID = row.String(35);
  i32(36, c.RelType);
  i32(37, c.Weight_);
  if (err) return std::unexpected(err);
  // The query does not select the merchant, so it comes from the argument that the query was
  // filtered by.
  c.MchID = std::string(mchID);
  return c;
}

// The (app, channel) attempts of a selection, in order: as asked; app-less (with an app); then
// channel-less (with a channel). Never both dropped.
int SelectAttempts(std::string_view app, std::string_view channel,
                   std::pair<std::string_view, std::string_view> out[3]) {
  // With app "a" and channel "c" the attempts are (a,c), ("",c), (a,""); with neither there is
  // just one. The views point into the caller's strings, which must outlive the loop over the
  // attempts.
  int n = 0;
  out[n++] = {app, channel};
  if (!app.empty()) out[n++] = {"", channel};
  if (!channel.empty()) out[n++] = {app, ""};
  return n;
}

// What one attempt means for the selection: its answer, or nullopt to go on with the next.
// Only the very NoShareContent value lets the next attempt run: a failed load wraps it and ends
// the selection as a system error.
std::optional<errs::Result<ContentPtr>> AttemptOutcome(errs::Result<ContentPtr> r) {
  if (r) return r;
  if (r.error() == errs::NoShareContent) return std::nullopt;
  // Turning the failure into a System error keeps callers from mistaking a database problem for a
  // merchant without content.
  return std::unexpected(errs::Wrap(errs::System, r.error().Text()));
}

// The picture GetContentRegionPic answers, from the content's picture rows.
errs::Result<RegionPic> RegionPicOf(const errs::Result<std::vector<db::Row>>& rows, int32_t contentID,
                                    int32_t region, std::string_view appID, std::string_view channelID) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<RegionPic> pics;
  pics.reserve(rows->size());
  for (const auto& row : *rows) {
    RegionPic p;
    auto id = row.Int(0);
    // One bad row costs only that picture, unlike loadContents, where it fails the whole load.
    if (!id || readInt32(row, 1, p.Region)) continue;  // an unreadable row is skipped
    p.ID = *id;
    p.ChannelID = row.String(2);
    p.AppID = row.String(3);
    p.QRCodeURL = row.String(4);
    p.URL = row.String(5);
    p.Domain = row.String(6);
    p.ShareContentID = contentID;
    pics.push_back(std::move(p));
  }
  // Also reached when rows came back but none of them could be read.
  if (pics.empty()) return std::unexpected(ErrRecordNotFound);

  // Only coarser regions than the request's are compared, first for the exact channel, then
  // (with a channel) for pictures that name none.
  auto walk = [&](std::string_view channel) -> const RegionPic* {
    int32_t r = region;
    // Region 110105 is compared as 110100, then 110000, then 0. For 110000 the first two steps
    // change nothing and are skipped, which leaves 0.
    for (int32_t d : {100, 10000, 1000000}) {
      int32_t t = (r / d) * d;
      if (t != r) {
        for (const auto& p : pics) {
          // The app must match exactly, with no app-less fallback here. If several rows match, the
          // first in result order wins, and the query sets no order.
          if (p.Region == t && p.AppID == appID && p.ChannelID == channel) return &p;
        }
      }
      r = t;
    }
    return nullptr;
  };
  // The channel's walk runs to its end before channel-less pictures are considered, so a picture
  // for the channel at region 0 beats a channel-less one at 110100.
  if (const RegionPic* p = walk(channelID)) return *p;
  if (!channelID.empty()) {
    if (const RegionPic* p = walk("")) return *p;
  }
  return std::unexpected(ErrRecordNotFound);
}

}  // namespace

// Fills out with the regions to search, finest first, and returns how many there are: at most
// three levels plus the final 0, which fits the four slots.
int RegionVisits(int32_t region, int32_t out[4]) {
  int n = 0;
  int32_t r = region;
  for (int32_t d : {100, 10000, 1000000}) {
    // A level that is already rounded is skipped so that no region is visited twice: 110105 gives
    // 110105, 110100, 110000, 0, while 110000 gives 110000, 0 and 0 gives just 0.
    if (r % d != 0) out[n++] = r;
    r = (r / d) * d;
  }
  out[n++] = 0;
  return n;
}

Catalogue::Catalogue(std::shared_ptr<db::Pool> pool, CatalogueOptions options)
    : pool_(std::move(pool)), options_(options) {}

Catalogue::~Catalogue() = default;

// Relaxed order is enough because the number is a plain count and no other data is published
// through it.
uint64_t Catalogue::ContentLoads() const { return content_loads_.load(std::memory_order_relaxed); }

shards::Runtime& Catalogue::runtime() const {
  return options_.runtime != nullptr ? *options_.runtime : shards::Runtime::Default();
}

// Zero stands for a merchant that was never reset, as the counter's entry is created by the first
// reset. Loads compare this value before and after their query.
uint64_t Catalogue::contentGen(std::string_view mchID) const {
  std::shared_lock lock(mu_);
  auto it = content_gen_.find(std::string(mchID));
  return it == content_gen_.end() ? 0 : it->second;
}

uint64_t Catalogue::specialGen(std::string_view mchID) const {
  std::shared_lock lock(special_mu_);
  auto it = special_gen_.find(std::string(mchID));
  return it == special_gen_.end() ? 0 : it->second;
}

// Call with mu_ held exclusively, since a new key inserts into states_. The resets leave states_
// alone, so a key's rotation goes on where it stopped after its contents are reloaded.
std::shared_ptr<Catalogue::RRState> Catalogue::stateFor(const std::string& key) {
  auto& st = states_[key];
  if (!st) st = std::make_shared<RRState>();
  return st;
}

Catalogue::LoadResult Catalogue::loadContents(std::string_view mchID, std::string_view tag, Deadline deadline) {
  // Must be read before the query. Read afterwards, it would already include a reset that happened
  // meanwhile, and rows from before that reset would be cached as current.
  const uint64_t gen = contentGen(mchID);
  content_loads_.fetch_add(1, std::memory_order_relaxed);
  // The query is bounded by both the request's deadline and the configured timeout.
  auto rows = pool_->Query(deadline.Min(Deadline::After(options_.query_timeout)), kContentSQL, {mchID, tag, mchID});
  // The wrapped error is not equal to the bare NoShareContent, and AttemptOutcome uses that
  // difference to stop instead of trying the next app or channel.
  if (!rows) return std::unexpected(errs::Wrap(errs::NoShareContent, rows.error().Text()));

  // Built aside and published whole: a selection never sees a half-filled region list.
  std::unordered_map<std::string, std::shared_ptr<RegionMap>> building;
  for (const auto& row : *rows) {
    auto c = readContent(row, mchID);
    // One unreadable row rejects the load before anything is published, so a partial set of
    // contents never enters the cache.
    if (!c) return std::unexpected(errs::Wrap(errs::NoShareContent, c.error().Text()));
    // A single load covers the apps and channels of this merchant and tag, so the later attempts
    // of the same selection can be answered without another query.
    auto& regions = building[joinKey(mchID, tag, c->AppID, c->ChannelID)];
    if (!regions) regions = std::make_shared<RegionMap>();
    int32_t region = c->Region;
    (*regions)[region].push_back(std::make_shared<const Content>(std::move(*c)));
  }
  auto loaded = std::make_shared<Loaded>();
  loaded->reserve(building.size());
  for (auto& [key, regions] : building) loaded->emplace(key, std::move(regions));

  // Taken after the query, so selections from the cache are not held up by the database. Entries
  // and the loaded mark are set under the same lock; otherwise a reader could see the mark first
  // and report content as missing.
  std::unique_lock lock(mu_);
  auto it = content_gen_.find(std::string(mchID));
  // A reset that ran while we were querying may have dropped newer data than ours: leave the
  // cache empty so that the next selection reads again.
  if ((it == content_gen_.end() ? 0 : it->second) == gen) {
    for (const auto& [key, regions] : *loaded) store_[key] = Entry{regions, stateFor(key)};
    // Inserted even when the query found nothing, which lets later selections answer "no content"
    // without asking the database again.
    loaded_.insert(joinKey(mchID, tag));
  }
  // Returned whether or not it was cached, so the request that paid for the query still gets its
  // answer.
  return std::shared_ptr<const Loaded>(std::move(loaded));
}

boost::asio::awaitable<Catalogue::LoadResult> Catalogue::loadContentsAsync(std::string mchID, std::string tag,
                                                                           Deadline deadline) {
  // The generation is part of the flight's name, for example "3#m1&t". After a reset the name
  // changes, so a new request does not join a load that started before it.
  std::string flight = fmt::format("{}#{}", contentGen(mchID), joinKey(mchID, tag));
  // The closure owns copies of merchant and tag and does not depend on this coroutine's
  // parameters. It does hold this, so the catalogue must stay alive until the load has finished.
  auto load = [this, mchID, tag, deadline] { return loadContents(mchID, tag, deadline); };
  // Wrapped like a failed load, so running out of time ends the selection as a system error and is
  // not read as "no content".
  LoadResult late = std::unexpected(errs::Wrap(errs::NoShareContent, errLoadOutlived.Text()));
  LoadResult fresh = co_await content_flights_.Offload(std::move(flight), runtime().Blocking(), std::move(load),
                                                       deadline.WhenOrNever(), std::move(late));
  co_return fresh;
}

// Pools the candidates of the matching region levels, finest first, and lets the weights choose
// among them; a finer region is not preferred over a coarser one.
errs::Result<ContentPtr> Catalogue::pick(const Entry& entry, int32_t region, std::optional<int32_t> gameRound) {
  int32_t visits[4];
  int n = RegionVisits(region, visits);
  // Points into the entry's region lists, so the entry must stay unchanged until the chosen
  // pointer has been copied out on return.
  boost::container::small_vector<const ContentPtr*, 10> candidates;
  for (int v = 0; v < n; ++v) {
    auto it = entry.regions->find(visits[v]);
    if (it == entry.regions->end()) continue;
    for (const auto& c : it->second) {
      // Without a round the filter is off altogether, which is not the same as passing round 0.
      if (!gameRound || EligibleByRound(c->RelType, *gameRound)) candidates.push_back(&c);
    }
  }
  if (candidates.empty()) return std::unexpected(errs::NoShareContent);

  utils::NextResult next;
  {
    // Reading the last turn, computing the next and storing it form one step. The state has its
    // own lock because cached selections hold mu_ only as shared and can run side by side.
    std::lock_guard lock(entry.state->mu);
    next = utils::NextBy(candidates.size(), entry.state->last, entry.state->cw,
                         [&](size_t i) { return int64_t{(*candidates[i])->Weight_}; });
    entry.state->last = next.index;
    entry.state->cw = next.cw;
  }
  // A negative index means that no candidate was chosen, and the caller treats this as missing
  // content, not as a failure.
  if (next.index < 0) return std::unexpected(errs::NoShareContent);
  return *candidates[static_cast<size_t>(next.index)];
}

// There are three outcomes: a pick from the stored entry, a definite NoShareContent when the tag
// is loaded but lacks the key, and nullopt when a load is needed.
std::optional<errs::Result<ContentPtr>> Catalogue::selectCached(const std::string& key, std::string_view mchID,
                                                                std::string_view tag, int32_t region,
                                                                std::optional<int32_t> gameRound) {
  // Held during the pick as well, since the entry is used by reference and a reset could erase it.
  std::shared_lock lock(mu_);
  if (auto it = store_.find(key); it != store_.end()) return pick(it->second, region, gameRound);
  if (loaded_.contains(joinKey(mchID, tag))) return std::unexpected(errs::NoShareContent);
  return std::nullopt;
}

// Picks from the load's own result instead of store_, because a reset during the query may have
// kept that result out of the cache.
errs::Result<ContentPtr> Catalogue::selectLoaded(const LoadResult& fresh, const std::string& key, int32_t region,
                                                 std::optional<int32_t> gameRound) {
  if (!fresh) return std::unexpected(fresh.error());
  auto it = (*fresh)->find(key);
  if (it == (*fresh)->end()) return std::unexpected(errs::NoShareContent);
  Entry entry{it->second, nullptr};
  {
    // Exclusive because stateFor may insert. The lock is dropped before the pick, which needs just
    // the entry's own pointers, and the shared state keeps the rotation in step with cached
    // selections.
    std::unique_lock lock(mu_);
    entry.state = stateFor(key);
  }
  return pick(entry, region, gameRound);
}

errs::Result<ContentPtr> Catalogue::trySelectContent(std::string_view mchID, std::string_view appID,
                                                     std::string_view channelID, std::string_view tag,
                                                     int32_t region, std::optional<int32_t> gameRound) {
  std::string key = joinKey(mchID, tag, appID, channelID);
  if (auto hit = selectCached(key, mchID, tag, region, gameRound)) return std::move(*hit);
  // Concurrent misses on this path query separately; the coroutine variant shares a flight
  // instead.
  return selectLoaded(loadContents(mchID, tag), key, region, gameRound);
}

boost::asio::awaitable<errs::Result<ContentPtr>> Catalogue::trySelectContentAsync(
    std::string mchID, std::string appID, std::string channelID, std::string tag, int32_t region,
    std::optional<int32_t> gameRound, Deadline deadline) {
  std::string key = joinKey(mchID, tag, appID, channelID);
  // selectCached releases its lock before returning, so no mutex is held across the suspension
  // below.
  if (auto hit = selectCached(key, mchID, tag, region, gameRound)) co_return std::move(*hit);
  LoadResult fresh = co_await loadContentsAsync(mchID, tag, deadline);
  co_return selectLoaded(fresh, key, region, gameRound);
}

errs::Result<ContentPtr> Catalogue::SelectContent(std::string_view mchID, std::string_view appID,
                                                  std::string_view channelID, std::string_view tag, int32_t region,
                                                  std::optional<int32_t> gameRound) {
  std::pair<std::string_view, std::string_view> attempts[3];
  const int n = SelectAttempts(appID, channelID, attempts);
  for (int i = 0; i < n; ++i) {
    auto r = trySelectContent(mchID, attempts[i].first, attempts[i].second, tag, region, gameRound);
    // An empty outcome means that this attempt had no content, and the loop goes on; a found
    // content or a system error leaves at once.
    if (auto done = AttemptOutcome(std::move(r))) return std::move(*done);
  }
  return std::unexpected(errs::NoShareContent);
}

boost::asio::awaitable<errs::Result<ContentPtr>> Catalogue::SelectContentAsync(std::string mchID, std::string appID,
                                                                               std::string channelID, std::string tag,
                                                                               int32_t region,
                                                                               std::optional<int32_t> gameRound,
                                                                               Deadline deadline) {
  std::pair<std::string_view, std::string_view> attempts[3];
  const int n = SelectAttempts(appID, channelID, attempts);
  for (int i = 0; i < n; ++i) {
    // The attempts view appID and channelID in this coroutine's frame, so those two must not be
    // moved from during the loop; each attempt gets its own copies.
    std::string app(attempts[i].first), channel(attempts[i].second);
    auto r = co_await trySelectContentAsync(mchID, std::move(app), std::move(channel), tag, region, gameRound, deadline);
    if (auto done = AttemptOutcome(std::move(r))) co_return std::move(*done);
  }
  co_return std::unexpected(errs::NoShareContent);
}

std::shared_ptr<const Catalogue::SpecialMap> Catalogue::loadSpecialChannels(std::string_view mchID, Deadline deadline) {
  // Same rule as for contents: take the generation first, query, then compare under the lock
  // before storing.
  const uint64_t gen = specialGen(mchID);
  auto out = std::make_shared<SpecialMap>();
  auto list = SpecialChannelList(mchID, {}, deadline);
  // A failed read gates nothing for this request, but is not remembered as "no special
  // channels": the next request asks again.
  if (!list) return out;
  // If a channel is listed more than once, the last row wins.
  for (auto& sc : *list) (*out)[sc.ChannelID] = sc;

  std::unique_lock lock(special_mu_);
  auto it = special_gen_.find(std::string(mchID));
  if ((it == special_gen_.end() ? 0 : it->second) != gen) return out;
  for (const auto& [channel, sc] : *out) special_[joinKey(mchID, channel)] = sc;
  // Marks the merchant as read even when the list is empty, so merchants without special channels
  // are not queried on each request.
  special_loaded_.insert(std::string(mchID));
  return out;
}

boost::asio::awaitable<std::shared_ptr<const Catalogue::SpecialMap>> Catalogue::loadSpecialChannelsAsync(
    std::string mchID, Deadline deadline) {
  using Found = std::shared_ptr<const SpecialMap>;
  // As with contents, a reset changes the name, so later requests start a fresh read.
  std::string flight = fmt::format("{}#{}", specialGen(mchID), mchID);
  auto load = [this, mchID, deadline] { return loadSpecialChannels(mchID, deadline); };
  // As a failed read: gates nothing for this request.
  Found late = std::make_shared<const SpecialMap>();
  Found fresh = co_await special_flights_.Offload(std::move(flight), runtime().Blocking(), std::move(load),
                                                  deadline.WhenOrNever(), std::move(late));
  co_return fresh;
}

// False means the merchant's list is not in memory and must be loaded. True with relType untouched
// means the list is known and the channel is not special.
bool Catalogue::cachedSpecial(std::string_view mchID, std::string_view channelID,
                              std::optional<int32_t>& relType) const {
  std::shared_lock lock(special_mu_);
  if (!special_loaded_.contains(std::string(mchID))) return false;
  if (auto it = special_.find(joinKey(mchID, channelID)); it != special_.end()) relType = it->second.RelType;
  return true;
}

// Checks the special-channel gate first, then looks for the merchant's own content for the app and
// after that without an app. Null covers a closed gate, no content and a failed load alike.
ContentPtr Catalogue::SelectSelfContent(std::string_view mchID, std::string_view appID, std::string_view channelID,
                                        int32_t region, std::optional<int32_t> gameRound) {
  std::optional<int32_t> relType;
  if (!cachedSpecial(mchID, channelID, relType)) {
    auto fresh = loadSpecialChannels(mchID);
    if (auto it = fresh->find(std::string(channelID)); it != fresh->end()) relType = it->second.RelType;
  }
  // The gate applies only to a channel found in the list, and a request without a round is judged
  // as round 0.
  if (relType && !EligibleByRound(*relType, gameRound.value_or(0))) return nullptr;

  // The merchant's own contents are attached under the empty tag and channel, with no
  // game-round filter of their own.
  if (auto c = trySelectContent(mchID, appID, "", "", region, std::nullopt)) return *c;
  if (auto c = trySelectContent(mchID, "", "", "", region, std::nullopt)) return *c;
  return nullptr;
}

boost::asio::awaitable<ContentPtr> Catalogue::SelectSelfContentAsync(std::string mchID, std::string appID,
                                                                     std::string channelID, int32_t region,
                                                                     std::optional<int32_t> gameRound,
                                                                     Deadline deadline) {
  std::optional<int32_t> relType;
  if (!cachedSpecial(mchID, channelID, relType)) {
    std::shared_ptr<const SpecialMap> fresh = co_await loadSpecialChannelsAsync(mchID, deadline);
    if (auto it = fresh->find(channelID); it != fresh->end()) relType = it->second.RelType;
  }
  // Checked before the content loads, so a request that is turned away here costs no content
  // query.
  if (relType && !EligibleByRound(*relType, gameRound.value_or(0))) co_return nullptr;

  // As SelectSelfContent: the merchant's own contents for the app, then for any app.
  auto own = co_await trySelectContentAsync(mchID, appID, "", "", region, std::nullopt, deadline);
  if (own) co_return *own;
  auto any = co_await trySelectContentAsync(mchID, "", "", "", region, std::nullopt, deadline);
  if (any) co_return *any;
  co_return nullptr;
}

errs::Result<std::vector<SpecialChannel>> Catalogue::SpecialChannelList(std::string_view mchID,
                                                                        std::string_view channelID,
                                                                        Deadline deadline) {
  // The number of parameters has to match the statement chosen below: one placeholder for the
  // whole list, two when a channel is named.
  db::Params params{mchID};
  if (!channelID.empty()) params.emplace_back(channelID);
  auto rows = pool_->Query(deadline.Min(Deadline::After(options_.query_timeout)),
                           channelID.empty() ? kSpecialSQL : kSpecialChannelSQL, params);
  if (!rows) {
    fmt::print("special channel list of {}: {}\n", mchID, rows.error().Text());
    return std::unexpected(rows.error());
  }
  std::vector<SpecialChannel> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    SpecialChannel sc;
    errs::Error err = readInt32(row, 0, sc.ID);
    if (!err) err = readInt32(row, 2, sc.RelType);
    // One unreadable row fails the whole list, so loadSpecialChannels does not remember an
    // incomplete one.
    if (err) {
      fmt::print("special channel list of {}: {}\n", mchID, err.Text());
      return std::unexpected(err);
    }
    sc.ChannelID = row.String(1);
    out.push_back(std::move(sc));
  }
  return out;
}

// Blocks the calling thread for the query. The coroutine version differs in how the rows arrive
// and in honouring the request's deadline; the choice of picture is shared.
errs::Result<RegionPic> Catalogue::GetContentRegionPic(int32_t contentID, int32_t region, std::string_view appID,
                                                       std::string_view channelID) {
  auto rows = pool_->Query(Deadline::After(options_.query_timeout), kRegionPicSQL, {contentID});
  return RegionPicOf(rows, contentID, region, appID, channelID);
}

boost::asio::awaitable<errs::Result<RegionPic>> Catalogue::GetContentRegionPicAsync(int32_t contentID, int32_t region,
                                                                                    std::string appID,
                                                                                    std::string channelID,
                                                                                    Deadline deadline) {
  db::Params args{contentID};
  const Deadline bound = deadline.Min(Deadline::After(options_.query_timeout));
  auto rows = co_await pool_->QueryAsync(bound, kRegionPicSQL, std::move(args));
  co_return RegionPicOf(rows, contentID, region, appID, channelID);
}

void Catalogue::ResetContentCache(std::string_view mchID, std::string_view tag, bool all) {
  // For merchant "m1" and tag "t" the prefix is "m1&t&", or "m1&" for all tags. The closing '&'
  // keeps tag "t2" out of a reset of "t".
  std::string prefix = all ? joinKey(mchID, "") : joinKey(mchID, tag, "");
  std::unique_lock lock(mu_);
  // Raised under the same lock as the erasing: a load either publishes before this and is erased,
  // or comes later and sees a changed number. The counter is per merchant, so running loads of its
  // other tags also go uncached.
  ++content_gen_[std::string(mchID)];
  std::erase_if(store_, [&](const auto& kv) { return hasPrefix(kv.first, prefix); });
  if (all) {
    std::erase_if(loaded_, [&](const std::string& k) { return hasPrefix(k, prefix); });
  } else {
    // Without this, the emptied tag would still count as loaded and selections would answer
    // NoShareContent instead of reading again.
    loaded_.erase(joinKey(mchID, tag));
  }
}

void Catalogue::ResetSpecialChannelCache(std::string_view mchID) {
  std::string prefix = joinKey(mchID, "");
  std::unique_lock lock(special_mu_);
  // Stops a list being read right now from being stored after the reset, as in ResetContentCache.
  ++special_gen_[std::string(mchID)];
  // Dropping the mark is what makes the next request load again; with the mark left in place,
  // cachedSpecial would report the merchant's channels as not special.
  special_loaded_.erase(std::string(mchID));
  std::erase_if(special_, [&](const auto& kv) { return hasPrefix(kv.first, prefix); });
}

}  // namespace share::content
