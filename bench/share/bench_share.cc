// The decision engine's hot paths:
//   - getAction on a warm Control (target: well under a microsecond), without and with a Trace:
//     the service decides without one, so the untraced case is the one that must not pay for
//     tracing; the traced case shows what an explain costs;
//   - GetShareData with contents and domains warm and no database lookup (a mini-game request
//     from region 0: no WeChat app id, no place names);
//   - the full GetShareData of an app request from region 440305 (WeChat app id and the city
//     name read from MariaDB) against the bare sum of the same two SELECTs issued on the pool.
// Runs of a measured case and its reference alternate; the ratios are printed at the end.
//
// Needs SHARE_TEST_MYSQL_ADDR/_USER/_PASSWORD/_DB and SHARE_SOURCE_DIR (scripts/bench sets them).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "content/content.h"
#include "domain/domain.h"
#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "players/players.h"
#include "regions/regions.h"
#include "share/control.h"
#include "test_pool.h"
#include "storage/db/db.h"
#include "wxid/wxid.h"

namespace {

using namespace std::chrono_literals;
using share::Deadline;
namespace engine = share::engine;

// Rows seeded here carry this mch, except the wechat_relation and region rows, and Clean finds
// them by it, so it must not be shared with data worth keeping.
constexpr const char* kMch = "bench-eng";
constexpr const char* kApp = "8801";
constexpr const char* kChannel = "8802";

// Placeholders bind in the order app, channel, mch. All three tables must have status 1 for a row
// to match, which is why the World constructor seeds one linked row in each.
const char* kWxSQL =
    "SELECT a.wechat_appid FROM wechat_access a, wechat_relation wr, wechat_appid wa WHERE wr.`app_id`=? AND "
    "wr.`channel_id`=? AND wa.`mch_id`=? AND wr.`status` = 1 AND a.`relation_id` = wr.`id` AND a.`wechat_appid` = "
    "wa.`wechat_app_id` AND a.`status` = 1 AND wa.`status` = 1";
const char* kCitySQL = "SELECT `name` FROM city WHERE `city_id`=? LIMIT 1";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "bench_share: %s is not set (run through scripts/bench)\n", name);
    std::exit(2);
  }
  return v;
}

// The message is built before the check even when ok is true, so callers must guard any call to
// error() with a test of the result.
void Must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_share: %s\n", what.c_str());
    std::exit(2);
  }
}

// The database rows and engine objects shared by the benchmarks. Members are destroyed in reverse
// order, so deps, built from the stores, goes first and the pool they use goes last.
struct World {
  std::shared_ptr<share::db::Pool> pool;
  std::unique_ptr<share::limit::Store> limits;
  std::unique_ptr<share::funcpoint::Store> funcs;
  std::unique_ptr<share::players::Repository> repo;
  std::unique_ptr<share::content::Catalogue> catalogue;
  std::unique_ptr<share::domain::Rotation> rotation;
  std::unique_ptr<share::wxid::Lookup> wxids;
  std::unique_ptr<share::regions::Lookup> names;
  std::unique_ptr<engine::Deps> deps;

  void Exec(std::string_view sql, const share::db::Params& params = {}) {
    auto r = pool->Exec(Deadline::After(10s), sql, params);
    Must(r.has_value(), std::string(sql) + ": " + (r ? "" : r.error().Text()));
  }
  // Returns the generated id so that the next insert can link to this row, as Attach does for its
  // access row.
  int64_t Insert(std::string_view sql, const share::db::Params& params) {
    auto r = pool->Exec(Deadline::After(10s), sql, params);
    Must(r.has_value(), std::string(sql) + ": " + (r ? "" : r.error().Text()));
    return static_cast<int64_t>(r->last_insert_id);
  }

  // Access rows go before their relation rows: they are found by joining on the relation, so
  // deleting relations first would leave them behind. The region names loaded from the demo data
  // are not touched.
  void Clean() {
    Exec("DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = ?", {kMch});
    Exec("DELETE FROM share_relation WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM share_content WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM domain WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM wechat_appid WHERE mch_id = ?", {kMch});
    Exec("DELETE a FROM wechat_access a JOIN wechat_relation r ON a.relation_id = r.id WHERE r.app_id = ?", {kApp});
    Exec("DELETE FROM wechat_relation WHERE app_id = ?", {kApp});
  }

