// Share material against a real MariaDB: contents, landing domains, WeChat app ids and the demo
// region names (深圳市/南山区/市辖区, 北京市...). Merchants "it-eng" and "it-eng-nodom" and app
// "7701" belong to these tests; their rows are removed before and after each test. Region codes
// 980000..989999 are this test's own and kept empty (the region-name test uses 990000..999999).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/errs.h"
#include "base/time.h"
#include "content/content.h"
#include "domain/domain.h"
#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "players/players.h"
#include "regions/regions.h"
#include "share/control.h"
#include "storage/db/db.h"
#include "test_env.h"
#include "test_pool.h"
#include "units.h"
#include "wxid/wxid.h"

namespace share::engine {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMch = "it-eng";
// Owns no row in `domain` until a test adds one, so a lookup for this merchant can run out of
// domains. Clean() clears it together with kMch; a merchant added to the tests must be added there
// too.
constexpr const char* kNoDomainMch = "it-eng-nodom";
constexpr const char* kApp = "7701";
constexpr const char* kChannel = "7702";
// SetUp stores this id twice: in `wechat_access`, under the relation of app 7701 and channel 7702,
// and in `wechat_appid`, for the merchant.
constexpr const char* kWx = "wx-eng-7701";

std::shared_ptr<db::Pool> OpenPool() { return share::testing::OpenTestPool(); }

// The region-name statements of the demo data (idempotent upserts).
std::vector<std::string> DemoRegionStatements() {
  // Cuts the file at every ';' without parsing SQL, so a ';' inside a quoted value or a comment
  // would split a statement. Text after the last ';' is dropped.
  std::ifstream in(share::testing::SourceDir() + "/dev/demo.sql");
  if (!in) throw std::runtime_error("dev/demo.sql not readable");
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> out;
  std::string all = ss.str();
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find(';', pos);
    if (end == std::string::npos) break;
    std::string stmt = all.substr(pos, end - pos);
    pos = end + 1;
    // A piece starts right after the previous ';' and may carry comments or blank lines before its
    // INSERT. Dropping them lets the prefix test below look at the table name.
    size_t start = stmt.find("INSERT INTO ");
    if (start == std::string::npos) continue;
    stmt = stmt.substr(start);
    if (stmt.starts_with("INSERT INTO province") || stmt.starts_with("INSERT INTO city") ||
        stmt.starts_with("INSERT INTO area")) {
      out.push_back(stmt);
    }
  }
  // One statement per table is expected. If the demo file spread a table's rows over two INSERTs,
  // or lost one, every test of the fixture would stop here instead of failing later on a missing
  // name.
  if (out.size() != 3) throw std::runtime_error("demo region names not found");
  return out;
}

// One `share_content` row with the column defaults the tests rely on, so that each test names just
// the columns it is about. Designated initializers must follow the declaration order, so moving a
// field here can break the calls.
struct ContentRow {
  std::string title, text, icon, pic, url;
  int type = 1;
  int picType = 0;
  std::string cardPic, cardText, appSharePic, appShareText, appShareURL;
  int domainType = 0, domainLoop = 0, isSystemShare = 0;
};

using share::testing::Units;

