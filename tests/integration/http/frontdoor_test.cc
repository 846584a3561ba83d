// The four routes of "/share/v2" end to end: signed HTTP requests over real sockets to the
// server with its middleware, the share operations over the real MariaDB and Redis, and the
// merchant directory asking mchsrv (found through nacos-lite) for the signing secret. Merchant
// "it-http" and app "7901" belong to these tests.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "../norvane/helpers.h"
#include "base/log.h"
#include "eventually.h"
#include "http/http.h"
#include "merchant/merchant.h"
#include "metrics/metrics.h"
#include "mysql_server.h"
#include "norvane/registry/nacos.h"
#include "ops/ops.h"
#include "players/players.h"
#include "regions/regions.h"
#include "shards/runtime.h"
#include "storage/db/db.h"
#include "storage/redis/redis.h"
#include "test_env.h"
#include "test_pool.h"
#include "units.h"

namespace share {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using norvane::testing::Process;

// The server checks signatures with the secret that the suite writes into the merchant data file,
// and Do() signs with this same constant. The app and channel ids also appear as literals in
// Seed()'s JSON and in the fission body, so a change here has to be made there too.
constexpr const char* kMch = "it-http";
constexpr const char* kSecret = "it-http-secret";
constexpr const char* kApp = "7901";
constexpr const char* kChannel = "7902";

// The binary lies in a directory of its own name: Tool("mchsrv") is BinDir() +
// "/tools/mchsrv/mchsrv".
std::string Tool(const std::string& name) { return share::testing::BinDir() + "/tools/" + name + "/" + name; }

// What came back for one request. body stays null when the text is not JSON, so a test that
// expects an object checks for that before using at(), which throws on other kinds; raw is kept
// for the failure messages.
struct Answer {
  int http = 0;
  json::value body;
  std::string raw;
};

// One server, its child processes and its seeded rows serve the whole suite, since starting them
// per test would be slow. The tests keep apart by taking new players from NewPlayer() instead of
// resetting shared state.
class FrontDoorTest : public ::testing::Test {
 protected:
  // Builds the chain from the bottom up, as each stage is used by a later one. A failed ASSERT
  // returns from here at once and leaves the later pointers null, which the tear-down has to cope
  // with.
  static void SetUpTestSuite() {
    metrics::Init("norvane", "share-http-it", "test", "127.0.0.1");
    pool_ = share::testing::OpenTestPool();
    auto addr = share::testing::RedisAddr();
    redis::Options ro;
    ro.addr = addr.Text();
    ro.pool_size = 8;
    ro.pool_timeout_s = 3;
    cache_ = redis::Client::New(ro);
    // The rows are written before the server exists, so whatever it reads and keeps from its first
    // requests already includes them.
    Seed();

    nacosPort_ = share::testing::FreePort();
    nacos_ = std::make_unique<Process>(Tool("nacos-lite"),
                                       std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(nacosPort_)});
    // mchsrv is given this address at its start, so the registry has to be accepting connections
    // first.
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", nacosPort_, 20s));
    std::string merchants = ::testing::TempDir() + "http_it_merchants.yaml";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before mchsrv is started on it.
    std::ofstream(merchants) << kMch << ": {id: 79, name: http, secret: " << kSecret << ", only_success: false}\n";
    mchPort_ = share::testing::FreePort();
    mchsrv_ = std::make_unique<Process>(
        Tool("mchsrv"), std::vector<std::string>{"--data", merchants, "--listen", "127.0.0.1:" + std::to_string(mchPort_),
                                                 "--nacos", "127.0.0.1:" + std::to_string(nacosPort_), "--name",
                                                 "mchsrv-http-it"});
    ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", mchPort_, 20s));
    auto [reg, err] = norvane::NewRegistryWithDefaultConfig("", "127.0.0.1", nacosPort_, 100);
    ASSERT_FALSE(err) << err.Text();
    // The name has to equal the "--name" passed to mchsrv above, because that is what the
    // directory looks up in the registry.
    merchants_ = std::make_unique<merchant::Directory>(reg, "mchsrv-http-it");
    // One fetch within the 100 ms budget makes the merchant known; a loaded machine may need a
    // few tries, after which the last record known covers a slow answer.
    ASSERT_TRUE(share::testing::Eventually([] { return merchants_->GetMch(Deadline::None(), kMch).has_value(); },
                                           20s, 100ms));

