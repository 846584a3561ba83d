// The pooled Redis client and the subscriber against a real Redis server, including a server
// that hangs (SIGSTOP) and one that is killed and restarted. Keys start with "it:redis:".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/utils.h"
#include "eventually.h"

#include "redis_server.h"
#include "storage/redis/redis.h"
#include "test_env.h"

namespace share::redis {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Options Opts() {
  Options o;
  o.addr = testing::RedisAddr().Text();
  o.pool_size = 4;
  o.pool_timeout_s = 1;
  return o;
}

long Millis(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client_ = Client::New(Opts()); }
  void TearDown() override {
    // SetUp throws before client_ is made when the test servers are not there; the test fails
    // with that message, and there is nothing to clean.
    if (!client_) return;
    for (const char* k : {"it:redis:s", "it:redis:h", "it:redis:bin", "it:redis:none"}) (void)client_->Del(Deadline::After(2s), k);
  }
  std::shared_ptr<Client> client_;
};

TEST_F(RedisClientTest, StringsHashesAndExpiry) {
  auto d = [] { return Deadline::After(2s); };
  ASSERT_FALSE(client_->Ping(d()));
  EXPECT_EQ(client_->Get(d(), "it:redis:none").error(), ErrNil);
  ASSERT_FALSE(client_->Set(d(), "it:redis:s", "v1", 30min));
  EXPECT_EQ(client_->Get(d(), "it:redis:s").value(), "v1");
  auto ttl = client_->Do(d(), {"TTL", "it:redis:s"});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 1790);
  EXPECT_LE(ttl->integer, 1800);

  std::string binary("a\0b\r\n", 5);
  ASSERT_FALSE(client_->Set(d(), "it:redis:bin", binary));
  EXPECT_EQ(client_->Get(d(), "it:redis:bin").value(), binary);

  EXPECT_EQ(client_->HSet(d(), "it:redis:h", {{"f1", "1"}, {"f2", "two"}}).value(), 2);
  EXPECT_EQ(client_->HGet(d(), "it:redis:h", "f2").value(), "two");
  EXPECT_EQ(client_->HGet(d(), "it:redis:h", "nope").error(), ErrNil);
  EXPECT_EQ(client_->HIncrBy(d(), "it:redis:h", "f1", 5).value(), 6);
  EXPECT_EQ(client_->HGetAll(d(), "it:redis:h").value(),
            (std::map<std::string, std::string>{{"f1", "6"}, {"f2", "two"}}));
  EXPECT_EQ(client_->HDel(d(), "it:redis:h", "f2").value(), 1);
  EXPECT_TRUE(client_->Expire(d(), "it:redis:h", 60s).value());
  EXPECT_FALSE(client_->Expire(d(), "it:redis:none", 60s).value());
  EXPECT_EQ(client_->Publish(d(), "it:redis:nobody", "x").value(), 0);

  // A server error reply is an error; the connection stays usable.
  auto wrong = client_->HGet(d(), "it:redis:s", "f");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Text().starts_with("WRONGTYPE")) << wrong.error().Text();
  EXPECT_EQ(client_->Stats().dropped, 0u);
  EXPECT_EQ(client_->Get(d(), "it:redis:s").value(), "v1");
}

TEST_F(RedisClientTest, PoolIsSharedByThreadsAndBounded) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string v = std::to_string(t * 1000 + i);
        if (client_->Set(Deadline::After(2s), "it:redis:s", v)) ++failures;
        if (!client_->Get(Deadline::After(2s), "it:redis:s")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto st = client_->Stats();
  EXPECT_LE(st.open, 4);
  EXPECT_LE(st.dials, 4u);
}

TEST_F(RedisClientTest, HangingServerHonoursDeadlines) {
  Options o = Opts();
  o.pool_size = 1;
  auto client = Client::New(o);
  ASSERT_FALSE(client->Ping(Deadline::After(2s)));
  {
    testing::RedisPause pause;
    auto start = Clock::now();
    auto r = client->Get(Deadline::After(150ms), "it:redis:s");
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrTimeout);
    EXPECT_GE(Millis(took), 145);
    EXPECT_LT(Millis(took), 5000);  // the server never answers: only the deadline ends the wait
    EXPECT_EQ(client->Stats().dropped, 1u);  // the timed-out connection is not reused
  }
  // Resumed: a fresh connection is dialled and works.
  EXPECT_FALSE(client->Ping(Deadline::After(2s)));
  EXPECT_EQ(client->Stats().dials, 2u);
}

