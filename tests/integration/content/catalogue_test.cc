// The catalogue against a real MariaDB: what a selection reaches, in which order, under which
// game round, through which fallback, and what survives a reset; and the coroutine forms on the
// process's shards. Every test keeps to its own merchant id and removes its rows.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/errs.h"
#include "content/content.h"
#include "eventually.h"
#include "on_shards.h"
#include "storage/db/db.h"
#include "test_env.h"
#include "test_pool.h"

namespace share::content {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using share::testing::Answered;
using share::testing::Eventually;
using share::testing::OnShard;
using share::testing::ShardsServe;
using share::testing::SpawnOnShards;
using share::testing::StartOnShard;

std::shared_ptr<db::Pool> OpenPool() { return share::testing::OpenTestPool(); }

struct Attachment {
  std::string tag;
  std::string app;
  std::string channel;
  int32_t region = 0;
  int32_t rel_type = 0;
  int32_t weight = 1;
};

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = OpenPool();
    mch_ = std::string("cat-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    Cleanup();
  }
  void TearDown() override { Cleanup(); }

  void Exec(std::string_view sql, const db::Params& params) {
    auto r = pool_->Exec(Deadline::After(5s), sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  uint64_t Insert(std::string_view sql, const db::Params& params) {
    auto r = pool_->Exec(Deadline::After(5s), sql, params);
    if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().Text());
    return r->last_insert_id;
  }

  void Cleanup() {
    Exec("DELETE a FROM share_access a JOIN share_relation r ON a.`relation_id`=r.`id` WHERE r.`mch_id`=?", {mch_});
    Exec("DELETE FROM share_relation WHERE `mch_id`=?", {mch_});
    Exec("DELETE p FROM share_content_region_pic p JOIN share_content c ON p.`share_content_id`=c.`id` "
         "WHERE c.`mch_id`=?",
         {mch_});
    Exec("DELETE FROM share_content WHERE `mch_id`=?", {mch_});
    Exec("DELETE FROM special_channel WHERE `mch_id`=?", {mch_});
  }

  int32_t AddContent(const std::string& title, int32_t status = 1) {
    return static_cast<int32_t>(Insert(
        "INSERT INTO share_content (`mch_id`,`title`,`text`,`url`,`status`,`domain_loop`,`domain_type`) "
        "VALUES (?,?,?,?,?,?,?)",
        {mch_, title, "text of " + title, "https", status, 3, 1}));
  }
  // One relation and its access row; returns the relation id.
  uint64_t Attach(int32_t content, const Attachment& a, int32_t status = 1) {
    uint64_t rel = Insert(
        "INSERT INTO share_relation (`mch_id`,`tag`,`app_id`,`channel_id`,`region`,`rel_type`,`status`) "
        "VALUES (?,?,?,?,?,?,?)",
        {mch_, a.tag, a.app, a.channel, a.region, a.rel_type, status});
    Insert("INSERT INTO share_access (`relation_id`,`content_id`,`weight`) VALUES (?,?,?)",
           {static_cast<int64_t>(rel), content, a.weight});
    return rel;
  }

  // The titles of n selections in a row.
  std::vector<std::string> Picks(Catalogue& cat, int n, std::string_view app, std::string_view channel,
                                 std::string_view tag, int32_t region, std::optional<int32_t> round = std::nullopt) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      auto c = cat.SelectContent(mch_, app, channel, tag, region, round);
      out.push_back(c ? (*c)->Title : "<" + c.error().Text() + ">");
    }
    return out;
  }

  std::shared_ptr<db::Pool> pool_;
  std::string mch_;
};

