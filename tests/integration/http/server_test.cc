// The HTTP server and its middleware over real sockets: limits a public server needs, the
// middleware's answers, graceful stop, failures escaping a handler, and how requests run on the
// shards (one shard per connection, none of them held while a request waits).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/log.h"
#include "base/utils.h"
#include "eventually.h"
#include "http/http.h"
#include "http/middleware.h"
#include "metrics/metrics.h"
#include "shards/runtime.h"
#include "eventually.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using share::http::GetMD5ToLow;
using share::http::Context;
using Awaitable = asio::awaitable<void>;

// Waits `d` on the calling coroutine's shard, as a handler waiting for a store would.
Awaitable Pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The index of the shard the caller runs on, -1 off the shards.
int ShardHere() { return shards::Current() ? static_cast<int>(shards::Current()->Index()) : -1; }

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  bool closed = false;  // the server closed the connection instead of answering
};

// A blocking client on one connection; raw text in, parsed response out.
class Conn {
 public:
  explicit Conn(uint16_t port) : sock_(io_) { sock_.connect({asio::ip::make_address("127.0.0.1"), port}); }
  void Send(const std::string& raw) { asio::write(sock_, asio::buffer(raw)); }
  Reply Read() {
    Reply r;
    bhttp::response<bhttp::string_body> res;
    boost::system::error_code ec;
    bhttp::read(sock_, buf_, res, ec);
    if (ec) {
      r.closed = true;
      return r;
    }
    r.status = static_cast<int>(res.result_int());
    for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
    r.body = res.body();
    return r;
  }
  Reply Do(const std::string& raw) {
    Send(raw);
    return Read();
  }
  // Bytes of an answer already waiting to be read.
  size_t Pending() { return sock_.available() + buf_.size(); }
  // True when the server closed the connection (EOF or reset).
  bool ClosedByPeer() {
    char c;
    boost::system::error_code ec;
    sock_.read_some(asio::buffer(&c, 1), ec);
    return static_cast<bool>(ec);
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

std::string Get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
  std::string r = "GET " + target + " HTTP/1.1\r\nHost: t\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  return r + "\r\n";
}

std::string Signed(const std::string& method, const std::string& target, const std::string& sign,
                   const std::string& extra = "", const std::string& mch = "m1") {
  return method + " " + target + " HTTP/1.1\r\nHost: t\r\nX-MCH-ID: " + mch +
         "\r\nX-OPENID: o1\r\nX-REQ-ID: r1\r\nX-SIGN: " + sign + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

const std::string kSecret = "s3cret";
std::string GoodSign() { return GetMD5ToLow("m1o1r1" + kSecret); }

std::string ReadLog(const std::filesystem::path& p) {
  share::log::Flush();
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_path_ = std::filesystem::temp_directory_path() / ("http_server_test_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(log_path_);  // left by an earlier process of the same id: the log appends
    ASSERT_FALSE(share::log::InitFile(log_path_.string(), "info", {}));
    share::metrics::Init("norvane", "share-test", "test", "127.0.0.1");
  }

  // `more` adds middleware or routes of a test's own before the server serves.
  void Start(std::string mode, share::http::ServerOptions opt = {},
             std::function<void(share::http::Server&)> more = {}) {
    share::http::Deps deps;
    deps.merchants = [](share::Deadline, std::string mch) -> boost::asio::awaitable<share::errs::Result<pb::MchInfo>> {
      if (mch == "boom") throw std::runtime_error("merchant lookup exploded");
      if (mch != "m1") co_return share::errs::Unexpected(share::errs::MerchantNotFound);
      pb::MchInfo info;
      info.set_name("merchant one");
      info.set_secret(kSecret);
      co_return info;
    };
    auto srv = share::http::New(rt_, mode, std::move(deps), opt);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
    auto& r = srv_->Routes();
    r.GET("/share/v2/echo", [](Context& c) -> Awaitable {
      c.JSON(200, "{\"ok\":true}");
      co_return;
    });
    r.GET("/share/v2/sleep", [](Context& c) -> Awaitable {
      ++sleeping_;
      co_await Pause(std::chrono::milliseconds(share::utils::Atoi(c.Query("ms"), 0)));
      c.JSON(200, "{}");
      --sleeping_;
    });
    r.POST("/share/v2/body", [](Context& c) -> Awaitable {
      c.JSON(200, std::to_string(c.GetRequestBody().size()));
      co_return;
    });
    r.GET("/share/v2/big", [](Context& c) -> Awaitable {
      c.JSON(200, std::string(32 << 20, 'x'));
      co_return;
    });
    if (more) more(*srv_);
    auto port = srv_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
    serve_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }

  void StopServer() {
    if (srv_) {
      srv_->Shutdown(share::Deadline::After(5s));
      EXPECT_EQ(serve_.get(), share::http::ErrServerClosed);
      srv_.reset();
    }
  }

  void TearDown() override { StopServer(); }

  // Waits until a request is inside the sleeping handler.
  static void WaitSleeping() { ASSERT_TRUE(share::testing::Eventually([] { return sleeping_ > 0; })); }

  static inline std::atomic<int> sleeping_{0};
  static inline std::filesystem::path log_path_;
  // Two shards, so that connections are spread over more than one; declared before the server,
  // which must not outlive them.
  shards::Runtime rt_{2, 2};
  std::unique_ptr<share::http::Server> srv_;
  std::future<share::errs::Error> serve_;
  uint16_t port_ = 0;
};

TEST_F(HttpServerTest, MiddlewareAnswersEachCase) {
  Start("release");
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body_has;
  };
  const std::string up = GoodSign();
  std::string upper = up;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Case cases[] = {
      {"no signature", Get("/share/v2/echo", {{"X-MCH-ID", "m1"}}), 401, "未签名"},
      {"unknown merchant", Signed("GET", "/share/v2/echo", up, "", "zz"), 401,
       "\"status\":100001,\"msg\":\"the merchant not found\""},
      {"wrong signature", Signed("GET", "/share/v2/echo", "00" + up.substr(2)), 401, "签名错误"},
      {"upper-case hex is wrong", Signed("GET", "/share/v2/echo", upper), 401, "签名错误"},
      {"good signature", Signed("GET", "/share/v2/echo", up), 200, "{\"ok\":true}"},
      {"a path that begins with /metric is signed", Get("/metricx"), 401, "未签名"},
      {"/metric from outside 10/8 in release mode", Get("/metric"), 404, ""},
      {"OPTIONS preflight", "OPTIONS /share/v2/share HTTP/1.1\r\nHost: t\r\n\r\n", 204, ""},
      {"OPTIONS behind a CORS proxy goes on to the signature",
       "OPTIONS /share/v2/share HTTP/1.1\r\nHost: t\r\nX-CORS: 1\r\n\r\n", 401, "未签名"},
      {"no route", Signed("GET", "/share/v2/nothing", up), 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    Reply r = conn.Do(c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.name << ": " << r.body;
  }
}

TEST_F(HttpServerTest, CorsHeadersUnlessAProxyHandlesThem) {
  Start("test");
  Conn conn(port_);
  Reply pre = conn.Do("OPTIONS /share/v2/share HTTP/1.1\r\nHost: t\r\nOrigin: http://other\r\n\r\n");
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(pre.headers["Access-Control-Allow-Headers"], "Origin,Content-Length,Content-Type,X-SIGN,X-MCH-ID,X-OPENID,X-REQ-ID");
  EXPECT_EQ(pre.headers["Access-Control-Allow-Methods"], "GET,POST,OPTIONS");
  EXPECT_EQ(pre.headers.count("Content-Length"), 0u);  // a 204 has no length
  Reply proxied = conn.Do(Signed("GET", "/share/v2/echo", GoodSign(), "X-Cros: yes\r\n"));
  EXPECT_EQ(proxied.status, 200);
  EXPECT_EQ(proxied.headers.count("Access-Control-Allow-Origin"), 0u);
}

TEST_F(HttpServerTest, ModesDecideTheDevelopmentRoutesAndTheAddressFilter) {
  EXPECT_TRUE(share::http::ValidMode("fast").Text().find("fast") != std::string::npos);
  for (std::string mode : {"debug", "release", "test"}) {
    Start(mode);
    Conn conn(port_);
    const bool debug = mode == "debug";
    EXPECT_EQ(conn.Do(Get("/metric")).status, mode == "release" ? 404 : 200) << mode;
    // The development routes still pass the signature check, as every path but /metric does.
    EXPECT_EQ(conn.Do(Signed("GET", "/debug/pprof/cmdline", GoodSign())).status, debug ? 200 : 404) << mode;
    Reply doc = conn.Do(Signed("GET", "/swagger/doc.json", GoodSign()));
    EXPECT_EQ(doc.status, debug ? 200 : 404) << mode;
    if (debug) {
      EXPECT_NE(doc.body.find("\"openapi\": \"3.0.3\""), std::string::npos);
    }
    StopServer();
  }
}

TEST_F(HttpServerTest, LimitsOfAPublicServer) {
  share::http::ServerOptions opt;
  // Room for the 1 MiB request below to arrive whole on a loaded machine (at 400 ms it was cut
  // with 408 now and then); the client that stops half-way is still cut well within its bound.
  opt.read_timeout = 3s;
  opt.idle_timeout = 400ms;
  opt.write_timeout = 400ms;
  Start("test", opt);
  const std::string sign = GoodSign();
  {  // a body over 1 MiB is refused before it is read
    Conn conn(port_);
    std::string req = "POST /share/v2/body HTTP/1.1\r\nHost: t\r\nX-MCH-ID: m1\r\nX-OPENID: o1\r\nX-REQ-ID: r1\r\nX-SIGN: " +
                      sign + "\r\nContent-Length: " + std::to_string((1 << 20) + 1) + "\r\n\r\n";
    EXPECT_EQ(conn.Do(req).status, 413);
  }
  {  // exactly 1 MiB is fine
    Conn conn(port_);
    std::string body(1 << 20, 'x');
    std::string req = "POST /share/v2/body HTTP/1.1\r\nHost: t\r\nX-MCH-ID: m1\r\nX-OPENID: o1\r\nX-REQ-ID: r1\r\nX-SIGN: " +
                      sign + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Reply r = conn.Do(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(1 << 20));
  }
  {  // headers too large
    Conn conn(port_);
    EXPECT_EQ(conn.Do(Get("/share/v2/echo", {{"X-Big", std::string(40 << 10, 'a')}})).status, 431);
  }
  // A client that stops half-way through its request is told so and cut off, and meanwhile
  // others are served at once.
  Conn slow(port_);
  slow.Send("GET /share/v2/echo HTTP/1.1\r\nHost: t\r\n");
  Conn idle(port_);
  {
    Conn other(port_);
    EXPECT_EQ(other.Do(Signed("GET", "/share/v2/echo", sign)).status, 200);
  }
  const auto t0 = std::chrono::steady_clock::now();
  Reply cut = slow.Read();
  EXPECT_EQ(cut.status, 408);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  // An idle keep-alive connection is closed after the idle limit.
  EXPECT_TRUE(idle.ClosedByPeer());
  // A client that does not take its answer is cut off after the write limit; the answer is
  // far larger than what the sockets' buffers hold.
  {
    // The connections cut above may still be on their way out; counting starts once they are gone.
    ASSERT_TRUE(share::testing::Eventually([&] { return srv_->ActiveConnections() == 0; }));
    Conn deaf(port_);
    deaf.Send(Signed("GET", "/share/v2/big", sign));
    ASSERT_TRUE(share::testing::Eventually([&] { return srv_->ActiveConnections() > 0; }));
    ASSERT_EQ(srv_->ActiveConnections(), 1);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(share::testing::Eventually([&] { return srv_->ActiveConnections() == 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - t1, 300ms);
  }
}

TEST_F(HttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Start("test");
  Conn conn(port_);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(conn.Do(Signed("GET", "/share/v2/echo", GoodSign())).status, 200) << i;
}

// Every request gets one answer it can tell from a success: a handler that throws (before or
// after it waited for something), one that ends without writing, and a failure in the
// middleware (the merchant lookup) are answered 500 with the system error's envelope, the
// handler's failure is logged as "panic ", and the connection serves on. (The routes of the
// tests below stay out of "/share/v2", whose metric labels another test counts.)
TEST_F(HttpServerTest, AFailedOrSilentHandlerIsAnsweredWithTheSystemError) {
  Start("test", {}, [](share::http::Server& s) {
    auto& r = s.Routes();
    r.GET("/t/panic", [](Context&) -> Awaitable {
      throw std::runtime_error("handler exploded");
      co_return;
    });
    r.GET("/t/panic-after-wait", [](Context&) -> Awaitable {
      co_await Pause(5ms);
      throw std::runtime_error("handler exploded after a wait");
    });
    r.GET("/t/silent", [](Context&) -> Awaitable { co_return; });
    r.GET("/t/silent-after-wait", [](Context&) -> Awaitable { co_await Pause(5ms); });
  });
  struct Case {
    const char* name;
    std::string request;
    const char* logged;  // the panic line's error text, when the handler threw
  };
  const Case cases[] = {
      {"throws", Signed("GET", "/t/panic", GoodSign()), "handler exploded"},
      {"throws after a wait", Signed("GET", "/t/panic-after-wait", GoodSign()), "handler exploded after a wait"},
      {"writes nothing", Signed("GET", "/t/silent", GoodSign()), nullptr},
      {"writes nothing after a wait", Signed("GET", "/t/silent-after-wait", GoodSign()), nullptr},
      {"the merchant lookup throws", Signed("GET", "/share/v2/echo", GetMD5ToLow("bo1r1s"), "", "boom"), nullptr},
  };
  Conn conn(port_);
  for (const auto& c : cases) {
    Reply r = conn.Do(c.request);
    ASSERT_FALSE(r.closed) << c.name;
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, R"({"status":100001,"msg":"system errs"})") << c.name;
    EXPECT_EQ(r.headers["Content-Type"], "application/json; charset=utf-8") << c.name;
    if (c.logged) {
      std::string log = ReadLog(log_path_);
      auto at = log.find(std::string("\"error\":\"") + c.logged + "\"");
      ASSERT_NE(at, std::string::npos) << c.name;
      std::string line = log.substr(log.rfind('\n', at) + 1);
      line = line.substr(0, line.find('\n'));
      EXPECT_NE(line.find("\"msg\":\"panic \""), std::string::npos) << line;
      EXPECT_NE(line.find("\"mch_id\":\"m1\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"stack\":"), std::string::npos) << line;
    }
    // The same connection goes on.
    EXPECT_EQ(conn.Do(Signed("GET", "/share/v2/echo", GoodSign())).status, 200) << c.name;
  }
}

// A request's coroutine stays on the shard its connection was given, from the first middleware
// to the answer, across a wait on the blocking pool and a timer; connections are spread over the
// shards.
TEST_F(HttpServerTest, ARequestRunsOnItsConnectionsShard) {
  Start("test", {}, [this](share::http::Server& s) {
    s.Use([](Context& c, const share::http::Handler& next) -> Awaitable {
      c.Res().set("X-Shard-In", std::to_string(ShardHere()));
      co_await next(c);
      c.Res().set("X-Shard-Out", std::to_string(ShardHere()));
    });
    s.Routes().GET("/t/where", [this](Context& c) -> Awaitable {
      std::string seen = std::to_string(ShardHere());
      seen += "," + std::to_string(co_await shards::Offload(rt_.Blocking(), [] { return ShardHere(); }));
      seen += "," + std::to_string(ShardHere());
      co_await Pause(1ms);
      seen += "," + std::to_string(ShardHere());
      c.JSON(200, seen);
    });
  });
  std::set<std::string> shardsSeen;
  for (int i = 0; i < 4; ++i) {
    Conn conn(port_);
    std::string shard;
    for (int n = 0; n < 3; ++n) {
      Reply r = conn.Do(Signed("GET", "/t/where", GoodSign()));
      ASSERT_EQ(r.status, 200) << r.body;
      if (shard.empty()) shard = r.headers["X-Shard-In"];
      ASSERT_TRUE(shard == "0" || shard == "1") << shard;
      // In the middleware, in the handler, off the shard on the blocking pool, back, after a
      // timer, and in the middleware again: one shard throughout, the connection's.
      EXPECT_EQ(r.body, shard + ",-1," + shard + "," + shard) << "connection " << i << " request " << n;
      EXPECT_EQ(r.headers["X-Shard-In"], shard);
      EXPECT_EQ(r.headers["X-Shard-Out"], shard);
    }
    shardsSeen.insert(shard);
  }
  EXPECT_EQ(shardsSeen.size(), 2u);
}

// What the request carries to the operations: its deadline (the server's budget from when it
// was read), its request id, and the merchant record the signature check fetched.
TEST_F(HttpServerTest, TheContextCarriesTheDeadlineRequestIdAndMerchant) {
  share::http::ServerOptions opt;
  opt.request_budget = 1500ms;
  Start("test", opt, [](share::http::Server& s) {
    s.Routes().GET("/t/context", [](Context& c) -> Awaitable {
      const auto& m = c.Merchant();
      c.JSON(200, std::string(c.ReqID()) + "|" + (m ? m->name() : "none") + "|" +
                      std::to_string(c.Deadline().IsSet() ? c.Deadline().RemainingMillis() : -1));
      co_return;
    });
  });
  Conn conn(port_);
  Reply r = conn.Do(Signed("GET", "/t/context", GoodSign()));
  ASSERT_EQ(r.status, 200) << r.body;
  auto bar = r.body.rfind('|');
  EXPECT_EQ(r.body.substr(0, bar), "r1|merchant one");
  const int left = std::stoi(r.body.substr(bar + 1));
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 1500);
}

// While one request waits (for a timer, or for a blocking call on the pool), its shard answers
// the other connections: with a single shard, a waiting request must not stop the others.
TEST(HttpShards, AWaitingRequestDoesNotHoldItsShard) {
  shards::Runtime rt(1, 1);
  share::http::Server srv(rt);
  std::atomic<int> waiting{0};
  std::atomic<bool> done{false};
  srv.Routes().GET("/timer", [&](Context& c) -> Awaitable {
    ++waiting;
    co_await Pause(2s);
    done = true;
    c.JSON(200, "{}");
  });
  srv.Routes().GET("/blocking", [&](Context& c) -> Awaitable {
    ++waiting;
    co_await shards::Offload(rt.Blocking(), [] { std::this_thread::sleep_for(2s); });
    done = true;
    c.JSON(200, "{}");
  });
  srv.Routes().GET("/echo", [](Context& c) -> Awaitable {
    c.JSON(200, "{}");
    co_return;
  });
  auto port = srv.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();
  auto serve = std::async(std::launch::async, [&] { return srv.Serve(); });
  for (const char* path : {"/timer", "/blocking"}) {
    SCOPED_TRACE(path);
    waiting = 0;
    done = false;
    Conn slow(*port);
    slow.Send(Get(path));
    ASSERT_TRUE(share::testing::Eventually([&] { return waiting == 1; }));
    for (int i = 0; i < 10; ++i) {
      Conn other(*port);
      ASSERT_EQ(other.Do(Get("/echo")).status, 200) << i;
    }
    EXPECT_FALSE(done) << "the other connections were answered only once the waiting request was";
    EXPECT_EQ(slow.Read().status, 200);
  }
  EXPECT_FALSE(srv.Shutdown(share::Deadline::After(5s)));
  EXPECT_EQ(serve.get(), share::http::ErrServerClosed);
}

TEST_F(HttpServerTest, ASlowRequestIsLoggedWithItsSpan) {
  Start("test");
  // The suite's cases share one log file, and another case's request may have been slow too (the
  // 32 MiB answer of the write-limit case, under a sanitizer): this case reads its own lines.
  const size_t before = ReadLog(log_path_).size();
  Conn conn(port_);
  Reply r = conn.Do(Signed("GET", "/share/v2/sleep?ms=3200", GoodSign()));
  EXPECT_EQ(r.status, 200) << r.body;
  std::string log = ReadLog(log_path_);
  auto at = log.find("\"msg\":\"request slow\"", before);
  ASSERT_NE(at, std::string::npos) << log.substr(before);
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("\"url\":\"/share/v2/sleep\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"req_id\":\"r1\""), std::string::npos) << line;
  auto span = line.find("\"span(ms) \":");
  ASSERT_NE(span, std::string::npos) << line;
  EXPECT_GE(std::stoi(line.substr(span + 12)), 3200);
}

TEST_F(HttpServerTest, ShutdownLetsRunningRequestsFinish) {
  Start("test");
  Conn busy(port_);
  busy.Send(Signed("GET", "/share/v2/sleep?ms=600", GoodSign()));
  Conn idle(port_);
  EXPECT_EQ(idle.Do(Signed("GET", "/share/v2/echo", GoodSign())).status, 200);
  WaitSleeping();
  EXPECT_FALSE(srv_->Shutdown(share::Deadline::After(10s)));
  EXPECT_EQ(busy.Read().status, 200);
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_EQ(serve_.get(), share::http::ErrServerClosed);
  srv_.reset();
}

TEST_F(HttpServerTest, ShutdownPastItsDeadlineSaysSo) {
  Start("test");
  Conn busy(port_);
  busy.Send(Signed("GET", "/share/v2/sleep?ms=3000", GoodSign()));
  WaitSleeping();
  EXPECT_TRUE(srv_->Shutdown(share::Deadline::After(100ms)));
  EXPECT_EQ(serve_.get(), share::http::ErrServerClosed);
  srv_.reset();
}

// The debug trace samples for its seconds on the blocking pool and waits between samples on
// the shard's timer: meanwhile its only shard answers others.
TEST(HttpShards, ADebugTraceDoesNotHoldItsShard) {
  shards::Runtime rt(1, 1);
  share::http::Deps deps;
  deps.merchants = [](share::Deadline, std::string) -> boost::asio::awaitable<share::errs::Result<pb::MchInfo>> {
    pb::MchInfo info;
    info.set_secret(kSecret);
    co_return info;
  };
  auto srv = share::http::New(rt, "debug", std::move(deps));
  ASSERT_TRUE(srv) << srv.error().Text();
  auto port = (*srv)->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();
  auto serve = std::async(std::launch::async, [s = srv->get()] { return s->Serve(); });
  Conn tracing(*port);
  tracing.Send(Signed("GET", "/debug/pprof/trace?seconds=2", GoodSign()));
  Conn other(*port);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(other.Do(Get("/metric")).status, 200) << i;
  EXPECT_EQ(tracing.Pending(), 0u) << "the others were answered only once the trace was";
  Reply trace = tracing.Read();
  EXPECT_EQ(trace.status, 200);
  size_t samples = 0;
  for (size_t at = trace.body.find("\n@"); at != std::string::npos; at = trace.body.find("\n@", at + 1)) ++samples;
  EXPECT_EQ(samples, 20u) << trace.body;
  EXPECT_FALSE((*srv)->Shutdown(share::Deadline::After(5s)));
  EXPECT_EQ(serve.get(), share::http::ErrServerClosed);
}

// An owner may stop its shards as soon as Shutdown has returned and destroy the server after:
// nothing of the server may still wait for them (the destructor used to wait for the last step
// of the connections' sweep, left queued on the stopped threads: a hang now and then). The
// shards are held here by a task that blocks them, as stopped threads would be.
TEST(HttpServerStop, TheServerOutlivesItsIOThreadsOnceShutDown) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    shards::Runtime rt(2, 1);
    auto srv = share::http::New(rt, "test", {});
    ASSERT_TRUE(srv) << srv.error().Text();
    auto port = (*srv)->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    auto serve = std::async(std::launch::async, [s = srv->get()] { return s->Serve(); });
    {
      Conn c(*port);
      EXPECT_EQ(c.Do(Get("/metric")).status, 200);
    }
    EXPECT_FALSE((*srv)->Shutdown(share::Deadline::After(5s)));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<unsigned> held{0};
    for (unsigned i = 0; i < rt.Size(); ++i) {
      asio::post(rt.At(i).Io(), [released, &held] {
        ++held;
        released.wait();
      });
    }
    ASSERT_TRUE(share::testing::Eventually([&] { return held == rt.Size(); }));
    ASSERT_EQ(serve.wait_for(5s), std::future_status::ready) << "Serve still waits for the held shards";
    EXPECT_EQ(serve.get(), share::http::ErrServerClosed);
    auto destroyed = std::async(std::launch::async, [s = std::move(*srv)]() mutable { s.reset(); });
    if (destroyed.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the server's destructor waits for the held shards";
      std::_Exit(1);  // the destructor never returns; end here rather than at the test's time-out
    }
    release.set_value();
  }
}

