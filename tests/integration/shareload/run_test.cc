// The load generator as a program, against a peer that takes requests and never answers.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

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