    units_ = std::make_unique<share::testing::Units>(pool_, cache_);
    ops::Outbound out;
    // The lambda captures nothing and reaches merchants_ through the static member when it is
    // called. The directory must therefore outlive both ops_ and server_, which are handed such
    // lambdas.
    out.GetMch = [](Deadline d, std::string id) { return merchants_->GetMchAsync(d, std::move(id)); };
    ops_ = std::make_unique<ops::Service>(units_->deps, out);

    // The process's runtime: the pool's coroutine calls run on the shards of the runtime that owns
    // its connections.
    rt_ = &shards::Runtime::Default();
    http::Deps deps;
    // A borrowed pointer: ops_ stays the owner, so the server has to be gone before ops_ is reset.
    deps.ops = ops_.get();
    deps.merchants = [](Deadline d, std::string mch) { return merchants_->GetMchAsync(d, std::move(mch)); };
    auto srv = http::New(*rt_, "test", std::move(deps));
    ASSERT_TRUE(srv) << srv.error().Text();
    server_ = std::move(*srv);
    // Port 0 lets the system pick a free port, and Listen returns the one it got. Do() and the
    // browser page both read it from port_.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    // The future must be kept. If it were dropped, the destructor of the one std::async returns
    // would wait right here for Serve() to return, and the set-up would not go on to the tests.
    serve_ = std::async(std::launch::async, [] { return server_->Serve(); });
  }

  // Takes things down in the reverse of their construction, users before what they use. The rows
  // are removed last, when no server can read or write them any more; pool_ is still open for
  // that.
  static void TearDownTestSuite() {
    if (server_) {  // absent when the suite's set-up failed
      // Shutdown comes before get(), because get() waits for Serve() to return. Only after that
      // has the serving thread let go of server_, so that it can be destroyed.
      server_->Shutdown(Deadline::After(5s));
      serve_.get();
      server_.reset();
    }
    // ops_ goes first of these: it was built from units_->deps and calls into merchants_.
    ops_.reset();
    units_.reset();
    merchants_.reset();
    mchsrv_.reset();
    nacos_.reset();
    Clean();
  }