// Every pooled connection is held by a BLPOP that only this test ends (by pushing to the list),
// so the waits below time out for certain, however slow the machine. The pool time-out is kept
// well apart from the short deadline so the two bounds cannot be mistaken for each other.
TEST_F(RedisClientTest, FullPoolWaitsAtMostDeadlineOrPoolTimeout) {
  const std::string list = "it:redis:hold:" + std::to_string(::getpid());
  Options o = Opts();
  o.pool_size = 2;
  o.pool_timeout_s = 3;
  o.read_timeout_ms = 60000;  // the holders' BLPOP must outlast every wait below
  auto client = Client::New(o);
  std::vector<std::thread> holders;
  std::atomic<int> held{0};
  for (int i = 0; i < o.pool_size; ++i) {
    holders.emplace_back([&] {
      auto r = client->Do(Deadline::After(60s), {"BLPOP", list, "50"});
      if (r && r->type == Reply::Type::Array) ++held;
    });
  }
  struct Release {
    std::function<void()> f;
    ~Release() { f(); }
  } release{[&] {
    for (size_t i = 0; i < holders.size(); ++i) (void)client_->Do(Deadline::After(5s), {"LPUSH", list, "go"});
    for (auto& th : holders) th.join();
    (void)client_->Del(Deadline::After(2s), list);
  }};
  // Both holders have their connection once the pool has dialled its limit and nothing is idle.
  ASSERT_TRUE(share::testing::Eventually([&] {
    auto st = client->Stats();
    return st.open == o.pool_size && st.idle == 0;
  })) << "the holders never took the pool";

  // A caller with a short deadline waits for the pool at most its deadline...
  auto start = Clock::now();
  auto r = client->Get(Deadline::After(200ms), "it:redis:s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrTimeout);
  EXPECT_GE(Millis(Clock::now() - start), 195);
  EXPECT_LT(Millis(Clock::now() - start), 2500);  // not the 3 s pool time-out
  // ...and at most pool_timeout when its deadline is further away.
  start = Clock::now();
  r = client->Get(Deadline::After(60s), "it:redis:s");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrPoolTimeout);
  EXPECT_GE(Millis(Clock::now() - start), 2990);
  EXPECT_LT(Millis(Clock::now() - start), 30000);  // not the 60 s deadline
  EXPECT_EQ(client->Stats().dials, 2u);  // waiting dials nothing beyond the limit

  // Once the holders are let go their connections serve again.
  release.f();
  release.f = [] {};
  EXPECT_EQ(held.load(), o.pool_size);
  EXPECT_FALSE(client->Ping(Deadline::After(2s)));
  EXPECT_EQ(client->Stats().dropped, 0u);
}

TEST_F(RedisClientTest, KilledServerIsPickedUpAgainAfterRestart) {
  ASSERT_FALSE(client_->Set(Deadline::After(2s), "it:redis:s", "before"));
  testing::KillRedis();
  auto start = Clock::now();
  auto r = client_->Get(Deadline::After(2s), "it:redis:s");
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(Millis(Clock::now() - start), 1000);  // refused or reset, not a wait
  EXPECT_FALSE(client_->Ping(Deadline::After(2s)).Ok());
  testing::RestartRedis();
  EXPECT_FALSE(client_->Ping(Deadline::After(2s)));
  ASSERT_FALSE(client_->Set(Deadline::After(2s), "it:redis:s", "after"));
  EXPECT_EQ(client_->Get(Deadline::After(2s), "it:redis:s").value(), "after");
}

TEST_F(RedisClientTest, SubscriberReceivesPublishedMessages) {
  auto sub = Subscriber::Dial(Opts(), Deadline::After(2s));
  ASSERT_TRUE(sub.has_value()) << sub.error().Text();
  ASSERT_FALSE((*sub)->Subscribe(Deadline::After(2s), {"it:redis:ch1", "it:redis:ch2"}));
  std::string payload("\x08\x01\x12\x00", 4);  // binary, as protobuf events are
  EXPECT_EQ(client_->Publish(Deadline::After(2s), "it:redis:ch2", payload).value(), 1);
  auto m = (*sub)->Receive(2s);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->channel, "it:redis:ch2");
  EXPECT_EQ((*m)->payload, payload);

  // Nothing published: the wait ends empty and the connection is still good.
  auto none = (*sub)->Receive(100ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ASSERT_FALSE((*sub)->Unsubscribe(Deadline::After(2s), {"it:redis:ch2"}));
  EXPECT_EQ(client_->Publish(Deadline::After(2s), "it:redis:ch2", "x").value(), 0);
  EXPECT_EQ(client_->Publish(Deadline::After(2s), "it:redis:ch1", "y").value(), 1);
  EXPECT_EQ((*sub)->Receive(2s).value()->payload, "y");

  // Close from another thread wakes a waiting Receive.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*sub)->Close();
  });
  auto start = Clock::now();
  auto closed = (*sub)->Receive(60s);
  closer.join();
  EXPECT_FALSE(closed.has_value());
  EXPECT_LT(Millis(Clock::now() - start), 30000);  // woken by Close, not by its 60 s
}

// A peer that answers one PING and then closes: the client keeps the pooled connection, and
// its next command, large enough to need several write() calls, meets the reset half-way.
class OnePingPeer {
 public:
  OnePingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("peer cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[64];
      while (got.size() < std::string_view("*1\r\n$4\r\nPING\r\n").size()) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::send(c, "+PONG\r\n", 7, MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~OnePingPeer() {
    Join();
    ::close(fd_);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The same command against a peer that resets mid-write, in a child process: left to the
// default action SIGPIPE kills the process; with IgnoreSigpipe the command fails with an error
// and the process goes on.
TEST(RedisSigpipe, ResetPeerMidCommandDoesNotKillTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string big(32 << 20, 'v');
  auto run = [&big](bool ignore) {
    if (ignore) utils::IgnoreSigpipe();
    OnePingPeer peer;
    Options o;
    o.addr = peer.Addr();
    auto client = Client::New(o);
    if (!client->Do(Deadline::After(5s), {"PING"})) std::_Exit(3);
    peer.Join();  // the peer has closed its end
    auto r = client->Do(Deadline::After(10s), {"SET", "it:redis:sigpipe", big});
    std::_Exit(r ? 2 : 0);  // the command must fail, not pass
  };
  EXPECT_EXIT(run(false), ::testing::KilledBySignal(SIGPIPE), "");
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace share::redis