TEST_F(CatalogueTest, LoadsEveryColumnOfTheAttachment) {
  int32_t id = AddContent("full");
  Exec("UPDATE share_content SET `icon`='i*.png',`pic`='p.png',`type`=4,`pic_text`='pt',`edit_pic`=1,"
       "`is_system_share`=1,`is_rand`=1,`pic_type`=2,`resolve_pic`='rp',`resolve_logo`='rl',"
       "`resolve_logo_coordinate`='1,2',`resolve_qrcode_logo`='rq',`resolve_qrcode_coordinate`='3,4',"
       "`resolve_text_coordinate`='5,6',`resolve_text_content`='rtc',`resolve_text_size`=14,"
       "`resolve_text_color`='#fff',`text_type`=2,`card_pic`='cp',`card_text`='ct',`appshare_title`='at',"
       "`appshare_text`='ax',`appshare_pic`='ap',`appshare_url`='au',`ctime`='2024-03-05 14:07:09' WHERE `id`=?",
       {id});
  Attach(id, {"tag", "A", "C", 440300, -7, 9});
  Catalogue cat(pool_);
  auto c = cat.SelectContent(mch_, "A", "C", "tag", 440305);
  ASSERT_TRUE(c) << c.error().Text();
  const Content& x = **c;
  EXPECT_EQ(x.ID, id);
  EXPECT_EQ(x.MchID, mch_);
  EXPECT_EQ(x.Title, "full");
  EXPECT_EQ(x.Text, "text of full");
  EXPECT_EQ(x.Icon, "i*.png");
  EXPECT_EQ(x.Pic, "p.png");
  EXPECT_EQ(x.URL, "https");
  EXPECT_EQ(x.Status, 1);
  EXPECT_EQ(x.CTime.String(), "2024-03-05 14:07:09");
  EXPECT_FALSE(x.UTime.IsZero());
  EXPECT_EQ(x.Type, 4);
  EXPECT_EQ(x.PicText, "pt");
  EXPECT_EQ(x.EditPic, 1);
  EXPECT_EQ(x.IsSystemShare, 1);
  EXPECT_EQ(x.IsRand, 1);
  EXPECT_EQ(x.PicType, 2);
  EXPECT_EQ(x.ResolvePic, "rp");
  EXPECT_EQ(x.ResolveLogo, "rl");
  EXPECT_EQ(x.ResolveLogoCoordinate, "1,2");
  EXPECT_EQ(x.ResolveQRCodeLogo, "rq");
  EXPECT_EQ(x.ResolveQRCodeCoordinate, "3,4");
  EXPECT_EQ(x.ResolveTextCoordinate, "5,6");
  EXPECT_EQ(x.ResolveTextContent, "rtc");
  EXPECT_EQ(x.ResolveTextSize, 14);
  EXPECT_EQ(x.ResolveTextColor, "#fff");
  EXPECT_EQ(x.TextType, 2);
  EXPECT_EQ(x.DomainLoop, 3);
  EXPECT_EQ(x.DomainType, 1);
  EXPECT_EQ(x.CardPic, "cp");
  EXPECT_EQ(x.CardText, "ct");
  EXPECT_EQ(x.AppShareTitle, "at");
  EXPECT_EQ(x.AppShareText, "ax");
  EXPECT_EQ(x.AppSharePic, "ap");
  EXPECT_EQ(x.AppShareURL, "au");
  EXPECT_EQ(x.Region, 440300);
  EXPECT_EQ(x.AppID, "A");
  EXPECT_EQ(x.ChannelID, "C");
  EXPECT_EQ(x.RelType, -7);
  EXPECT_EQ(x.Weight(), 9);
}

TEST_F(CatalogueTest, VisitsRequestedRegionThenCoarserThenZero) {
  // Equal weights: the picks follow the candidate order, which is the visiting order.
  for (int32_t region : {0, 440000, 440300, 440305, 110000}) {
    Attach(AddContent("r" + std::to_string(region)), {"tag", "A", "C", region});
  }
  // Disabled contents and relations are never loaded.
  Attach(AddContent("off", 0), {"tag", "A", "C", 0});
  Attach(AddContent("reloff"), {"tag", "A", "C", 0}, 0);

  struct Case {
    int32_t region;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {440305, {"r440305", "r440300", "r440000", "r0", "r440305"}},
      {440300, {"r440300", "r440000", "r0", "r440300"}},
      {440101, {"r440000", "r0", "r440000"}},
      {0, {"r0", "r0"}},
  };
  for (const auto& c : cases) {
    Catalogue cat(pool_);  // a fresh rotation per case
    EXPECT_EQ(Picks(cat, static_cast<int>(c.want.size()), "A", "C", "tag", c.region), c.want) << c.region;
  }
}