  // Throws instead of using ASSERT, which would return from this helper alone and let Seed() or
  // Clean() run on with a row missing. The exception ends the whole sequence, and its text names
  // the statement that failed.
  static void Exec(std::string_view sql, const db::Params& params = {}) {
    auto r = pool_->Exec(Deadline::After(5s), sql, params);
    if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().Text());
  }

  // The order matters for the link tables. share_access and wechat_access are matched through
  // their relation rows, so they are deleted before those; the other way round the join would find
  // nothing and the links would be left behind. Redis is not touched here.
  static void Clean() {
    Exec("DELETE FROM `limit` WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM func WHERE mch_id = ?", {kMch});
    Exec("DELETE a FROM share_access a JOIN share_relation r ON a.relation_id = r.id WHERE r.mch_id = ?", {kMch});
    Exec("DELETE FROM share_relation WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM share_content WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM domain WHERE mch_id = ?", {kMch});
    Exec("DELETE FROM wechat_appid WHERE mch_id = ?", {kMch});
    // The wechat relations are found by app id instead of merchant id, which is why app "7901" has
    // to belong to this suite alone.
    Exec("DELETE a FROM wechat_access a JOIN wechat_relation r ON a.relation_id = r.id WHERE r.app_id = ?", {kApp});
    Exec("DELETE FROM wechat_relation WHERE app_id = ?", {kApp});
  }

  // Starts with Clean() so that rows left by a run that was killed before its tear-down do not
  // stand beside the new ones.
  static void Seed() {
    Clean();
    // The table name is in backticks because LIMIT is a reserved word in SQL. The channel and app
    // in "ad_channel_appid" are kChannel and kApp spelled out.
    Exec("INSERT INTO `limit` (mch_id, conf) VALUES (?, ?)",
         {kMch, R"({"daily_ad": 5, "daily_ad_app": 5, "client_daily_ad": 5, "client_daily_ad_app": 5, "ad_channel_appid": {"7902": ["7901"]},
                    "mini_game_share_show_normal": 3, "app_share_show_normal": 4})"});
    // The tests rely on these values: the limit test expects the daily limit 5 back. Platform 3
    // shares a bit with the platform 1 that the requests send (3 & 1 = 1), so the point is enabled
    // for them.
    Exec("INSERT INTO func (mch_id, tag, conf) VALUES (?,?,?)",
         {kMch, "get-money", R"({"tag":"get-money","allow_action_type":4,"daily_limit":5,"daily_limit_vip":8,"platform":3,"is_award":true})"});
    Exec("INSERT INTO func (mch_id, tag, conf) VALUES (?,?,?)",
         {kMch, "grp", R"({"tag":"grp","allow_action_type":2,"platform":3})"});
    // The url is a template. The share tests look for "land.http.test" in the answered url, which
    // comes from the domain row below and not from this text.
    Exec("INSERT INTO share_content (mch_id, title, text, icon, pic, url, status, type) VALUES "
         "(?, '来玩', '一起来', '', 'https://cdn.test/grp.png', 'https://{domain}/p?u={user_id}', 1, 1)",
         {kMch});
    Exec("INSERT INTO share_relation (mch_id, tag, app_id, channel_id, region, rel_type, status) "
         "VALUES (?, 'grp', '', '', 0, 0, 1)",
         {kMch});
    // The ids are generated by the database, so the link is made by selecting them. The select
    // pairs every relation of the merchant with every content; with one of each that is one row,
    // but a second content seeded above would be linked to "grp" as well.
    Exec("INSERT INTO share_access (relation_id, content_id, weight) SELECT r.id, c.id, 1 FROM share_relation r, "
         "share_content c WHERE r.mch_id = ? AND c.mch_id = ?",
         {kMch, kMch});
    Exec("INSERT INTO domain (mch_id, url, region, app_id, channel_id, type, used, status) "
         "VALUES (?, 'land.http.test', 0, '', '', 0, 1, 1)",
         {kMch});
    Exec("INSERT INTO wechat_appid (mch_id, wechat_app_id, status) VALUES (?, 'wx-http-it', 1)", {kMch});
    Exec("INSERT INTO wechat_relation (app_id, channel_id, status) VALUES (?, ?, 1)", {kApp, kChannel});
    Exec("INSERT INTO wechat_access (relation_id, wechat_appid, status) SELECT id, 'wx-http-it', 1 FROM wechat_relation "
         "WHERE app_id = ? AND channel_id = ?",
         {kApp, kChannel});
  }

  // An id no earlier test of this process has used, so that its counters start at zero even though
  // Clean() leaves Redis alone. Process 12345 gives 790000000 + 345 * 1000 + n, that is
  // "h790345000", then "h790345001". Processes whose ids differ in the last three digits get
  // separate blocks of 1000.
  static std::string NewPlayer() {
    static std::atomic<int> n{0};
    return "h" + std::to_string(790000000 + (::getpid() % 1000) * 1000 + n++);
  }

  // A signed request as a client sends it.
  static Answer Do(const std::string& method, const std::string& target, const std::string& openid,
                   const std::string& body = "") {
    // Derived from the player, so repeated requests of one player carry the same request id and
    // the same signature.
    const std::string req_id = "rq-" + openid;
    // The signature is the lower-case MD5 of merchant, open id, request id and secret, joined in
    // this order with no separator; another order gives another digest and the request is not
    // accepted. Content-Length counts bytes, which is what HTTP asks for, also when the body holds
    // UTF-8 text.
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: t\r\nX-MCH-ID: " + kMch + "\r\nX-OPENID: " + openid +
                      "\r\nX-REQ-ID: " + req_id + "\r\nX-SIGN: " +
                      http::GetMD5ToLow(std::string(kMch) + openid + req_id + kSecret) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    // Each call has its own context and connection, so threads can call Do() at the same time. The
    // operations are blocking ones, so the context never has to be run. They throw on a transport
    // error instead of returning an Answer.
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(sock, asio::buffer(raw));
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(sock, buf, res);
    Answer a;
    a.http = static_cast<int>(res.result_int());
    a.raw = res.body();
    boost::system::error_code ec;
    // With an error code, parse() returns null for bad JSON instead of throwing, so the caller can
    // still report the raw text.
    a.body = json::parse(a.raw, ec);
    return a;
  }

  // Adds the fields common to the share and report bodies. emplace() leaves an existing key alone,
  // so a test that passes its own "platform" keeps it.
  static std::string Body(json::object o) {
    o.emplace("app_type", "app");
    o.emplace("app_id", kApp);
    o.emplace("channel_id", kChannel);
    o.emplace("platform", 1);
    return json::serialize(o);
  }

  // Static because the suite's set-up is static and because the lambdas given to the server use
  // these members without capturing them.
  static inline std::shared_ptr<db::Pool> pool_;
  static inline std::shared_ptr<redis::Client> cache_;
  static inline uint16_t nacosPort_ = 0, mchPort_ = 0, port_ = 0;
  static inline std::unique_ptr<Process> nacos_, mchsrv_;
  static inline std::unique_ptr<merchant::Directory> merchants_;
  static inline std::unique_ptr<share::testing::Units> units_;
  static inline std::unique_ptr<ops::Service> ops_;
  static inline shards::Runtime* rt_ = nullptr;
  static inline std::unique_ptr<http::Server> server_;
  static inline std::future<errs::Error> serve_;
};

