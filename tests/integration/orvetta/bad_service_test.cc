// A config service that answers with broken bodies: the client reports errors, never aborts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "orvetta/client.h"
#include "test_env.h"

namespace orvetta {
namespace {

using namespace std::chrono_literals;

// Answers every request on a real socket with a fixed status and body per endpoint.
class FakeService {
 public:
  FakeService(int notify_status, std::string notify_body, std::string config_body)
      : notify_status_(notify_status), notify_body_(std::move(notify_body)), config_body_(std::move(config_body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("fake config service cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      bool notify = req.find("GET /notifications/v2") == 0;
      int status = notify ? notify_status_ : 200;
      const std::string& body = notify ? notify_body_ : config_body_;
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int notify_status_;
  std::string notify_body_;
  std::string config_body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Conf ConfFor(const std::string& addr) {
  Conf c;
  c.AppID = "share";
  c.Cluster = "default";
  c.NameSpaceNames = {"server.yaml"};
  c.IP = addr;
  return c;
}

const char* kOneChange = R"([{"namespaceName":"server.yaml","notificationId":5}])";

TEST(BadService, BrokenBodiesAreErrors) {
  struct Case {
    const char* notify;
    const char* config;
    const char* want;
  } cases[] = {
      {"not json", "", "notifications"},
      {"{}", "", "not a JSON array"},
      {"[1, 2]", "", "expected type 'map'"},
      {R"([{"namespaceName": 5}])", "", "expected type 'string'"},
      {R"([{"namespaceName":"server.yaml","notificationId":"x"}])", "", "expected type 'int'"},
      {kOneChange, "garbage", "config of namespace server.yaml"},
      {kOneChange, "[]", "not a JSON object"},
      {kOneChange, R"({"namespaceName":"server.yaml","configurations":{"a":1}})", "configurations[a]"},
      {kOneChange, R"({"namespaceName":"server.yaml","configurations":"x"})", "expected type 'map'"},
      {kOneChange, "{\"configurations\":{\"content\":\"\xff\xfe\"}}", "config of namespace server.yaml"},
  };
  for (const auto& c : cases) {
    FakeService svc(200, c.notify, c.config);
    Options o;
    o.fetch_timeout = 2s;
    o.notify_timeout = 2s;
    auto client = StartWithConf(ConfFor(svc.Addr()), o);
    ASSERT_FALSE(client) << c.notify << " / " << c.config;
    EXPECT_NE(client.error().Message().find(c.want), std::string::npos)
        << c.notify << " / " << c.config << " -> " << client.error().Message();
  }
}

TEST(BadService, NoNewsIsNotAnError) {
  // A non-200 answer or an empty body carries no notifications; start succeeds with nothing.
  struct Case {
    int status;
    const char* body;
  } cases[] = {{304, ""}, {500, "oops"}, {200, ""}, {200, "null"}, {200, "[]"}};
  for (const auto& c : cases) {
    FakeService svc(c.status, c.body, "");
    auto client = StartWithConf(ConfFor(svc.Addr()), Options{});
    ASSERT_TRUE(client) << c.status << " " << c.body << ": " << client.error().Message();
    EXPECT_TRUE((*client)->Snapshot().empty());
  }
}

TEST(BadService, UnreachableServiceFailsThePreload) {
  auto client = StartWithConf(ConfFor("127.0.0.1:" + std::to_string(share::testing::FreePort())), Options{});
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().Message().find("orvetta preload"), std::string::npos) << client.error().Message();
}

}  // namespace
}  // namespace orvetta