TEST_F(CatalogueTest, GameRoundFiltersAttachments) {
  for (int32_t rel : {5, -5, 2, -2}) Attach(AddContent("rel" + std::to_string(rel)), {"tag", "A", "C", 0, rel});
  Catalogue cat(pool_);
  auto set = [](std::vector<std::string> v) { return std::set<std::string>(v.begin(), v.end()); };
  EXPECT_EQ(set(Picks(cat, 8, "A", "C", "tag", 0, 3)), (std::set<std::string>{"rel-5", "rel2"}));
  EXPECT_EQ(set(Picks(cat, 8, "A", "C", "tag", 0)), (std::set<std::string>{"rel5", "rel-5", "rel2", "rel-2"}));
  // Round 1 admits only -5 and -2; round 6 only 5 and 2.
  EXPECT_EQ(set(Picks(cat, 8, "A", "C", "tag", 0, 1)), (std::set<std::string>{"rel-5", "rel-2"}));
  EXPECT_EQ(set(Picks(cat, 8, "A", "C", "tag", 0, 6)), (std::set<std::string>{"rel5", "rel2"}));
}

TEST_F(CatalogueTest, FallsBackToAppLessThenChannelLessAttachments) {
  Attach(AddContent("anyapp-on-C"), {"t1", "", "C", 0});
  Attach(AddContent("A-anychannel"), {"t2", "A", "", 0});
  Attach(AddContent("both-empty"), {"t3", "", "", 0});
  Attach(AddContent("exact"), {"t4", "A", "C", 0});
  Attach(AddContent("anyapp-on-C-t4"), {"t4", "", "C", 0});
  Catalogue cat(pool_);

  struct Case {
    std::string tag, app, channel, want;  // "" for NoShareContent
  };
  const Case cases[] = {
      {"t1", "A", "C", "anyapp-on-C"},   // second attempt: app ""
      {"t2", "A", "C", "A-anychannel"},  // third attempt: channel ""
      {"t2", "", "C", ""},               // the app-specific attachment is never reached without the app
      {"t3", "A", "C", ""},              // no attempt drops both app and channel
      {"t3", "", "C", "both-empty"},     // the app was empty already: the channel-less attempt is ("", "")
      {"t3", "A", "", "both-empty"},     // likewise with the app-less attempt
      {"t4", "A", "C", "exact"},         // the first attempt wins
      {"t4", "B", "C", "anyapp-on-C-t4"},
  };
  for (const auto& c : cases) {
    auto got = cat.SelectContent(mch_, c.app, c.channel, c.tag, 0);
    std::string title = got ? (*got)->Title : "";
    EXPECT_EQ(title, c.want) << c.tag << " app " << c.app << " channel " << c.channel;
    if (!got) {
      EXPECT_EQ(got.error(), errs::NoShareContent) << got.error().Text();
    }
  }
  // An unknown tag: loaded (empty) once, then answered from memory.
  uint64_t loads = cat.ContentLoads();
  EXPECT_EQ(cat.SelectContent(mch_, "A", "C", "nothing", 0).error(), errs::NoShareContent);
  EXPECT_EQ(cat.SelectContent(mch_, "A", "C", "nothing", 0).error(), errs::NoShareContent);
  EXPECT_EQ(cat.ContentLoads(), loads + 1);
}