TEST_F(FrontDoorTest, LimitRespellsTheCurrencyWordOnlyWhenAsked) {
  const std::string p = NewPlayer();
  Answer plain = Do("GET", "/share/v2/limit?app_type=app&platform=1", p);
  ASSERT_EQ(plain.http, 200) << plain.raw;
  EXPECT_EQ(plain.body.at("status").as_int64(), 0) << plain.raw;
  EXPECT_EQ(plain.body.at("msg").as_string(), "ok");
  const auto& data = plain.body.at("data").as_object();
  ASSERT_TRUE(data.contains("fs_limit")) << plain.raw;
  // A new player has used nothing yet, so the count is zero and the awards are null, not an empty
  // list.
  EXPECT_EQ(data.at("use_limit").as_int64(), 0);
  EXPECT_TRUE(data.at("awards").is_null());
  EXPECT_TRUE(data.at("fs_limit").as_object().contains("get-money")) << plain.raw;

  // The same player asks again, so the switch is the one thing that differs between the two
  // answers.
  Answer coin = Do("GET", "/share/v2/limit?app_type=app&platform=1&replace_coin=1", p);
  const auto& fs = coin.body.at("data").at("fs_limit").as_object();
  EXPECT_TRUE(fs.contains("get-coin")) << coin.raw;
  EXPECT_FALSE(fs.contains("get-money"));
  // The respelled entry still carries the seeded point's values: 5 is its daily_limit, where
  // daily_limit_vip would be 8.
  EXPECT_EQ(fs.at("get-coin").at("item").as_array().at(0).as_int64(), 5);
}