// Gives each test the same start: demo region names, three domains in partition 1 and one in
// partition 2, a WeChat app id for kApp on kChannel, and a new Units. Tests add contents with
// AddContent, build a control with Request and compare what GetShareData returns.
class MaterialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = OpenPool();
    // These rows stay after the test: Clean() deletes region codes 980000..989999 only, and other
    // tests may be reading the same names.
    for (const auto& stmt : DemoRegionStatements()) Exec(stmt);
    // Has to come before the inserts below: it removes what an interrupted run left behind, and
    // would otherwise delete this test's own rows.
    Clean();
    // The tests count on this order: the rotation hands out a.eng.test first, then b, then c.
    for (const char* d : {"a.eng.test", "b.eng.test", "c.eng.test"}) {
      Exec("INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES (?,?,0,'','',0,1,1)",
           {kMch, d});
    }
    // A domain of another partition is never handed out to points of partition 1.
    Exec("INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES (?,?,0,'','',0,2,1)",
         {kMch, "used2.eng.test"});
    // The access row below refers to the relation by its generated id, so the relation goes in
    // first.
    auto rel = Exec("INSERT INTO wechat_relation (app_id, channel_id, status) VALUES (?,?,1)", {kApp, kChannel});
    Exec("INSERT INTO wechat_access (relation_id, wechat_appid, status) VALUES (?,?,1)",
         {static_cast<int64_t>(rel.last_insert_id), kWx});
    Exec("INSERT INTO wechat_appid (mch_id, wechat_app_id, status) VALUES (?,?,1)", {kMch, kWx});
    // Request() hands each control a pointer to units_->deps, so units_ must outlive the controls
    // a test makes.
    units_ = std::make_unique<Units>(pool_);
  }
  // Runs after a failed ASSERT too, which leaves only the test body.
  void TearDown() override { Clean(); }

  // Rows that carry no merchant of their own are found by joining their parent, so they are
  // deleted before it. With the parent gone first, the join would match nothing and the child rows
  // would stay for good.
  void Clean() {
    for (const char* mch : {kMch, kNoDomainMch}) {
      Exec("DELETE p FROM share_content_region_pic p JOIN share_content c ON p.share_content_id = c.id "
           "WHERE c.mch_id = ?",
           {mch});
      Exec("DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = ?", {mch});
      Exec("DELETE FROM share_relation WHERE mch_id = ?", {mch});
      Exec("DELETE FROM share_content WHERE mch_id = ?", {mch});
      Exec("DELETE FROM special_channel WHERE mch_id = ?", {mch});
      Exec("DELETE FROM domain WHERE mch_id = ?", {mch});
      Exec("DELETE FROM wechat_appid WHERE mch_id = ?", {mch});
      Exec("DELETE FROM players WHERE mch_id = ?", {mch});
      Exec("DELETE FROM func WHERE mch_id = ?", {mch});
      Exec("DELETE FROM `limit` WHERE mch_id = ?", {mch});
    }
    // WeChat relations are found by app, not by merchant, hence outside the loop; again the access
    // rows go before the relation that leads to them.
    Exec("DELETE a FROM wechat_access a JOIN wechat_relation r ON a.relation_id = r.id WHERE r.app_id = ?", {kApp});
    Exec("DELETE FROM wechat_relation WHERE app_id = ?", {kApp});
    // PlaceNames uses region 980399 as a code without names, which holds only while these three
    // ranges are empty.
    Exec("DELETE FROM province WHERE province_id BETWEEN 980000 AND 989999");
    Exec("DELETE FROM city WHERE city_id BETWEEN 980000 AND 989999");
    Exec("DELETE FROM area WHERE area_id BETWEEN 980000 AND 989999");
  }

  // Throws instead of using ASSERT, which cannot be used in a function that returns a value. The
  // exception fails the test with the statement and the database's error. Every call has its own 5
  // seconds.
  db::ExecResult Exec(std::string_view sql, const db::Params& params = {}) {
    auto r = pool_->Exec(Deadline::After(5s), sql, params);
    if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().Text());
    return *r;
  }

  // Adds a content attached to the merchant's tag (for any app, channel and region unless told).
  int32_t AddContent(const ContentRow& c, const std::string& tag, const std::string& mch = kMch,
                     const std::string& app = "", const std::string& channel = "", int32_t region = 0) {
    // A content is offered to a point through three rows: the content, a relation holding the tag,
    // app, channel and region, and an access row joining the two. The access row needs both
    // generated ids, so it comes last. Status is fixed at 1 in the SQL; the other 16 columns are
    // bound in the order listed.
    auto ins = Exec(
        "INSERT INTO share_content (mch_id, title, text, icon, pic, url, status, type, pic_type, card_pic, card_text, "
        "appshare_pic, appshare_text, appshare_url, domain_type, domain_loop, is_system_share) "
        "VALUES (?,?,?,?,?,?,1,?,?,?,?,?,?,?,?,?,?)",
        {mch, c.title, c.text, c.icon, c.pic, c.url, c.type, c.picType, c.cardPic, c.cardText, c.appSharePic,
         c.appShareText, c.appShareURL, c.domainType, c.domainLoop, c.isSystemShare});
    auto id = static_cast<int64_t>(ins.last_insert_id);
    // Each call adds a relation of its own, even for a tag already in use; tests that must get one
    // particular content therefore use separate tags.
    auto rel = Exec("INSERT INTO share_relation (mch_id, tag, app_id, channel_id, region, rel_type, status) "
                    "VALUES (?,?,?,?,?,0,1)",
                    {mch, tag, app, channel, region});
    Exec("INSERT INTO share_access (relation_id, content_id, weight) VALUES (?,?,1)",
         {static_cast<int64_t>(rel.last_insert_id), id});
    return static_cast<int32_t>(id);
  }

  // A request of app 7701 on channel 7702 from region 440305 by player "u-1".
  Control Request(const std::string& tag, const std::string& appType = "app", const std::string& funcJSON = "{}",
                  const std::string& mch = kMch, const std::string& openID = "u-1") {
    // Fills in by hand what ConstructControl would load from the database, so a test can set the
    // point's configuration as JSON and needs no `func`, `limit` or `players` rows.
    Control c(units_->repo, mch, openID, &units_->deps);
    c.appType = appType;
    // Mini-game points are looked up under a prefixed tag: "eng_mini" becomes "m-eng_mini". A test
    // that attached its content under the bare tag has to set funcTag back after this call.
    c.funcTag = appType == "minigame" ? "m-" + tag : tag;
    c.platform = 1;
    c.AppID = kApp;
    c.ChannelID = kChannel;
    // The codes nest: 440305 is the district, 440300 its city and 440000 its province. Tests
    // change this field to ask from elsewhere.
    c.Region = 440305;
    auto fc = funcpoint::Decode(funcJSON);
    // Bad JSON in a test stops it here; otherwise the error would be dereferenced as a
    // configuration below.
    if (!fc) throw std::runtime_error(fc.error().Text());
    c.funCfg = std::make_shared<const funcpoint::FuncConf>(*fc);
    c.limit = std::make_shared<const limit::Limit>();
    return c;
  }

  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<Units> units_;
};