TEST_F(CatalogueTest, LoadFailureIsSystemAndNotRemembered) {
  Attach(AddContent("x"), {"tag", "A", "C", 0});
  auto broken = OpenPool();
  broken->Close();
  Catalogue cat(broken);
  for (int i = 1; i <= 2; ++i) {
    auto got = cat.SelectContent(mch_, "A", "C", "tag", 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(errs::Root(got.error()), errs::System);
    EXPECT_NE(got.error().Text().find("database is closed"), std::string::npos) << got.error().Text();
    EXPECT_NE(got.error().Text().find("no content to share"), std::string::npos) << got.error().Text();
    EXPECT_EQ(cat.ContentLoads(), static_cast<uint64_t>(i));  // nothing marked: the next request reads again
  }
  // The merchant's own contents never fail.
  EXPECT_EQ(cat.SelectSelfContent(mch_, "A", "C", 0, 3), nullptr);
}

TEST_F(CatalogueTest, RoundRobinFollowsWeightsAndSurvivesReloads) {
  int32_t x = AddContent("X"), y = AddContent("Y"), z = AddContent("Z");
  uint64_t rx = Attach(x, {"tag", "A", "C", 0, 0, 5});
  uint64_t ry = Attach(y, {"tag", "A", "C", 0, 0, 1});
  uint64_t rz = Attach(z, {"tag", "A", "C", 0, 0, 1});
  auto setWeights = [&](int wx, int wy, int wz) {
    Exec("UPDATE share_access SET `weight`=? WHERE `relation_id`=?", {wx, static_cast<int64_t>(rx)});
    Exec("UPDATE share_access SET `weight`=? WHERE `relation_id`=?", {wy, static_cast<int64_t>(ry)});
    Exec("UPDATE share_access SET `weight`=? WHERE `relation_id`=?", {wz, static_cast<int64_t>(rz)});
  };
  using V = std::vector<std::string>;
  Catalogue cat(pool_);
  EXPECT_EQ(Picks(cat, 2, "A", "C", "tag", 0), (V{"X", "X"}));
  // A reload continues the rotation where it stood.
  cat.ResetContentCache(mch_, "tag", false);
  EXPECT_EQ(Picks(cat, 8, "A", "C", "tag", 0), (V{"X", "X", "X", "Y", "Z", "X", "X", "X"}));

  // All weights zero (negative ones count as zero): nothing, and the rotation starts over.
  setWeights(0, -3, 0);
  cat.ResetContentCache(mch_, "tag", true);
  auto none = cat.SelectContent(mch_, "A", "C", "tag", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), errs::NoShareContent);
  setWeights(5, 1, 1);
  cat.ResetContentCache(mch_, "tag", false);
  EXPECT_EQ(Picks(cat, 8, "A", "C", "tag", 0), (V{"X", "X", "X", "X", "X", "Y", "Z", "X"}));

  // A negative weight next to positive ones is never picked.
  setWeights(-4, 2, 0);
  cat.ResetContentCache(mch_, "tag", false);
  for (const auto& t : Picks(cat, 6, "A", "C", "tag", 0)) EXPECT_EQ(t, "Y");
}

TEST_F(CatalogueTest, ResetDropsOnlyWhatItNames) {
  Attach(AddContent("t1-old"), {"t1", "A", "C", 0});
  Attach(AddContent("t2-old"), {"t2", "A", "C", 0});
  Catalogue cat(pool_);
  ASSERT_TRUE(cat.SelectContent(mch_, "A", "C", "t1", 0));
  ASSERT_TRUE(cat.SelectContent(mch_, "A", "C", "t2", 0));
  EXPECT_EQ(cat.ContentLoads(), 2u);

  Exec("UPDATE share_content SET `title`=REPLACE(`title`,'old','new') WHERE `mch_id`=?", {mch_});
  EXPECT_EQ((*cat.SelectContent(mch_, "A", "C", "t1", 0))->Title, "t1-old");  // served from memory

  cat.ResetContentCache(mch_, "t1", false);
  EXPECT_EQ((*cat.SelectContent(mch_, "A", "C", "t1", 0))->Title, "t1-new");
  EXPECT_EQ((*cat.SelectContent(mch_, "A", "C", "t2", 0))->Title, "t2-old");
  EXPECT_EQ(cat.ContentLoads(), 3u);

  // Another merchant whose id starts with ours is not touched by our reset.
  cat.ResetContentCache(mch_ + "x", "t2", true);
  EXPECT_EQ((*cat.SelectContent(mch_, "A", "C", "t2", 0))->Title, "t2-old");

  cat.ResetContentCache(mch_, "", true);
  EXPECT_EQ((*cat.SelectContent(mch_, "A", "C", "t2", 0))->Title, "t2-new");
  EXPECT_EQ((*cat.SelectContent(mch_, "A", "C", "t1", 0))->Title, "t1-new");
  EXPECT_EQ(cat.ContentLoads(), 5u);
}