TEST_F(FrontDoorTest, ShareTakesTheHeadersAndRespellsTheTag) {
  const std::string p = NewPlayer();
  // The body's open id is not the player: the signed header is.
  Answer a = Do("POST", "/share/v2/share", p,
                Body({{"func", "get-coin"}, {"replace_coin", 1}, {"openid", "someone-else"}, {"req_id", "x"}}));
  ASSERT_EQ(a.http, 200);
  ASSERT_EQ(a.body.at("status").as_int64(), 0) << a.raw;
  // The seeded row is called "get-money". The request's "get-coin" has to be turned into that to
  // find the point, and turned back for the answer.
  EXPECT_EQ(a.body.at("data").at("func").as_string(), "get-coin") << a.raw;
  EXPECT_EQ(a.body.at("data").at("type").as_string(), "ad") << a.raw;

  Answer grp = Do("POST", "/share/v2/share", p, Body({{"func", "grp"}}));
  ASSERT_EQ(grp.body.at("status").as_int64(), 0) << grp.raw;
  // Shows that the {domain} placeholder was filled in from the domain row. The image below is the
  // content's "pic" column, passed on unchanged.
  EXPECT_NE(grp.body.at("data").at("url").as_string().find("land.http.test"), std::string::npos) << grp.raw;
  EXPECT_EQ(grp.body.at("data").at("image").as_string(), "https://cdn.test/grp.png");
}

TEST_F(FrontDoorTest, ErrorsInTheEnvelope) {
  const std::string p = NewPlayer();
  const std::string invalid = "invalid parameters, please refer to the document";
  struct Case {
    const char* name;
    std::string method, target, body;
    int http;
    int64_t status;
    std::string msg_has;
  };
  // The HTTP codes differ on purpose of the check: a bad body gives 200 on share and report but
  // 400 on fission, with the same status 100005 inside. A body that is valid JSON with a string
  // for "userid" counts as bad too.
  const Case cases[] = {
      {"share body not JSON", "POST", "/share/v2/share", "{not json", 200, 100005, invalid},
      {"report body not JSON", "POST", "/share/v2/report", "[1,2", 200, 100005, invalid},
      {"fission body not JSON", "POST", "/share/v2/fission", "nope", 400, 100005, invalid},
      {"fission body of the wrong types", "POST", "/share/v2/fission", R"({"userid":"abc"})", 400, 100005, invalid},
      {"unknown func tag", "POST", "/share/v2/share", Body({{"func", "no-such-tag"}}), 200,
       errs::ErrCode(errs::UnknownFuncTag), std::string(errs::UnknownFuncTag.Message())},
  };
  for (const auto& c : cases) {
    Answer a = Do(c.method, c.target, p, c.body);
    EXPECT_EQ(a.http, c.http) << c.name << ": " << a.raw;
    // Checked with ASSERT because at() below would throw on anything but an object.
    ASSERT_TRUE(a.body.is_object()) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body.at("status").as_int64(), c.status) << c.name << ": " << a.raw;
    EXPECT_NE(std::string(a.body.at("msg").as_string()).find(c.msg_has), std::string::npos) << c.name << ": " << a.raw;
    // An error answer leaves the key out altogether, instead of sending it as null.
    EXPECT_FALSE(a.body.as_object().contains("data")) << c.name;
  }
}

TEST_F(FrontDoorTest, ReportCountsAndAnswersWithTheCounters) {
  const std::string p = NewPlayer();
  Answer share = Do("POST", "/share/v2/share", p, Body({{"func", "get-money"}}));
  ASSERT_EQ(share.body.at("status").as_int64(), 0) << share.raw;
  // The report names the share it belongs to by this uuid, so the share request has to come first.
  const std::string uuid(share.body.at("data").at("uuid").as_string());
  Answer r = Do("POST", "/share/v2/report", p,
                Body({{"func", "get-money"}, {"type", "ad"}, {"result", 1}, {"method", 2}, {"uuid", uuid}}));
  ASSERT_EQ(r.http, 200);
  ASSERT_EQ(r.body.at("status").as_int64(), 0) << r.raw;
  const auto& d = r.body.at("data").as_object();
  // One report of an advert from a new player moves both counters from 0 to 1, while the two
  // "show_all" values below stay at 0.
  EXPECT_EQ(d.at("ad_limit").as_int64(), 1) << r.raw;
  EXPECT_EQ(d.at("use_limit").as_int64(), 1) << r.raw;
  EXPECT_EQ(d.at("ad_show_all").as_int64(), 0);
  EXPECT_EQ(d.at("share_show_all").as_int64(), 0);
}