// The landing URL of a bare scheme, with the time checked to lie within the call.
void ExpectLandingURL(const std::string& url, const std::string& scheme, const std::string& domain, int32_t region,
                      int32_t shareID, const std::string& tag, const std::string& user, const std::string& wx,
                      int64_t from, int64_t to) {
  // Only the timestamp in the middle cannot be known beforehand, so the URL is compared as a fixed
  // head, digits and a fixed tail. App 7701 and channel 7702 are written out, so this fits only
  // requests that keep kApp and kChannel.
  std::string head = scheme + "://dl2." + domain + "/landing/redirect/7701/7702?from_product_id=7701&from_channel_id=7702" +
                     "&from_wx_id=" + wx + "&from_region=" + std::to_string(region) +
                     "&from_share_id=" + std::to_string(shareID) + "&from_time=";
  std::string tail = "&from_domain=" + domain + "&from_app_id=7702&from_tag=" + tag + "&from_userid=" + user;
  // The two ASSERTs make the substr below valid, as its length is the URL's minus head and tail.
  // They return from this helper only; the calling test goes on.
  ASSERT_TRUE(url.starts_with(head)) << url;
  ASSERT_TRUE(url.ends_with(tail)) << url;
  std::string ts = url.substr(head.size(), url.size() - head.size() - tail.size());
  // Checked before std::stoll, which throws on text that does not start with a number.
  ASSERT_TRUE(std::regex_match(ts, std::regex("[0-9]+"))) << ts;
  EXPECT_GE(std::stoll(ts), from);
  EXPECT_LE(std::stoll(ts), to);
}