TEST_F(CatalogueTest, SelfContentsGatedBySpecialChannels) {
  Attach(AddContent("self-A"), {"", "A", "", 0});
  Attach(AddContent("self-any"), {"", "", "", 440000});
  Attach(AddContent("tagged"), {"tag", "A", "", 0});  // not a self content
  Exec("INSERT INTO special_channel (`mch_id`,`channel_id`,`rel_type`) VALUES (?,?,?),(?,?,?)",
       {mch_, "SC", 10, mch_, "SN", -10});
  Catalogue cat(pool_);

  struct Case {
    std::string app, channel;
    std::optional<int32_t> round;
    int32_t region;
    std::string want;  // "" for nothing
  };
  const Case cases[] = {
      {"A", "SC", std::nullopt, 0, ""},  // no round counts as round 0
      {"A", "SC", 10, 0, ""},
      {"A", "SC", 11, 0, "self-A"},
      {"A", "SN", 9, 0, "self-A"},
      {"A", "SN", 10, 0, ""},
      {"A", "SN", std::nullopt, 0, "self-A"},
      {"A", "plain", 0, 0, "self-A"},
      {"B", "plain", 0, 440305, "self-any"},  // app B has none: the app-less attempt
      {"B", "plain", 0, 0, ""},               // ... which sits at 440000 only
  };
  for (const auto& c : cases) {
    ContentPtr got = cat.SelectSelfContent(mch_, c.app, c.channel, c.region, c.round);
    EXPECT_EQ(got ? got->Title : "", c.want)
        << c.app << " " << c.channel << " round " << (c.round ? *c.round : -1) << " region " << c.region;
  }

  // Special channels are cached until their reset.
  Exec("UPDATE special_channel SET `rel_type`=0 WHERE `mch_id`=?", {mch_});
  EXPECT_EQ(cat.SelectSelfContent(mch_, "A", "SC", 0, 5), nullptr);
  cat.ResetSpecialChannelCache(mch_);
  ASSERT_NE(cat.SelectSelfContent(mch_, "A", "SC", 0, 5), nullptr);

  auto all = cat.SpecialChannelList(mch_);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 2u);
  auto one = cat.SpecialChannelList(mch_, "SN");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].ChannelID, "SN");
  EXPECT_EQ((*one)[0].RelType, 0);
}

TEST_F(CatalogueTest, RegionPictureWalksCoarserRegionsThenChannelLess) {
  Catalogue cat(pool_);
  auto addPic = [&](int32_t content, int32_t region, const std::string& app, const std::string& channel,
                    const std::string& url) {
    Insert("INSERT INTO share_content_region_pic (`share_content_id`,`region`,`channel_id`,`app_id`,`qrcode_url`,"
           "`url`,`domain`) VALUES (?,?,?,?,?,?,?)",
           {content, region, channel, app, "qr-" + url, url, "d-" + url});
  };
  int32_t onlyOwn = AddContent("only-own");
  addPic(onlyOwn, 440305, "A", "C", "own");
  int32_t second = AddContent("second-pass");
  addPic(second, 440300, "A", "", "city-any-channel");
  addPic(second, 440300, "B", "C", "other-app");
  int32_t first = AddContent("first-pass");
  addPic(first, 440300, "A", "", "city-any-channel");
  addPic(first, 440000, "A", "C", "province-exact");
  addPic(first, 0, "A", "C", "everywhere-exact");
  int32_t none = AddContent("no-pictures");

  struct Case {
    int32_t content, region;
    std::string channel, want;  // "" for record not found
  };
  const Case cases[] = {
      {onlyOwn, 440305, "C", ""},                  // the requested region itself is never compared
      {second, 440305, "C", "city-any-channel"},   // second pass
      {second, 440305, "", "city-any-channel"},    // no channel: the first pass already matches ""
      {first, 440305, "C", "province-exact"},      // exact channel at any level beats the second pass
      {first, 440000, "C", "everywhere-exact"},
      {first, 0, "C", ""},                         // region 0 compares nothing
      {none, 440305, "C", ""},
  };
  for (const auto& c : cases) {
    auto got = cat.GetContentRegionPic(c.content, c.region, "A", c.channel);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.content << " " << c.region;
      EXPECT_EQ(got.error(), ErrRecordNotFound);
      EXPECT_EQ(got.error().Text(), "record not found");
      continue;
    }
    ASSERT_TRUE(got) << c.content << " " << c.region << ": " << got.error().Text();
    EXPECT_EQ(got->URL, c.want);
    EXPECT_EQ(got->QRCodeURL, "qr-" + c.want);
    EXPECT_EQ(got->Domain, "d-" + c.want);
    EXPECT_EQ(got->AppID, "A");
    EXPECT_EQ(got->ShareContentID, c.content);
  }
}