TEST_F(HttpServerTest, MetricRouteServesTheRegistryAndItsScrapes) {
  Start("test");
  Conn conn(port_);
  EXPECT_EQ(conn.Do(Signed("GET", "/share/v2/echo", GoodSign())).status, 200);
  Reply r = conn.Do(Get("/metric"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("norvane_sharetest_http_total{"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("handler=\"/share/v2/echo\""), std::string::npos);
  EXPECT_NE(r.body.find("promhttp_metric_handler_requests_total{code=\"200\"}"), std::string::npos);
  EXPECT_NE(r.body.find("promhttp_metric_handler_requests_in_flight 1"), std::string::npos);

  // What a Prometheus server scrapes must pass its own checker.
  const std::string file = ::testing::TempDir() + "http_metric_" + std::to_string(::getpid()) + ".txt";
  std::ofstream(file) << r.body;
  const int status = std::system(("promtool check metrics < " + file + " > " + file + ".out 2>&1").c_str());
  std::ifstream out(file + ".out");
  std::stringstream said;
  said << out.rdbuf();
  EXPECT_EQ(status, 0) << said.str() << r.body;
  std::filesystem::remove(file);
  std::filesystem::remove(file + ".out");
}

// The per-value sums of a counter family's lines in an exposition, by the value of `label`.
std::map<std::string, double> TotalsBy(const std::string& exposition, const std::string& family,
                                       const std::string& label) {
  std::map<std::string, double> out;
  std::istringstream in(exposition);
  std::string line;
  const std::string key = label + "=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(family + "{")) continue;
    auto at = line.find(key);
    if (at == std::string::npos) continue;
    at += key.size();
    std::string value = line.substr(at, line.find('"', at) - at);
    out[value] += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return out;
}

// Paths and methods are the client's choice (a merchant's signature is all it takes, and every
// game client holds one): only the routes the router has get a series, and a ring on the status
// page, of their own. Other paths, and methods that are not HTTP's, are still counted, under
// "unknown", so that random ones cannot grow the process's memory without bound.
TEST_F(HttpServerTest, UnknownPathsAndMethodsAreCountedUnderOneLabel) {
  Start("test");
  const std::string family = "norvane_sharetest_http_total";
  auto handlers0 = TotalsBy(share::metrics::Exposition(), family, "handler");
  auto methods0 = TotalsBy(share::metrics::Exposition(), family, "method");
  const std::string up = GoodSign();
  constexpr int kPaths = 200, kMethods = 50;
  Conn conn(port_);
  for (int i = 0; i < kPaths; ++i) {
    ASSERT_EQ(conn.Do(Signed("GET", "/share/v2/random-" + std::to_string(i), up)).status, 404) << i;
  }
  for (int i = 0; i < kMethods; ++i) {
    ASSERT_EQ(conn.Do(Signed("BREW" + std::to_string(i), "/share/v2/echo", up)).status, 404) << i;
  }
  ASSERT_EQ(conn.Do(Signed("GET", "/share/v2/echo", up)).status, 200);
  ASSERT_EQ(conn.Do(Signed("POST", "/share/v2/echo", up)).status, 404);  // a route's path, another method

  const std::string text = share::metrics::Exposition();
  auto handlers = TotalsBy(text, family, "handler");
  auto methods = TotalsBy(text, family, "method");
  const std::set<std::string> routes = {"/share/v2/echo", "/share/v2/sleep", "/share/v2/panic", "/share/v2/body",
                                        "/share/v2/big", "unknown"};
  for (const auto& [h, n] : handlers) EXPECT_TRUE(routes.contains(h)) << "handler label " << h;
  for (const auto& [m, n] : methods) EXPECT_TRUE(m == "unknown" || !m.starts_with("BREW")) << "method label " << m;
  EXPECT_EQ(handlers["unknown"] - handlers0["unknown"], kPaths);
  EXPECT_EQ(methods["unknown"] - methods0["unknown"], kMethods);
  EXPECT_EQ(handlers["/share/v2/echo"] - handlers0["/share/v2/echo"], kMethods + 2);

  // The status page's rings: one per method and route, whatever was asked for.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  std::map<std::string, uint64_t> rings;
  for (const auto& series : share::metrics::Default().RecentTraffic().Snapshot(now, 600)) {
    if (series.door == "http") rings[series.method] = series.calls;
  }
  EXPECT_LE(rings.size(), 10u);
  EXPECT_GE(rings["GET unknown"], static_cast<uint64_t>(kPaths));
  EXPECT_GE(rings["unknown /share/v2/echo"], static_cast<uint64_t>(kMethods));
  for (const auto& [m, calls] : rings) EXPECT_EQ(m.find("random-"), std::string::npos) << m;
}

TEST(HttpSignature, MD5IsLowerCaseHex) {
  EXPECT_EQ(GetMD5ToLow(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetMD5ToLow("m001openid1req1s3cret").size(), 32u);
}

}  // namespace