// The text asks for {city}, so region 440305 is taken at its city, 440300: 深圳市 is shortened to 深圳
// and the icon's "*" becomes 440300. The landing URL still reports the full 440305. The stored URL
// is just the scheme "https".
TEST_F(MaterialTest, OrdinaryContentWithCityText) {
  int32_t id = AddContent({.title = "{city}的朋友都在玩",
                           .text = "{city}的朋友都在玩，快来一起签到",
                           .icon = "https://cdn.test/icon_*.png",
                           .pic = "https://cdn.test/pic1.png",
                           .url = "https",
                           .isSystemShare = 1},
                          "eng_plain");
  Control c = Request("eng_plain");
  // Taken on both sides of the call, so that the link's from_time can be bounded without a fake
  // clock.
  int64_t from = Time::Now().Unix();
  auto sd = c.GetShareData();
  int64_t to = Time::Now().Unix();
  ASSERT_TRUE(sd.has_value()) << sd.error().Text();
  EXPECT_EQ(sd->Type, 1);
  EXPECT_EQ(sd->ShareID, id);
  EXPECT_EQ(sd->Text, "深圳的朋友都在玩，快来一起签到");
  // The stored title is a different sentence; when there is a text, the filled text replaces the
  // title.
  EXPECT_EQ(sd->Title, sd->Text);
  EXPECT_EQ(sd->Pic, "https://cdn.test/pic1.png");
  EXPECT_EQ(sd->Icon, "https://cdn.test/icon_440300.png");  // the text's region: its city
  EXPECT_EQ(sd->IsSysShare, 1);
  EXPECT_EQ(sd->WxID, kWx);
  EXPECT_EQ(sd->Domain, "a.eng.test");  // picked for the text
  EXPECT_EQ(sd->QRCodeUrl, "");
  ExpectLandingURL(sd->Url, "https", "a.eng.test", 440305, id, "eng_plain", "u-1", kWx, from, to);
}

// Same path with {province}: region 110105 is taken at 110000, which gives both the name 北京 and
// the number in the icon.
TEST_F(MaterialTest, ProvinceTextIconAndPlainHttpLanding) {
  int32_t id = AddContent({.title = "来{province}打牌", .text = "{province}最火的牌局", .icon = "https://cdn.test/icon_*.png"},
                          "eng_prov");
  Control c = Request("eng_prov");
  c.Region = 110105;
  int64_t from = Time::Now().Unix();
  auto sd = c.GetShareData();
  int64_t to = Time::Now().Unix();
  ASSERT_TRUE(sd.has_value()) << sd.error().Text();
  EXPECT_EQ(sd->Icon, "https://cdn.test/icon_110000.png");
  EXPECT_EQ(sd->Text, "北京最火的牌局");
  EXPECT_EQ(sd->Title, "北京最火的牌局");
  // No URL at all: the landing URL on plain http.
  ExpectLandingURL(sd->Url, "http", "a.eng.test", 110105, id, "eng_prov", "u-1", kWx, from, to);
}

// A text and a URL template each take a turn of the rotation; the second one is used in both
// the domain reported and the URL. The rotation here moves on every second selection.
TEST_F(MaterialTest, URLTemplateTakesASecondDomain) {
  AddContent({.title = "t",
              .text = "{city}见",
              .pic = "https://cdn.test/p.png",
              .url = "https://{domain}/play?app={app_id}&ch={channel_id}&u={user_id}&w={wx_id}&c={city}&x={nope}",
              .domainType = 0,
              .domainLoop = 1},
             "eng_tpl");
  // Uses up the first of a's two selections. With a move on every second one the order is a, a, b,
  // b, c: this call takes the first a, the text the second, the URL template the first b. Without
  // this call both turns would get a.eng.test and the test could not tell them apart.
  auto first = units_->rotation.SelectDomain(kMch, kApp, kChannel, 440305, 1, 0, 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "a.eng.test");

  // The "&" in the player id would start a new query parameter if copied as it is; the link must
  // carry it as "u%261".
  Control c = Request("eng_tpl", "app", "{}", kMch, "u&1");
  Trace trace;  // the material is the same with a trace; the trace shows both domain turns
  auto sd = c.GetShareData(&trace);
  ASSERT_TRUE(sd.has_value()) << sd.error().Text();
  EXPECT_EQ(sd->Domain, "b.eng.test");
  std::vector<std::string> domains;
  for (const auto& st : trace.steps) {
    // Keeps only the part of the detail before the first ':', which says what the domain was for.
    // A detail without a colon is kept whole, since substr accepts npos as a length.
    if (st.rule == "domain") domains.push_back(st.detail.substr(0, st.detail.find(':')) + " -> " + st.result);
  }
  EXPECT_EQ(domains, (std::vector<std::string>{"for the text -> a.eng.test", "for the URL template -> b.eng.test"}))
      << trace.Text();
  // Request values are escaped in the link; place names come from the request's region.
  EXPECT_EQ(sd->Url, "https://b.eng.test/play?app=7701&ch=7702&u=u%261&w=wx-eng-7701&c=深圳&x={nope}");
  // The content has no icon of its own, so the picture is used as the icon.
  EXPECT_EQ(sd->Icon, "https://cdn.test/p.png");  // no "*" to fill
  EXPECT_EQ(sd->Text, "深圳见");
  // Two turns were taken: the next selection is the second of b.
  EXPECT_EQ(units_->rotation.SelectDomain(kMch, kApp, kChannel, 440305, 1, 0, 1).value(), "b.eng.test");
  EXPECT_EQ(units_->rotation.SelectDomain(kMch, kApp, kChannel, 440305, 1, 0, 1).value(), "c.eng.test");
}