// ---- The coroutine forms, on the shards ----

// One call of the catalogue, made by either form.
struct Call {
  enum Kind { Select, Self, Pic, Reset } kind;
  std::string app, channel, tag;
  int32_t region = 0;
  std::optional<int32_t> round;
  int32_t content = 0;  // Pic
};

// Answers as the tests compare them: a title, a picture's URL, or the error's text.
std::string Text(const errs::Result<ContentPtr>& c) { return c ? (*c)->Title : "<" + c.error().Text() + ">"; }
std::string Text(const ContentPtr& c) { return c ? c->Title : "<none>"; }
std::string Text(const errs::Result<RegionPic>& p) { return p ? p->URL : "<" + p.error().Text() + ">"; }

std::string Blocking(Catalogue& cat, const std::string& mch, const Call& c) {
  switch (c.kind) {
    case Call::Select:
      return Text(cat.SelectContent(mch, c.app, c.channel, c.tag, c.region, c.round));
    case Call::Self:
      return Text(cat.SelectSelfContent(mch, c.app, c.channel, c.region, c.round));
    case Call::Pic:
      return Text(cat.GetContentRegionPic(c.content, c.region, c.app, c.channel));
    case Call::Reset:
      break;
  }
  // A change event: not a call of either form, the same for both.
  cat.ResetContentCache(mch, c.tag, false);
  cat.ResetSpecialChannelCache(mch);
  return "reset";
}

asio::awaitable<std::string> Coroutine(Catalogue& cat, std::string mch, Call c) {
  switch (c.kind) {
    case Call::Select: {
      auto got = co_await cat.SelectContentAsync(mch, c.app, c.channel, c.tag, c.region, c.round);
      co_return Text(got);
    }
    case Call::Self: {
      auto got = co_await cat.SelectSelfContentAsync(mch, c.app, c.channel, c.region, c.round);
      co_return Text(got);
    }
    case Call::Pic: {
      auto got = co_await cat.GetContentRegionPicAsync(c.content, c.region, c.app, c.channel);
      co_return Text(got);
    }
    case Call::Reset:
      break;
  }
  co_return Blocking(cat, mch, c);
}