  // Makes one content row, one relation for the tag and one access row joining them. Each tag is
  // attached once, so a second content under bench_full could break the exact text check in
  // BM_GetShareDataFull.
  void Attach(const std::string& tag, const char* title, const char* text, const char* icon, const char* url) {
    int64_t id = Insert("INSERT INTO share_content (mch_id, title, text, icon, pic, url, status, type) "
                        "VALUES (?,?,?,?,'https://cdn.test/p.png',?,1,1)",
                        {kMch, title, text, icon, url});
    int64_t rel = Insert("INSERT INTO share_relation (mch_id, tag, app_id, channel_id, region, rel_type, status) "
                         "VALUES (?,?,'','',0,0,1)",
                         {kMch, tag});
    Insert("INSERT INTO share_access (relation_id, content_id, weight) VALUES (?,?,1)", {rel, id});
  }

  // Order matters: the pool comes first, then old rows are removed and new ones inserted, and only
  // then are the stores created, so nothing they read can predate the seed data.
  World() {
    pool = share::testing::OpenTestPool(4, 4);

    // Region names of the demo data.
    std::ifstream in(Env("SHARE_SOURCE_DIR") + "/dev/demo.sql");
    Must(bool(in), "dev/demo.sql not readable");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    // Cuts the file at every semicolon, so a wanted statement must not hold one inside a quoted
    // value. Text after the last semicolon is ignored.
    for (size_t pos = 0, end; (end = all.find(';', pos)) != std::string::npos; pos = end + 1) {
      std::string stmt = all.substr(pos, end - pos);
      size_t start = stmt.find("INSERT INTO ");
      if (start == std::string::npos) continue;
      // Drops whatever precedes the statement, such as comment lines, so that the starts_with
      // tests below see the table name at a fixed place.
      stmt = stmt.substr(start);
      if (stmt.starts_with("INSERT INTO province") || stmt.starts_with("INSERT INTO city") ||
          stmt.starts_with("INSERT INTO area")) {
        Exec(stmt);
      }
    }

    // A run that ended early through Must leaves its rows in place; removing them here keeps the
    // inserts below from adding duplicates.
    Clean();
    for (const char* d : {"a.bench.test", "b.bench.test"}) {
      Exec("INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES (?,?,0,'','',0,1,1)",
           {kMch, d});
    }
    // The id ties the access row to this relation, and 'wx-bench' must be spelt alike in the next
    // two inserts because kWxSQL joins on it.
    int64_t rel = Insert("INSERT INTO wechat_relation (app_id, channel_id, status) VALUES (?,?,1)", {kApp, kChannel});
    Insert("INSERT INTO wechat_access (relation_id, wechat_appid, status) VALUES (?,'wx-bench',1)", {rel});
    Exec("INSERT INTO wechat_appid (mch_id, wechat_app_id, status) VALUES (?,'wx-bench',1)", {kMch});
    Attach("m-bench_warm", "大家都在玩", "快来一起签到", "https://cdn.test/icon_*.png", "https");
    // The {city} placeholders make this tag need a city name, while the tag above has none and so
    // suits a request from region 0.
    Attach("bench_full", "{city}的朋友都在玩", "{city}的朋友都在玩，快来一起签到", "https://cdn.test/icon_*.png", "https");

    limits = std::make_unique<share::limit::Store>(pool);
    funcs = std::make_unique<share::funcpoint::Store>(pool);
    // The empty pointer means the repository is given no Redis client.
    repo = std::make_unique<share::players::Repository>(pool, std::shared_ptr<share::redis::Async>());
    catalogue = std::make_unique<share::content::Catalogue>(pool);
    rotation = std::make_unique<share::domain::Rotation>(pool);
    wxids = std::make_unique<share::wxid::Lookup>(pool);
    names = std::make_unique<share::regions::Lookup>(pool);
    deps = std::make_unique<engine::Deps>(
        engine::Deps{*limits, *funcs, *repo, *catalogue, *rotation, *wxids, *names});
  }