// Each case stores a text, asks from a region and compares the filled text. A known place gives
// its short name, an unknown code an empty string, and region 0 leaves the slots as written.
TEST_F(MaterialTest, PlaceNames) {
  struct Case {
    const char* name;
    int32_t region;
    const char* text;
    const char* want;
  } cases[] = {
      {"region 0 fills nothing", 0, "{city}的朋友", "{city}的朋友"},
      {"the city's own districts read as the city", 440301, "欢迎{area}的朋友", "欢迎深圳的朋友"},
      {"district suffix", 440305, "{area}", "南山"},
      {"region 110105 district", 110105, "来自{area}", "来自朝阳"},
      {"long province suffix", 650102, "{province}", "新疆"},
      {"county-level city loses its 市", 469005, "{area}", "文昌"},
      {"city text region has no district", 440305, "{city}{area}", "深圳"},
      {"unknown region: empty names", 980399, "[{province}|{city}|{area}]", "[||]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case's index makes the tag, such as "eng_names_2" for the third, so that no case is
    // offered another's content. The subtraction needs `tc` to be a reference into the array; a
    // copy would make it meaningless.
    std::string tag = std::string("eng_names_") + std::to_string(&tc - cases);
    AddContent({.title = "x", .text = tc.text}, tag);
    Control c = Request(tag, "minigame");
    c.funcTag = tag;  // attached under the bare tag
    c.Region = tc.region;
    auto sd = c.GetShareData();
    ASSERT_TRUE(sd.has_value()) << sd.error().Text();
    EXPECT_EQ(sd->Text, tc.want);
    EXPECT_EQ(sd->Title, tc.want);
  }
  // GetText itself, with a slot map of the caller's: all three names go in.
  Slots slots;
  // Here the region goes in as it is, 440301, so {area} has a district to name, and the city's own
  // districts read as the city: 广东, 深圳, 深圳. In the table above, a text with {city} is taken at the
  // city and its {area} comes out empty.
  EXPECT_EQ(GetText(units_->names, Deadline::After(2s), 440301, "{province}{city}{area}", &slots), "广东深圳深圳");
  EXPECT_EQ(SlotText(slots.at("province")), "广东");
  EXPECT_EQ(SlotText(slots.at("area")), "深圳");
}

// App 7799 has no WeChat relation, yet the mini-game request succeeds with an empty WxID.
// MissingWechatAppIDAndDomain shows the "app" type failing in that position.
TEST_F(MaterialTest, MiniGameNeedsNoWechatAppID) {
  AddContent({.title = "{province}", .text = "", .url = "https://x.test/fixed"}, "m-eng_mini");
  Control c = Request("eng_mini", "minigame");
  c.AppID = "7799";  // no WeChat app id configured for it
  auto sd = c.GetShareData();
  ASSERT_TRUE(sd.has_value()) << sd.error().Text();
  EXPECT_EQ(sd->WxID, "");
  // No text: the title stays as stored, no domain is picked and the URL stays.
  EXPECT_EQ(sd->Title, "{province}");
  EXPECT_EQ(sd->Text, "");
  EXPECT_EQ(sd->Domain, "");
  EXPECT_EQ(sd->Url, "https://x.test/fixed");
}

// Types 3 and 4 take picture and text from their own columns. The ordinary columns hold "ignored"
// and "p", so a value read from the wrong place shows up in the result.
TEST_F(MaterialTest, CardAndAppShare) {
  AddContent({.title = "t", .text = "ignored", .pic = "p", .type = 3, .cardPic = "https://cdn.test/card.png",
              .cardText = "{city}牌局"},
             "eng_card");
  Control card = Request("eng_card");
  auto sd = card.GetShareData();
  ASSERT_TRUE(sd.has_value()) << sd.error().Text();
  EXPECT_EQ(sd->Type, 3);
  EXPECT_EQ(sd->Pic, "https://cdn.test/card.png");
  EXPECT_EQ(sd->Text, "深圳牌局");
  EXPECT_EQ(sd->Title, "深圳牌局");
  EXPECT_EQ(sd->Icon, "");

  // Type 4 also has its own URL template, whose {domain} takes a domain of the rotation.
  AddContent({.title = "t", .text = "ignored", .type = 4, .appSharePic = "https://cdn.test/a2m.png",
              .appShareText = "{city}来玩", .appShareURL = "https://{domain}/a?app={app_id}&c={city}&t={ts}&u={user_id}"},
             "eng_a2m");
  Control app = Request("eng_a2m");
  auto a = app.GetShareData();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Pic, "https://cdn.test/a2m.png");
  EXPECT_EQ(a->Text, "深圳来玩");
  EXPECT_EQ(a->Domain, "a.eng.test");
  // Region 0 for the URL: no place names; app shares carry no user slot.
  std::regex want(R"(https://a\.eng\.test/a\?app=7701&c=\{city\}&t=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d&u=\{user_id\})");
  EXPECT_TRUE(std::regex_match(a->Url, want)) << a->Url;
}