// MariaDB frozen under a crowd of Reports: they wait for it, each on its own coroutine, and a
// share request that needs only Redis (a warm player at an advert point) is answered meanwhile.
TEST_F(FrontDoorTest, AFrozenDatabaseHoldsBackNoShareThatNeedsOnlyRedis) {
  const std::string reader = NewPlayer();
  Answer first = Do("POST", "/share/v2/share", reader, Body({{"func", "get-money"}}));
  ASSERT_EQ(first.body.at("status").as_int64(), 0) << first.raw;  // the day's first check saved: warm now
  // Reporters known to Redis and MariaDB: frozen, their Reports load from Redis and then wait on
  // the save (until the player's lease runs out), not on a load given up at its 500 ms bound.
  constexpr int kReports = 64;
  // The uuid is made up from the player instead of coming from a share request, which spares one
  // request per reporter.
  auto report = [](const std::string& p) {
    return Do("POST", "/share/v2/report", p,
              Body({{"func", "get-money"}, {"type", "ad"}, {"result", 1}, {"method", 2}, {"uuid", "u-" + p}}));
  };
  std::vector<std::string> reporters;
  for (int i = 0; i < kReports; ++i) {
    reporters.push_back(NewPlayer());
    Answer warm = report(reporters.back());
    ASSERT_EQ(warm.body.at("status").as_int64(), 0) << warm.raw;
  }
  std::atomic<int> reportsBack{0};
  std::vector<std::thread> reports;
  {
    share::testing::MysqlPause frozen;
    // Taken before the crowd starts, as other tasks may be alive already. With 3 of them, the wait
    // below is over at 3 + 64 = 67.
    const int64_t before = metrics::LiveTasks();
    for (const auto& p : reporters) {
      // p is captured by copy, so each thread owns its player's id; the counter and the lambda are
      // shared by reference and outlive the threads, which are joined at the end.
      reports.emplace_back([&reportsBack, &report, p] {
        (void)report(p);
        reportsBack++;
      });
    }
    // The share requests prove something only once the whole crowd is inside the server, so the
    // test waits for the task count instead of sleeping for a fixed time.
    const bool waiting = share::testing::Eventually([&] { return metrics::LiveTasks() >= before + kReports; }, 10s);
    EXPECT_TRUE(waiting) << "live tasks " << metrics::LiveTasks() << ", expected " << before + kReports;
    // Skipped when the crowd never formed. The checks here are EXPECT and not ASSERT, because
    // returning early would destroy threads that were not joined, and that ends the process.
    for (int i = 0; waiting && i < 8; ++i) {
      Answer a = Do("POST", "/share/v2/share", reader, Body({{"func", "get-money"}}));
      EXPECT_EQ(a.body.at("status").as_int64(), 0) << a.raw;
    }
    // Read while the database is still frozen: after this block the Reports can finish, and the
    // count would say nothing.
    EXPECT_EQ(reportsBack.load(), 0) << "the share requests waited behind the Reports";
  }
  // Joined outside the block, so that the database runs again while the threads are waited for.
  // Their answers are ignored, since they depend on how long the freeze lasted.
  for (auto& t : reports) t.join();
}

TEST_F(FrontDoorTest, FissionAnswersWithTheReplysStatus) {
  const std::string p = NewPlayer();
  // This route spells its fields "appid" and "channelid" and takes numeric user ids, so the body
  // is written out instead of coming from Body().
  Answer f = Do("POST", "/share/v2/fission", p,
                R"({"appid":"7901","channelid":"7902","userid":12,"fromuserid":0,"func":"get-coin","replace_coin":1})");
  ASSERT_EQ(f.http, 200) << f.raw;
  ASSERT_TRUE(f.body.is_object()) << f.raw;
  // The status stands at the top level of the reply, and its value is left open here; what is
  // checked is the shape, with no "data" beside it.
  EXPECT_TRUE(f.body.as_object().contains("status")) << f.raw;
  EXPECT_FALSE(f.body.as_object().contains("data"));
}