  // Builds a fresh Control with fixed configuration; callers then set the player counters they
  // need. It receives pointers and references into this World, so the World must outlive it.
  engine::Control Request(const std::string& tag, const std::string& appType, int32_t region) {
    engine::Control c(*repo, kMch, "bench-user", deps.get());
    c.appType = appType;
    c.funcTag = tag;
    c.platform = 1;
    c.AppID = kApp;
    c.ChannelID = kChannel;
    c.Region = region;
    c.funCfg = std::make_shared<const share::funcpoint::FuncConf>(
        share::funcpoint::Decode(R"({"allow_action_type": 7, "platform": 1})").value());
    // The keys 8802 and 8801 repeat kChannel and kApp, so a change to those constants must be made
    // here too. value() fails loudly if the JSON does not decode.
    c.limit = std::make_shared<const share::limit::Limit>(
        share::limit::Decode(R"({"ad_channel_appid": {"8802": ["8801"]}, "allshare_timeline_prob": 30,
          "daily_ad_app": 10, "level_fission": {"1": {"min": 0, "max": 5}}, "level_ad_prob": {"2": 10}})")
            .value());
    return c;
  }
};

// Built on the first call, not at registration. Benchmarks call it before their timed loop, so the
// seeding is never part of a measurement.
World& TheWorld() {
  static World world;
  return world;
}

void BM_GetAction(benchmark::State& state) {
  engine::Control c = TheWorld().Request("bench_full", "app", 440305);
  // Three is below the daily_ad_app of 10 set in Request, and level 2 has an entry in
  // level_ad_prob.
  c.player.Data.TodayAppAD = 3;
  c.player.Data.TodayShareToGroup = 2;
  c.PlayerLevel = 2;
  int ads = 0;
  for (auto _ : state) {
    uint8_t a = c.getAction();
    ads += a == engine::ActionAD;
    benchmark::DoNotOptimize(a);
  }
  // Share of decisions that came out as ActionAD: 250 out of 1000 iterations gives 0.25. A sudden
  // change shows that the benchmark is timing a different path.
  state.counters["ad_share"] = double(ads) / double(state.iterations());
}

// The same decision with a trace that collects every rule (cleared each time, as an explain
// would start from an empty one).
void BM_GetActionTraced(benchmark::State& state) {
  // These inputs must stay equal to those in BM_GetAction, or the ratio would compare two
  // different decisions.
  engine::Control c = TheWorld().Request("bench_full", "app", 440305);
  c.player.Data.TodayAppAD = 3;
  c.player.Data.TodayShareToGroup = 2;
  c.PlayerLevel = 2;
  int ads = 0;
  for (auto _ : state) {
    // Declared inside the loop, so filling the steps and freeing them count towards the traced
    // time.
    engine::Trace trace;
    uint8_t a = c.getAction(&trace);
    ads += a == engine::ActionAD;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(trace.steps.data());
  }
  state.counters["ad_share"] = double(ads) / double(state.iterations());
}