// With picType 2 the picture comes from `share_content_region_pic`. The first row is stored for
// city 440300 and found by a request from 440305; its own domain and QR code URL then become the
// Domain and Url of the answer.
TEST_F(MaterialTest, RegionPictures) {
  int32_t withDomain = AddContent({.title = "t", .text = "", .picType = 2}, "eng_pic");
  Exec("INSERT INTO share_content_region_pic (share_content_id, region, channel_id, app_id, qrcode_url, url, domain) "
       "VALUES (?, 440300, '', ?, 'https://pic.test/qr', 'https://pic.test/440300.png', 'pic.eng.test')",
       {withDomain, kApp});
  auto sd = Request("eng_pic").GetShareData();
  ASSERT_TRUE(sd.has_value()) << sd.error().Text();
  EXPECT_EQ(sd->Pic, "https://pic.test/440300.png");
  EXPECT_EQ(sd->Domain, "pic.eng.test");
  EXPECT_EQ(sd->Url, "https://pic.test/qr");

  // The region 0 row serves when there is none for the city. It brings neither domain nor QR code
  // URL, so the domain comes from the rotation and a landing URL is built, still with the
  // request's region 440305.
  int32_t noDomain = AddContent({.title = "t", .text = "", .picType = 2}, "eng_pic2");
  Exec("INSERT INTO share_content_region_pic (share_content_id, region, channel_id, app_id, qrcode_url, url, domain) "
       "VALUES (?, 0, ?, ?, '', 'https://pic.test/0.png', '')",
       {noDomain, kChannel, kApp});
  int64_t from = Time::Now().Unix();
  auto sd2 = Request("eng_pic2").GetShareData();
  int64_t to = Time::Now().Unix();
  ASSERT_TRUE(sd2.has_value()) << sd2.error().Text();
  EXPECT_EQ(sd2->Domain, "a.eng.test");
  ExpectLandingURL(sd2->Url, "http", "a.eng.test", 440305, noDomain, "eng_pic2", "u-1", kWx, from, to);

  // Only a picture at the request's own region: none is found.
  int32_t exact = AddContent({.title = "t", .text = "", .picType = 2}, "eng_pic3");
  Exec("INSERT INTO share_content_region_pic (share_content_id, region, channel_id, app_id, qrcode_url, url, domain) "
       "VALUES (?, 440305, ?, ?, '', 'x', 'd')",
       {exact, kChannel, kApp});
  auto none = Request("eng_pic3").GetShareData();
  ASSERT_FALSE(none.has_value());
  // The error returned is wrapped: the numeric code sits on the root error, while Text() shows the
  // whole chain.
  EXPECT_EQ(errs::ErrCode(errs::Root(none.error())), 3000005);
  EXPECT_EQ(none.error().Text(), "record not found: can't get resolve image for the share content");
}