// On a shard the coroutine forms answer what the blocking forms answer, call for call: cold
// loads, selections from memory (the same rotation), fallbacks, nothing to share, the special
// channels' gate, region pictures, after a change event, and with the database gone. A third
// catalogue alternates the forms: they share one cache and one rotation. An answer from memory
// that blocked would abort the test.
TEST_F(CatalogueTest, CoroutineFormsAnswerAsTheBlockingForms) {
  int32_t x = AddContent("X"), y = AddContent("Y");
  Attach(x, {"tag", "A", "C", 440300, 0, 2});
  Attach(y, {"tag", "A", "C", 0, 0, 1});
  Attach(AddContent("anyapp"), {"t1", "", "C", 0});
  Attach(AddContent("self-A"), {"", "A", "", 0});
  Exec("INSERT INTO special_channel (`mch_id`,`channel_id`,`rel_type`) VALUES (?,?,?)", {mch_, "SC", 10});
  Insert("INSERT INTO share_content_region_pic (`share_content_id`,`region`,`channel_id`,`app_id`,`qrcode_url`,"
         "`url`,`domain`) VALUES (?,?,?,?,?,?,?)",
         {x, 440000, "C", "A", "qr", "province", "d"});
  auto closed = OpenPool();
  closed->Close();

  const std::string none = "<" + errs::NoShareContent.Text() + ">";
  const std::string closedSelect =
      "<" + errs::Wrap(errs::System, errs::Wrap(errs::NoShareContent, db::ErrPoolClosed.Text()).Text()).Text() + ">";
  const std::string closedPic = "<" + db::ErrPoolClosed.Text() + ">";
  struct Step {
    Call call;
    std::string want, wantDown;  // with the database, without it; "" for the rotation's pick
  };
  const Step steps[] = {
      {{Call::Select, "A", "C", "tag", 440305}, "", closedSelect},
      {{Call::Select, "A", "C", "tag", 440305}, "", closedSelect},
      {{Call::Select, "A", "C", "tag", 440305}, "", closedSelect},
      {{Call::Select, "A", "C", "tag", 440305}, "", closedSelect},
      {{Call::Select, "B", "C", "t1", 0}, "anyapp", closedSelect},
      {{Call::Select, "A", "C", "nothing", 0}, none, closedSelect},
      {{Call::Select, "A", "C", "nothing", 0}, none, closedSelect},
      {{Call::Self, "A", "SC", "", 0, 11}, "self-A", "<none>"},
      {{Call::Self, "A", "SC", "", 0, 5}, "<none>", "<none>"},
      {{Call::Self, "A", "plain", "", 0}, "self-A", "<none>"},
      {{Call::Pic, "A", "C", "", 440305, std::nullopt, x}, "province", closedPic},
      {{Call::Pic, "A", "C", "", 440305, std::nullopt, y}, "<record not found>", closedPic},
      {{Call::Reset, "", "", "tag"}, "reset", "reset"},
      {{Call::Select, "A", "C", "tag", 440305}, "", closedSelect},
      {{Call::Select, "A", "C", "tag", 440305}, "", closedSelect},
      {{Call::Self, "A", "SC", "", 0, 5}, "<none>", "<none>"},
  };
  for (bool down : {false, true}) {
    SCOPED_TRACE(down ? "database closed" : "database up");
    auto pool = down ? closed : pool_;
    Catalogue blocking(pool), coro(pool), mixed(pool);
    std::vector<std::string> byBlocking, byCoroutine, byTurns;
    for (unsigned i = 0; i < std::size(steps); ++i) {
      const Step& s = steps[i];
      byBlocking.push_back(Blocking(blocking, mch_, s.call));
      byCoroutine.push_back(OnShard(i, Coroutine(coro, mch_, s.call)));
      byTurns.push_back(i % 2 ? Blocking(mixed, mch_, s.call) : OnShard(i, Coroutine(mixed, mch_, s.call)));
      const std::string& want = down ? s.wantDown : s.want;
      if (!want.empty()) EXPECT_EQ(byBlocking.back(), want) << "step " << i;
    }
    EXPECT_EQ(byCoroutine, byBlocking);
    EXPECT_EQ(byTurns, byBlocking);
    EXPECT_EQ(coro.ContentLoads(), blocking.ContentLoads());
    EXPECT_EQ(mixed.ContentLoads(), blocking.ContentLoads());
    if (!down) {
      // The rotation did turn: the weighted picks hold both contents.
      std::set<std::string> picked(byBlocking.begin(), byBlocking.begin() + 4);
      EXPECT_EQ(picked, (std::set<std::string>{"X", "Y"}));
    }
  }
}

// Coroutines on every shard selecting from a merchant's tag whose first load is held up at the
// database share that one load; meanwhile the shards serve on and another catalogue's load finds
// a blocking thread (the waiters hold none).
TEST_F(CatalogueTest, ColdLoadAwaitedOnTheShardsIsOneLoadAndBlocksNoThread) {
  Attach(AddContent("burst"), {"tag", "A", "C", 0});
  auto gated = share::testing::OpenTestPool(1, 1);
  Catalogue cat(gated, CatalogueOptions{.query_timeout = 60s});
  Catalogue beside(pool_);
  const Call select{Call::Select, "A", "C", "tag", 440305};
  std::vector<std::future<std::string>> answers;
  std::future<std::string> other;
  {
    share::testing::PoolGate gate(gated, mch_);  // the load's query waits here
    answers = SpawnOnShards(32, [&](unsigned) { return Coroutine(cat, mch_, select); });
    EXPECT_TRUE(Eventually([&] { return cat.ContentLoads() == 1; }));
    EXPECT_TRUE(ShardsServe());
    other = StartOnShard(1, Coroutine(beside, mch_, select));
    EXPECT_TRUE(other.wait_for(20s) == std::future_status::ready) << "no blocking thread for another load";
    EXPECT_EQ(Answered(answers), 0u);  // all of them wait for the held load
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), "burst");
  EXPECT_EQ(other.get(), "burst");
  EXPECT_EQ(cat.ContentLoads(), 1u);
}

}  // namespace
}  // namespace share::content
