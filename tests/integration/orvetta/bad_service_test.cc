// A config service that answers with broken bodies: the client reports errors, never aborts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "apollo_lite.h"
#include "eventually.h"
#include "base/log.h"
#include "config/config.h"
#include "orvetta/client.h"
#include "orvetta/log.h"
#include "test_env.h"

namespace orvetta {
namespace {

using namespace std::chrono_literals;

// A config service on a real socket. Fixed: every poll gets one status and body, every config
// fetch one body. Scripted: config fetches take the given bodies in turn (the last repeats), and
// a poll reports "server.yaml" while the client's notification id is behind the service's
// (1 at first, one more per Bump()), else answers 304 at once.
class FakeService {
 public:
  FakeService(int notify_status, std::string notify_body, std::string config_body)
      : notify_status_(notify_status), notify_body_(std::move(notify_body)), bodies_{std::move(config_body)} {
    Listen();
  }
  explicit FakeService(std::vector<std::string> bodies) : scripted_(true), bodies_(std::move(bodies)) { Listen(); }
  ~FakeService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void Bump() { ++id_; }
  int Fetches() const { return fetches_; }

 private:
  void Listen() {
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

  // The notification id the client sent (it leaves out an id of 0).
  static int64_t ClientId(const std::string& request) {
    std::string line = request.substr(0, request.find("\r\n")), text;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '%' && i + 2 < line.size()) {
        text += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        text += line[i];
      }
    }
    const std::string key = "\"notificationId\":";
    auto at = text.find(key);
    return at == std::string::npos ? 0 : std::stoll(text.substr(at + key.size()));
  }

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
      int status = 200;
      std::string body;
      if (req.starts_with("GET /notifications/v2")) {
        if (!scripted_) {
          status = notify_status_;
          body = notify_body_;
        } else if (int64_t id = id_; ClientId(req) < id) {
          body = R"([{"namespaceName":"server.yaml","notificationId":)" + std::to_string(id) + "}]";
        } else {
          status = 304;
        }
      } else {
        int n = fetches_;
        body = bodies_[std::min<size_t>(static_cast<size_t>(n), bodies_.size() - 1)];
        fetches_ = n + 1;  // counted once the answer is chosen, before it is sent
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  bool scripted_ = false;
  int notify_status_ = 200;
  std::string notify_body_;
  std::vector<std::string> bodies_;
  std::atomic<int64_t> id_{1};
  std::atomic<int> fetches_{0};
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

// A complete service document under the name `name`.
std::string Doc(const std::string& name) {
  return "name: " + name + "\nrpc_port: 9090\nmysql: {addr: \"127.0.0.1:3306\", user: share, db: [share]}\n"
         "redis: {addr: \"127.0.0.1:6379\"}\naward_redis: {addr: \"127.0.0.1:6379\"}\n"
         "nacos: {ip: 127.0.0.1, port: 8848}\nlog: {level: info}\n";
}

// The config service's answer holding `yaml` as the namespace's content.
std::string ConfigBody(const std::string& release, const std::string& yaml) {
  std::string text;
  for (char ch : yaml) {
    if (ch == '\n') text += "\\n";
    else if (ch == '"' || ch == '\\') (text += '\\') += ch;
    else text += ch;
  }
  return R"({"namespaceName":"server.yaml","releaseKey":")" + release + R"(","configurations":{"content":")" + text +
         "\"}}";
}

// After start, a fetch that fails is fetched again at the next poll (the notification id is
// only taken once the fetch succeeded); a document that does not decode is reported and the
// configuration in force kept; the next good one is applied.
TEST(BadService, FailedUpdateAfterStartIsReportedAndRecovered) {
  using share::config::Holder;
  using testing::StdoutToFile;
  using share::testing::Eventually;
  FakeService svc({ConfigBody("r1", Doc("share-v1")), "garbage", ConfigBody("r2", "name: [broken\n"),
                   ConfigBody("r3", Doc("share-v2"))});
  ::setenv("orvetta_appid", "share", 1);
  ::setenv("orvetta_ip", svc.Addr().c_str(), 1);
  ::setenv("orvetta_namespaces", "server.yaml", 1);
  ::setenv("orvetta_tagname", "yaml", 1);
  Options o;
  o.poll_interval = 20ms;
  o.fetch_timeout = 5s;
  o.notify_timeout = 5s;
  share::log::Reset();
  testing::TempDir dir;
  Holder holder;
  // Standard output goes to a file while the client runs, and so would a failure reported
  // meanwhile: the steps only record what they saw, and are checked once output is back.
  std::string start_error, text;
  std::shared_ptr<const share::config::EntityServer> first;
  bool refused = false, kept = false, applied = false;
  int fetches_at_refusal = 0, fetches_at_apply = 0;
  {
    StdoutToFile out(dir.path() / "stdout.txt");
    auto client = share::config::Load(holder, o);
    if (client) {
      first = holder.Current();
      // One change: the garbage answer fails, the namespace is fetched again without a new
      // notification and this time decodes to a broken document, which is refused.
      svc.Bump();
      refused = Eventually([&] { return out.Text().find("fail to update cfg,err ") != std::string::npos; }, 20s);
      fetches_at_refusal = svc.Fetches();
      kept = holder.Current() == first;
      svc.Bump();
      applied = Eventually([&] { return holder.Current()->Name == "share-v2"; }, 20s);
      fetches_at_apply = svc.Fetches();
      (*client)->Stop();
    } else {
      start_error = client.error().Text();
    }
    text = out.Text();
  }
  ASSERT_EQ(start_error, "");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Name, "share-v1");
  ASSERT_TRUE(refused) << text;
  EXPECT_EQ(fetches_at_refusal, 3);
  EXPECT_NE(text.find("config of namespace server.yaml"), std::string::npos) << text;  // the garbage, logged
  EXPECT_NE(text.find("fail to update cfg,err decode server.yaml"), std::string::npos) << text;
  EXPECT_TRUE(kept);
  EXPECT_TRUE(applied) << text;
  EXPECT_EQ(fetches_at_apply, 4);
  SetLogSink({});
  share::log::Reset();
  for (const char* v : {"orvetta_appid", "orvetta_ip", "orvetta_namespaces", "orvetta_tagname"}) ::unsetenv(v);
}

}  // namespace
}  // namespace orvetta