TEST_F(MaterialTest, ContentChoice) {
  // Attached for no app and no channel only: found by the channel-less second attempt.
  int32_t any = AddContent({.title = "t", .text = "x"}, "eng_any");
  Trace trace;
  auto sd = Request("eng_any").GetShareData(&trace);
  ASSERT_TRUE(sd.has_value()) << sd.error().Text();
  EXPECT_EQ(sd->ShareID, any);
  // The trace shows the fallback: nothing on the request's channel, then the channel-less find.
  ASSERT_GE(trace.steps.size(), 2u);
  EXPECT_EQ(trace.steps[0].rule, "content");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(trace.steps[0].result.rfind("none:", 0), 0u) << trace.Text();
  EXPECT_EQ(trace.steps[1].rule, "content");
  EXPECT_EQ(trace.steps[1].result, "content " + std::to_string(any)) << trace.Text();

  // The merchant's own contents first when the point asks for them.
  int32_t self = AddContent({.title = "self", .text = "own"}, "");
  // The content found above is still attached to "eng_any", so getting the id of `self` shows that
  // the merchant's own content, stored under the empty tag, is preferred and not merely the only
  // one left.
  auto own = Request("eng_any", "app", R"({"share_self": true})").GetShareData();
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  EXPECT_EQ(own->ShareID, self);

  // Both cases end in the same error, whether the attempt without a channel is made or there is no
  // channel to drop. The function changes the request after it is built.
  struct Case {
    const char* name;
    std::function<void(Control&)> request;
    int32_t code;
    std::string text;
  } cases[] = {
      {"no content on the channel nor without it", [](Control&) {}, 2000005,
       "no content to share: no content to share"},
      {"no content, no channel to drop", [](Control& c) { c.ChannelID = ""; }, 2000005,
       "no content to share: no content to share"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The merchant's own content is still stored here, but this point does not set share_self, so
    // it is not offered.
    Control c = Request("eng_nothing");
    tc.request(c);
    auto r = c.GetShareData();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errs::ErrCode(errs::Root(r.error())), tc.code);
    EXPECT_EQ(r.error().Text(), tc.text);
  }
}

// Each part takes away one thing the material needs and leaves the rest in place, so that the
// error code names the missing piece: 2000006 for the WeChat app id, 2000007 for the domain.
TEST_F(MaterialTest, MissingWechatAppIDAndDomain) {
  AddContent({.title = "t", .text = "x"}, "eng_wx");
  Control c = Request("eng_wx");
  // The content is attached for any channel, so it is still found; the request fails later, at the
  // WeChat app id.
  c.ChannelID = "other";  // no WeChat relation for this channel
  auto r = c.GetShareData();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(errs::ErrCode(errs::Root(r.error())), 2000006);
  EXPECT_EQ(r.error().Text(), "sql: no rows in result set: no suitable Wechat app id available");

  AddContent({.title = "t", .text = "x"}, "eng_nodom", kNoDomainMch);
  // A mini-game request needs no WeChat app id, which this merchant does not have either, so the
  // failure can only come from the domain.
  Control n = Request("eng_nodom", "minigame", "{}", kNoDomainMch);
  n.funcTag = "eng_nodom";
  auto nd = n.GetShareData();
  ASSERT_FALSE(nd.has_value());
  EXPECT_EQ(errs::ErrCode(errs::Root(nd.error())), 2000007);
  EXPECT_EQ(nd.error().Text(), "get domain failed: no domain available");

  // Partition 2 only holds used2.eng.test; partition 1 points never see it.
  AddContent({.title = "t", .text = "x"}, "eng_used2", kNoDomainMch);
  Exec("INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) VALUES (?,'u2.test',0,'','',0,2,1)",
       {kNoDomainMch});
  // Units of its own, so that nothing units_ loaded for this merchant before the domain row was
  // added plays a part. Request() is tied to units_, hence the control built by hand below;
  // `fresh` is declared first because the control points at its deps.
  Units fresh(pool_);
  Control u2(fresh.repo, kNoDomainMch, "u-1", &fresh.deps);
  u2.appType = "minigame";
  u2.funcTag = "eng_used2";
  u2.AppID = kApp;
  u2.ChannelID = kChannel;
  u2.Region = 440305;
  // "used" chooses the domain partition: 2 matches the row just added, while the default
  // configuration of the case above found nothing.
  u2.funCfg = std::make_shared<const funcpoint::FuncConf>(funcpoint::Decode(R"({"used": 2})").value());
  u2.limit = std::make_shared<const limit::Limit>();
  auto ok = u2.GetShareData();
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Domain, "u2.test");
}

