// The load generator as a program, against peers that play the HTTP door: one that takes
// requests and never answers, one that answers every request as a success.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "test_env.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Accepts connections and reads whatever comes, answering nothing.
class SilentPeer {
 public:
  SilentPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SilentPeer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port = 0;

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      read(sock, std::make_shared<std::array<char, 4096>>());
      accept();
    });
  }
  void read(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::array<char, 4096>> buf) {
    s->async_read_some(asio::buffer(*buf), [this, s, buf](boost::system::error_code ec, size_t) {
      if (!ec) read(s, buf);
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Answers every request with a success envelope and keeps each request's head (request line
// and headers) for the test to look at.
class AnsweringPeer {
 public:
  AnsweringPeer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AnsweringPeer() {
    io_.stop();
    thread_.join();
  }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }
  uint16_t port = 0;

 private:
  struct Conn {
    explicit Conn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
    asio::ip::tcp::socket sock;
    std::string in;
  };
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      read(std::make_shared<Conn>(std::move(s)));
      accept();
    });
  }
  // The requests of this test have no body: a head is a whole request.
  void read(std::shared_ptr<Conn> c) {
    asio::async_read_until(c->sock, asio::dynamic_buffer(c->in), "\r\n\r\n",
                           [this, c](boost::system::error_code ec, size_t n) {
                             if (ec) return;
                             {
                               std::lock_guard lock(mu_);
                               heads_.push_back(c->in.substr(0, n));
                             }
                             c->in.erase(0, n);
                             asio::async_write(c->sock, asio::buffer(kAnswer),
                                               [this, c](boost::system::error_code ec, size_t) {
                                                 if (!ec) read(c);
                                               });
                           });
  }
  static inline const std::string kBody = R"({"status":0,"msg":"ok","data":{}})";
  static inline const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                            std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

std::string Md5Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", md[i]);
    out += hex;
  }
  return out;
}

// The value of a header in a request head ("" when absent).
std::string HeaderOf(const std::string& head, const std::string& name) {
  auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

std::string RunLoad(const std::string& args) {
  std::string cmd = share::testing::BinDir() + "/tools/shareload/shareload " + args + " --json 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  return status == 0 ? out : "exit status " + std::to_string(status) + ": " + out;
}

// GetLimit over HTTP is a signed GET of the limits route with its arguments in the query, and
// a mix of limit alone sends nothing else.
TEST(Shareload, GetLimitIsASignedGetOfTheLimitsRoute) {
  AnsweringPeer peer;
  std::string merchants = ::testing::TempDir() + "shareload_limit_merchants.yaml";
  std::ofstream(merchants) << "m1: {id: 1, name: m1, secret: s1, only_success: false}\n";
  std::string out = RunLoad("--doors http --http 127.0.0.1:" + std::to_string(peer.port) + " --merchants " +
                            merchants + " --mch m1 --players 3 --id-base 500 --callers 1 --requests 6 --rate 0" +
                            " --mix limit=1 --app-type 'mini game' --platform 2");
  boost::json::error_code jec;
  auto v = boost::json::parse(out, jec);
  ASSERT_FALSE(jec) << out;
  const auto& r = v.as_object();
  EXPECT_EQ(r.at("requests").to_number<int64_t>(), 6) << out;
  EXPECT_EQ(r.at("ok").to_number<int64_t>(), 6) << out;
  EXPECT_EQ(r.at("ops").at("GetLimit").at("ok").to_number<int64_t>(), 6) << out;

  auto heads = peer.Heads();
  ASSERT_EQ(heads.size(), 6u);
  for (const auto& head : heads) {
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /share/v2/limit?app_type=mini%20game&platform=2 HTTP/1.1");
    const std::string openid = HeaderOf(head, "X-OPENID"), req_id = HeaderOf(head, "X-REQ-ID");
    EXPECT_EQ(HeaderOf(head, "X-MCH-ID"), "m1");
    EXPECT_TRUE(openid == "500" || openid == "501" || openid == "502") << head;
    EXPECT_EQ(HeaderOf(head, "X-SIGN"), Md5Hex("m1" + openid + req_id + "s1")) << head;
  }
}

// A service that falls behind does not stretch the run past its duration: what is still due
// when the time is up is reported as not sent, and counted as failed.
TEST(Shareload, RunEndsWithItsDurationWhenTheServiceFallsBehind) {
  SilentPeer peer;
  std::string merchants = ::testing::TempDir() + "shareload_merchants.yaml";
  std::ofstream(merchants) << "m1: {id: 1, name: m1, secret: s1, only_success: false}\n";
  std::string cmd = share::testing::BinDir() + "/tools/shareload/shareload --doors http --http 127.0.0.1:" +
                    std::to_string(peer.port) + " --merchants " + merchants +
                    " --mch m1 --players 4 --callers 1 --rate 50 --duration 1 --timeout 300 --json 2>&1";
  auto t0 = std::chrono::steady_clock::now();
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ASSERT_EQ(::pclose(f), 0) << out;
  // One caller, 300 ms per unanswered request: the 50 due in the first second would keep it
  // busy for 15 s if the backlog were still sent.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << out;
  auto r = boost::json::parse(out).as_object();
  EXPECT_EQ(r.at("requests").to_number<int64_t>(), 50) << out;
  EXPECT_EQ(r.at("ok").to_number<int64_t>(), 0) << out;
  int64_t unsent = r.at("unsent").to_number<int64_t>();
  EXPECT_GE(unsent, 40) << out;
  EXPECT_EQ(r.at("error_classes").as_object().at("not sent: still due when the run ended").to_number<int64_t>(), unsent);
}

}  // namespace
