#include "propconn/propconn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.h"
#include "eventually.h"
#include "propsrv/server.h"
#include "shards/runtime.h"

namespace share::propconn {
namespace {

using namespace std::chrono_literals;

const std::string kBase = R"(
name: share
mysql: {addr: "h:1"}
redis: {addr: "h:2"}
award_redis: {addr: "h:3"}
nacos: {ip: h, port: 8848}
log: {level: info}
)";

void ApplyConfig(const std::string& yaml) {
  auto doc = config::DecodeYaml(yaml);
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_FALSE(config::Global().Apply(*doc));
}

// A listener whose accept queue is full (backlog 0, one connection waiting in it): a dial to it
// hangs until the dial's time-out, as one to a host that drops the connection request.
class Blackhole {
 public:
  Blackhole() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "blackhole listener";
    }
    port_ = ntohs(sa.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "blackhole filler";
  }
  ~Blackhole() { Close(); }
  void Close() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
    filler_ = listener_ = -1;
  }
  uint16_t Port() const { return port_; }

 private:
  int listener_ = -1, filler_ = -1;
  uint16_t port_ = 0;
};

// The coroutine form, awaited on a shard as a request would. It grants to its own user, so that
// the blocking form's balances read the same with it or without.
constexpr uint32_t kAwaiter = 43;
std::future<Outcome> GrantAsync(prop::Props awards, std::vector<std::string> ext = {}) {
  return boost::asio::co_spawn(shards::Runtime::Default().At(0).Io(),
                               OpDataXXAsync(kAwaiter, "share", std::move(awards), std::move(ext)),
                               boost::asio::use_future);
}

// One process-wide connection, so one test walks through its life: no entry, a server that
// cannot be dialled, the server coming up, failure codes, a late answer, the server going away.
// At each step the grant awaited by a coroutine comes to what the blocking one does.
TEST(PropConn, ConnectsInTheBackgroundAndSaysWhatBecameOfEachGrant) {
  ApplyConfig(kBase);
  EXPECT_TRUE(ConnPropSrv());
  EXPECT_FALSE(ConnOk());
  EXPECT_EQ(OpDataXX(42, "share", {{15, 100}}, {"tag", "share", "share1"}), Outcome::NotSent);
  EXPECT_EQ(GrantAsync({{15, 100}}, {"tag", "share", "share1"}).get(), Outcome::NotSent);

  // Start-up dials once and waits for it (the 5-second dial time-out) ...
  Blackhole hole;
  const uint16_t port = hole.Port();
  ApplyConfig(kBase + "prop_server: {addr: 127.0.0.1, port: " + std::to_string(port) + ", timeout: 1}\n");
  errs::Error err = ConnPropSrv();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to dial addr: 127.0.0.1:" + std::to_string(port)), std::string::npos) << err.Text();
  EXPECT_FALSE(ConnOk());
  EXPECT_FALSE(Connected());

  // ... but grants made while the server is still out of reach fail at once, side by side,
  // rather than each waiting for a dial of its own behind the others.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Outcome>> grants;
  for (int i = 0; i < 3; ++i) {
    grants.push_back(std::async(std::launch::async, [] { return OpDataXX(42, "share", {{15, 100}}, {}); }));
    grants.push_back(GrantAsync({{15, 100}}));
  }
  for (auto& g : grants) EXPECT_EQ(g.get(), Outcome::NotSent);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "grants waited for a dial";

  // The client keeps dialling in the background and finds the server once it is there.
  hole.Close();
  auto [server, lerr] = propsrv::Server::Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_TRUE(share::testing::Eventually([] { return Connected(); }, 30s));
  EXPECT_EQ(OpDataXX(42, "share", {{15, 100}, {14, -0}}, {"tag", "share", "share1"}), Outcome::Granted);
  EXPECT_TRUE(ConnOk());
  EXPECT_EQ(server->Balance(42, 15), 100);
  EXPECT_EQ(GrantAsync({{15, 100}, {14, -0}}, {"tag", "share", "share1"}).get(), Outcome::Granted);
  EXPECT_EQ(server->Balance(kAwaiter, 15), 100);

  server->SetFailCode(3);
  EXPECT_EQ(OpDataXX(42, "share", {{15, 100}}, {}), Outcome::Refused);
  EXPECT_EQ(GrantAsync({{15, 100}}).get(), Outcome::Refused);
  server->SetFailCode(7);
  EXPECT_EQ(OpDataXX(42, "share", {{15, 100}}, {}), Outcome::Granted);
  EXPECT_EQ(GrantAsync({{15, 100}}).get(), Outcome::Granted);
  EXPECT_EQ(server->Balance(42, 15), 100);  // failure codes change nothing
  EXPECT_EQ(server->Balance(kAwaiter, 15), 100);
  server->SetFailCode(0);

  // An answer after the time-out: the server applied it, the caller cannot know.
  server->SetReplyDelay(2000);
  auto late = GrantAsync({{15, 1}});
  EXPECT_EQ(OpDataXX(42, "share", {{15, 1}}, {}), Outcome::Unknown);
  EXPECT_EQ(late.get(), Outcome::Unknown);
  EXPECT_TRUE(share::testing::Eventually([&] { return server->Balance(42, 15) == 101; }));
  EXPECT_TRUE(share::testing::Eventually([&] { return server->Balance(kAwaiter, 15) == 101; }));
  server->SetReplyDelay(0);

  // The server goes away: grants fail at once, as never sent, while the client redials.
  server.reset();
  ASSERT_TRUE(share::testing::Eventually([] { return !Connected(); }));
  EXPECT_EQ(OpDataXX(42, "share", {{15, 1}}, {}), Outcome::NotSent);
  EXPECT_EQ(GrantAsync({{15, 1}}).get(), Outcome::NotSent);
}

}  // namespace
}  // namespace share::propconn