void BM_GetShareDataWarm(benchmark::State& state) {
  engine::Control c = TheWorld().Request("m-bench_warm", "minigame", 0);
  // One untimed call fills what can be cached; a failure ends the process before anything is
  // measured.
  Must(c.GetShareData().has_value(), "warm-up GetShareData");
  for (auto _ : state) {
    auto sd = c.GetShareData();
    if (!sd) {
      state.SkipWithError(sd.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(sd->Url);
  }
}

void BM_GetShareDataFull(benchmark::State& state) {
  engine::Control c = TheWorld().Request("bench_full", "app", 440305);
  auto first = c.GetShareData();
  Must(first.has_value(), "warm-up GetShareData: " + (first ? "" : first.error().Text()));
  // Checks that {city} really became the name for region 440305 before timing, so a request that
  // skipped the lookup cannot pass as a fast one.
  Must(first->Text == "深圳的朋友都在玩，快来一起签到", "unexpected text " + first->Text);
  for (auto _ : state) {
    auto sd = c.GetShareData();
    if (!sd) {
      state.SkipWithError(sd.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(sd->Url);
  }
}

// The round trips the full case cannot avoid: the WeChat app id and the city name.
void BM_BareRoundTrips(benchmark::State& state) {
  auto& pool = *TheWorld().pool;
  for (auto _ : state) {
    auto wx = pool.QueryRow(Deadline::After(2s), kWxSQL, {kApp, kChannel, kMch});
    // 440300 is the city entry for district 440305: the last two digits become zero.
    auto city = pool.QueryRow(Deadline::After(2s), kCitySQL, {440300});
    if (!wx || !city) {
      state.SkipWithError("bare SELECT failed");
      break;
    }
    benchmark::DoNotOptimize(wx->Str(0));
    benchmark::DoNotOptimize(city->Str(0));
  }
}

// Runs during static initialisation, before main. Pairs are registered in turn rather than with
// Repetitions(5), which would group one case's runs together and spoil the pairing by index in
// Ratio. The database cases use real time because waiting for the server costs little CPU time.
const bool kRegistered = [] {
  for (int i = 0; i < 5; ++i) {
    benchmark::RegisterBenchmark("BM_BareRoundTrips", BM_BareRoundTrips)->MinTime(0.2)->UseRealTime();
    benchmark::RegisterBenchmark("BM_GetShareDataFull", BM_GetShareDataFull)->MinTime(0.2)->UseRealTime();
  }
  for (int i = 0; i < 5; ++i) {
    benchmark::RegisterBenchmark("BM_GetAction", BM_GetAction)->MinTime(0.2);
    benchmark::RegisterBenchmark("BM_GetActionTraced", BM_GetActionTraced)->MinTime(0.2);
  }
  benchmark::RegisterBenchmark("BM_GetShareDataWarm", BM_GetShareDataWarm)->MinTime(0.2)->Repetitions(3);
  return true;
}();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // Repetitions(3) also reports aggregates such as the mean, which would count as extra
      // samples; runs stopped by SkipWithError have no usable time.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      // function_name is the bare name without suffixes for minimum time or real time, so main can
      // look runs up by the registered name. Times are per iteration, in nanoseconds by default.
      times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
  }
  // Takes the fastest run, the one least disturbed by other load. Zero means that nothing was
  // recorded.
  double Best(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : *std::min_element(it->second.begin(), it->second.end());
  }
  // The median of the ratios of adjacent runs (which saw the same load), beside the ratio of the
  // bests.
  void Ratio(const char* what, const std::string& measured, const std::string& reference, double target) const {
    auto m = times_.find(measured), r = times_.find(reference);
    if (m == times_.end() || r == times_.end()) {
      std::printf("%s: not measured\n", what);
      return;
    }
    // Run i of one case is divided by run i of the other. With 120 and 150 ns against 100 and 100
    // ns, the pairs are 1.2 and 1.5, the median 1.35 and the ratio of bests 1.2.
    std::vector<double> pairs;
    for (size_t i = 0; i < std::min(m->second.size(), r->second.size()); ++i) pairs.push_back(m->second[i] / r->second[i]);
    std::sort(pairs.begin(), pairs.end());
    double median = pairs.size() % 2 ? pairs[pairs.size() / 2] : (pairs[pairs.size() / 2 - 1] + pairs[pairs.size() / 2]) / 2;
    std::printf("%s: %s best %.1f ns / %s best %.1f ns = %.3f; median of %zu paired runs = %.3f", what,
                measured.c_str(), Best(measured), reference.c_str(), Best(reference), Best(measured) / Best(reference),
                pairs.size(), median);
    // The verdict rests on the median, not on the bests; a target of 0 prints no verdict.
    if (target > 0) std::printf(" (target <= %.2f) %s", target, median <= target ? "OK" : "OVER");
    std::printf("\n");
  }
  // A case left out by a filter has a best of 0 and prints OVER, never OK.
  void Absolute(const char* what, const std::string& name, double targetNs) const {
    double best = Best(name);
    std::printf("%s: %s best %.1f ns (target < %.0f ns) %s\n", what, name.c_str(), best, targetNs,
                best > 0 && best < targetNs ? "OK" : "OVER");
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The decision logs operator warnings; keep the benchmark output readable.
  share::log::SetLevel(share::log::Level::Error);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Absolute("decision on a warm control", "BM_GetAction", 1000);
  reporter.Ratio("decision with a trace over without (what an explain costs)", "BM_GetActionTraced", "BM_GetAction", 0);
  reporter.Absolute("share material, warm, no lookups", "BM_GetShareDataWarm", 10000);
  reporter.Ratio("share material over its round trips", "BM_GetShareDataFull", "BM_BareRoundTrips", 1.25);
  // Clean needs the pool open, so it comes before Close. A missed target changes only the printed
  // verdict, not the exit code.
  TheWorld().Clean();
  TheWorld().pool->Close();
  benchmark::Shutdown();
  return 0;
}
