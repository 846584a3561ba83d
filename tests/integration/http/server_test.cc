// The HTTP server and its middleware over real sockets: limits a public server needs, the
// middleware's answers, graceful stop, and failures escaping a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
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

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using share::http::GetMD5ToLow;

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

  void Start(std::string mode, share::http::ServerOptions opt = {}) {
    share::http::Deps deps;
    deps.secrets = [](const std::string& mch) -> share::errs::Result<std::string> {
      if (mch == "m1") return kSecret;
      return share::errs::Unexpected(share::errs::MerchantNotFound);
    };
    auto srv = share::http::New(io_, workers_, mode, std::move(deps), opt);
    ASSERT_TRUE(srv) << srv.error().Text();
    srv_ = std::move(*srv);
    auto& r = srv_->Routes();
    r.GET("/share/v2/echo", [](share::http::Context& c) { c.JSON(200, "{\"ok\":true}"); });
    r.GET("/share/v2/sleep", [](share::http::Context& c) {
      ++sleeping_;
      std::this_thread::sleep_for(std::chrono::milliseconds(share::utils::Atoi(c.Query("ms"), 0)));
      c.JSON(200, "{}");
      --sleeping_;
    });
    r.GET("/share/v2/panic", [](share::http::Context&) { throw std::runtime_error("handler exploded"); });
    r.POST("/share/v2/body", [](share::http::Context& c) { c.JSON(200, std::to_string(c.GetRequestBody().size())); });
    r.GET("/share/v2/big", [](share::http::Context& c) { c.JSON(200, std::string(32 << 20, 'x')); });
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

  void TearDown() override {
    StopServer();
    guard_.reset();
    io_.stop();
    for (auto& t : io_threads_) t.join();
  }

  HttpServerTest() {
    for (int i = 0; i < 2; ++i) io_threads_.emplace_back([this] { io_.run(); });
  }

  // Waits until a request is inside the sleeping handler.
  static void WaitSleeping() { ASSERT_TRUE(share::testing::Eventually([] { return sleeping_ > 0; })); }

  static inline std::atomic<int> sleeping_{0};
  static inline std::filesystem::path log_path_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> io_threads_;
  asio::thread_pool workers_{8};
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

TEST_F(HttpServerTest, APanicInAHandlerIsLoggedAndTheServerGoesOn) {
  Start("test");
  Conn conn(port_);
  Reply r = conn.Do(Signed("GET", "/share/v2/panic", GoodSign()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  std::string log = ReadLog(log_path_);
  EXPECT_NE(log.find("\"msg\":\"panic \""), std::string::npos);
  EXPECT_NE(log.find("\"mch_id\":\"m1\""), std::string::npos);
  EXPECT_NE(log.find("\"stack\":"), std::string::npos);
  Conn again(port_);
  EXPECT_EQ(again.Do(Signed("GET", "/share/v2/echo", GoodSign())).status, 200);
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

// An owner may stop its I/O threads as soon as Shutdown has returned and destroy the server
// after: nothing of the server may still wait for them (the destructor used to wait for the
// last step of the connections' sweep, left queued on the stopped threads: a hang now and then).
TEST(HttpServerStop, TheServerOutlivesItsIOThreadsOnceShutDown) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread io_thread([&] { io.run(); });
    asio::thread_pool workers(2);
    auto srv = share::http::New(io, workers, "test", {});
    ASSERT_TRUE(srv) << srv.error().Text();
    auto port = (*srv)->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();
    auto serve = std::async(std::launch::async, [s = srv->get()] { return s->Serve(); });
    {
      Conn c(*port);
      EXPECT_EQ(c.Do(Get("/metric")).status, 200);
    }
    EXPECT_FALSE((*srv)->Shutdown(share::Deadline::After(5s)));
    io.stop();
    io_thread.join();
    ASSERT_EQ(serve.wait_for(5s), std::future_status::ready) << "Serve still waits for the stopped I/O thread";
    EXPECT_EQ(serve.get(), share::http::ErrServerClosed);
    auto destroyed = std::async(std::launch::async, [s = std::move(*srv)]() mutable { s.reset(); });
    if (destroyed.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the server's destructor waits for the stopped I/O thread";
      std::_Exit(1);  // the destructor never returns; end here rather than at the test's time-out
    }
    workers.join();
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

TEST(HttpSignature, MD5IsLowerCaseHex) {
  EXPECT_EQ(GetMD5ToLow(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetMD5ToLow("m001openid1req1s3cret").size(), 32u);
}

}  // namespace