// From the stored configuration to the material: the control loads the point, the limits and
// the player; the day's first check of the point saves the player at once.
TEST_F(MaterialTest, FromStoredConfiguration) {
  // Written before ConstructControl, which reads them. The timeline probability of 100 here and
  // allow_action_type 3 in the point are what the getAction expectation below rests on.
  Exec("INSERT INTO `limit` (mch_id, conf) VALUES (?, ?)",
       {kMch, R"({"ad_channel_appid": {"7702": ["7701"]}, "allshare_timeline_prob": 100})"});
  Exec("INSERT INTO func (mch_id, tag, conf) VALUES (?, 'eng_full', ?)",
       {kMch, R"({"tag": "eng_full", "allow_action_type": 3, "platform": 1, "daily_limit": 2})"});
  AddContent({.title = "{city}", .text = "{city}的牌友", .url = "https"}, "eng_full");

  auto c = ConstructControl(units_->deps, kMch, "u-full", "app", "eng_full", 1, kApp, kChannel, 0);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // The {city} in the text needs a region; at region 0 it would stay as written.
  c->Region = 440305;
  // False means the limit is not reached: daily_limit is 2 and nothing has been shared yet.
  EXPECT_FALSE(c->checkFuncLimitSavingReset());
  // Reads the table directly, since the control's own copy of the player could not show that the
  // save reached the database.
  auto row = pool_->QueryRow(Deadline::After(5s), "SELECT `data` FROM players WHERE mch_id=? AND openid=?",
                             {kMch, "u-full"});
  ASSERT_TRUE(row.has_value()) << "the day's first check saves the player";
  auto stored = players::Decode(row->Str(0));
  ASSERT_TRUE(stored.has_value());
  // An ASSERT, because at() on the next line throws if the tag is missing.
  ASSERT_EQ(stored->FuncStatusMap.count("eng_full"), 1u);
  // The check creates today's status but does not count as a share, so the stored value is still
  // 0.
  EXPECT_EQ(stored->FuncStatusMap.at("eng_full").Val, 0);

  EXPECT_EQ(c->getAction(), ActionTimeline);
  auto sd = c->GetShareData();
  ASSERT_TRUE(sd.has_value()) << sd.error().Text();
  EXPECT_EQ(sd->Text, "深圳的牌友");
  EXPECT_EQ(sd->WxID, kWx);

  // The next request reads the saved player: the status is of today, no second save.
  auto again = ConstructControl(units_->deps, kMch, "u-full", "app", "eng_full", 1, kApp, kChannel, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->player.Data.FuncStatusMap.count("eng_full"), 1u);
  // Kept to compare after the second check: an unchanged UpdateTime is the sign that the player
  // was not saved again.
  Time stamp = again->player.Data.UpdateTime;
  EXPECT_FALSE(again->checkFuncLimitSavingReset());
  EXPECT_EQ(again->player.Data.UpdateTime, stamp);
}

}  // namespace
}  // namespace share::engine