// A page from another origin calls the share route the way a web client does: fetch() with the
// signature headers and a JSON body, so the browser sends its CORS preflight first and reads the
// answer only if the preflight allowed it.
TEST_F(FrontDoorTest, ABrowserOnAnotherOriginCallsTheShareRoute) {
  const std::string p = NewPlayer();
  const std::string req_id = "rq-" + p;
  // Do() cannot be used here because the browser itself sends the request, so the signature is
  // computed the same way and written into the page.
  const std::string sign = http::GetMD5ToLow(std::string(kMch) + p + req_id + kSecret);
  const std::string page = R"(<!doctype html><html><body><pre id="out">pending</pre><script>
fetch("http://127.0.0.1:)" + std::to_string(port_) + R"(/share/v2/share", {
  method: "POST",
  headers: {"Content-Type": "application/json", "X-MCH-ID": ")" + kMch + R"(", "X-OPENID": ")" + p +
                           R"(", "X-REQ-ID": ")" + req_id + R"(", "X-SIGN": ")" + sign + R"("},
  body: JSON.stringify({func: "grp", app_type: "app", app_id: ")" + kApp + R"(", channel_id: ")" + kChannel +
                           R"(", platform: 1})
}).then(r => r.json()).then(j => { document.getElementById("out").textContent = "RESULT " + JSON.stringify(j); })
  .catch(e => { document.getElementById("out").textContent = "FAILED " + e; });
</script></body></html>)";

  // The page's own origin: another port of this host, served by a bare server.
  http::Server origin(*rt_);
  // The handler refers to the local page, so this server has to be stopped before the test
  // returns.
  origin.Routes().GET("/page.html", [&](http::Context& c) -> asio::awaitable<void> {
    c.Write(200, "text/html; charset=utf-8", page);
    co_return;
  });
  auto originPort = origin.Listen("127.0.0.1", 0);
  ASSERT_TRUE(originPort) << originPort.error().Text();
  auto serving = std::async(std::launch::async, [&] { return origin.Serve(); });

  // A profile directory per process keeps browsers of parallel runs from sharing one; it is
  // removed once the browser has exited.
  const std::string profile = ::testing::TempDir() + "chromium-http-it-" + std::to_string(::getpid());
  // "--dump-dom" prints the document after the scripts have run, and the virtual time budget gives
  // the fetch time to finish before that. timeout ends a browser that hangs, so the reading loop
  // below reaches the end of its input.
  const std::string cmd = "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                          "--no-first-run --user-data-dir=" + profile +
                          " --virtual-time-budget=15000 --dump-dom http://127.0.0.1:" +
                          std::to_string(*originPort) + "/page.html 2>/dev/null";
  std::string dom;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) dom.append(buf, n);
    ::pclose(f);
  }
  // Stopped before the checks that can leave the test early: the destructor of serving waits for
  // Serve() to return, which needs the shutdown first.
  origin.Shutdown(Deadline::After(5s));
  serving.get();
  std::filesystem::remove_all(profile);

  auto at = dom.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << "the page did not get the answer: " << dom;
  // 7 is the length of "RESULT ". With the marker at 100 and "</pre>" at 150, this takes 150 - 100
  // - 7 = 43 characters from 107 on.
  std::string text = dom.substr(at + 7, dom.find("</pre>", at) - at - 7);
  // The DOM dump escapes what the page wrote as text.
  for (auto [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}}) {
    // The search resumes behind the text just put in, so an "&" written for "&amp;" is not looked
    // at again in the same pass. For example, &quot;status&quot; becomes "status" in plain quotes,
    // which the parser below needs.
    for (size_t i = text.find(from); i != std::string::npos; i = text.find(from, i + to.size())) text.replace(i, from.size(), to);
  }
  json::value answer = json::parse(text);
  EXPECT_EQ(answer.at("status").as_int64(), 0) << text;
  EXPECT_EQ(answer.at("data").at("func").as_string(), "grp") << text;
  EXPECT_NE(std::string(answer.at("data").at("url").as_string()).find("land.http.test"), std::string::npos) << text;
}

}  // namespace
}  // namespace share
