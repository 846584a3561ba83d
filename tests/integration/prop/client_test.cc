#include "prop/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "eventually.h"
#include "prop/log.h"
#include "prop/opdata.h"
#include "propsrv/server.h"

namespace prop {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using share::testing::Eventually;

struct PropClient : ::testing::Test {
  void SetUp() override {
    auto [s, err] = propsrv::Server::Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    server = std::move(s);
  }
  void TearDown() override {
    if (client) client->Close();
  }
  std::shared_ptr<Client> Connect(Config cfg = {}) {
    cfg.Addr = "127.0.0.1:" + std::to_string(server->Port());
    auto [c, err] = Client::NewClient(cfg);
    EXPECT_FALSE(err) << err.Text();
    client = c;
    return c;
  }
  std::unique_ptr<propsrv::Server> server;
  std::shared_ptr<Client> client;
};

TEST_F(PropClient, DefaultsAreWrittenBack) {
  Config cfg;
  Connect(cfg);
  const Config& got = client->GetConfig();
  EXPECT_EQ(got.RequestTimeout, 7);
  EXPECT_EQ(got.RetryConnInterval, 5);
  EXPECT_EQ(got.Heartbeat, 10);
  EXPECT_EQ(got.MaxConcurrentRequests, 2048);
}

TEST_F(PropClient, OperationsChangeBalancesAndReportThem) {
  auto c = Connect();
  Result r = c->Action("share", 12345, {{15, 500}, {14, 3}}, 0, {"tag", "share", "share2"});
  ASSERT_TRUE(r.IsOK()) << r.Err.Text();
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Data, (Props{{14, 3}, {15, 500}}));
  r = c->Action("box", 12345, {{15, -20}}, 0, {});
  ASSERT_TRUE(r.IsOK());
  EXPECT_EQ(r.Data, (Props{{15, 480}}));
  EXPECT_EQ(server->Balance(12345, 15), 480);
  // Taking more than there is: refused whole, nothing changes.
  r = c->Action("box", 12345, {{15, -1000}, {14, 1}}, 0, {});
  EXPECT_EQ(r.Code, 4);
  EXPECT_EQ(r.Err.Text(), "data overflow");
  EXPECT_EQ(server->Balance(12345, 14), 3);
}

TEST_F(PropClient, ReplyCodes) {
  auto c = Connect();
  struct Case {
    int code;
    bool ok;
    const char* text;
  };
  const Case cases[] = {{7, true, ""}, {3, false, "invalid session"}, {1, false, "need try again"},
                        {99, false, ""}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    server->SetFailCode(k.code);
    Result r = c->Action("share", 1, {{15, 1}}, 0, {});
    EXPECT_EQ(r.Code, k.code);
    EXPECT_EQ(r.IsOK(), k.ok);
    EXPECT_EQ(r.Delivered, Delivery::Answered);
    EXPECT_EQ(r.Err.Text(), k.text);
    EXPECT_TRUE(r.Data.empty());
  }
  EXPECT_EQ(server->Balance(1, 15), 0);
}

TEST_F(PropClient, TooManyEntriesAreRefusedWithoutTheNetwork) {
  auto c = Connect();
  Props eleven;
  for (int i = 1; i <= 11; ++i) eleven[i] = 1;
  Result r = c->Action("share", 1, eleven, 0, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Err.Text(), "too many props in one operation: 11 entries, at most 10");
  EXPECT_EQ(r.Delivered, Delivery::NotSent);
  EXPECT_EQ(server->Operations(), 0u);
}

TEST_F(PropClient, TimeoutDropsTheLateReply) {
  Config cfg;
  cfg.RequestTimeout = 1;
  auto c = Connect(cfg);
  server->SetReplyDelay(3000);
  Result r = c->Action("share", 77, {{15, 5}}, 0, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_TRUE(r.Err.Is(ErrTimeout()));
  EXPECT_EQ(r.Err.Text(), "request timeout");
  EXPECT_EQ(r.Delivered, Delivery::Unknown) << "sent, and the server may apply it";
  // The server applied it; its late answer arrives while the next request waits and must not
  // be taken for that request's reply.
  server->SetReplyDelay(0);
  ASSERT_TRUE(Eventually([&] { return server->Balance(77, 15) == 5; }));
  Result next = c->Action("share", 77, {{15, 1}}, 0, {});
  ASSERT_TRUE(next.IsOK()) << next.Err.Text();
  EXPECT_EQ(next.Data, (Props{{15, 6}}));
  EXPECT_FALSE(c->IsClosed());
}

TEST_F(PropClient, ReconnectsAfterTheServerRestarts) {
  Config cfg;
  cfg.RetryConnInterval = 1;
  cfg.RequestTimeout = 5;
  auto c = Connect(cfg);
  ASSERT_TRUE(c->Action("share", 5, {{15, 1}}, 0, {}).IsOK());
  const uint16_t port = server->Port();
  server->SetSilent(true);
  // A request in flight when the line drops is answered at once, not after its time-out.
  std::thread inflight([&] {
    Result r = c->Action("share", 5, {{15, 1}}, 0, {});
    EXPECT_EQ(r.Code, -1);
    EXPECT_EQ(r.Err.Text(), "client has closed");
    EXPECT_EQ(r.Delivered, Delivery::Unknown) << "the server had it";
  });
  ASSERT_TRUE(Eventually([&] { return server->Operations() == 2; }));
  server.reset();
  inflight.join();
  ASSERT_TRUE(Eventually([&] { return c->IsClosed(); }));
  Result r = c->Action("share", 5, {{15, 1}}, 0, {});
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Err.Text(), "client has closed");
  EXPECT_EQ(r.Delivered, Delivery::NotSent);

  auto [s, err] = propsrv::Server::Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(err) << err.Text();
  server = std::move(s);
  ASSERT_TRUE(Eventually([&] { return !c->IsClosed(); }));
  r = c->Action("share", 5, {{15, 2}}, 0, {});
  ASSERT_TRUE(r.IsOK()) << r.Err.Text();
  EXPECT_EQ(r.Data, (Props{{15, 2}}));  // a fresh server's balances
}

// The library's diagnostics, kept for the test to read; the default logger comes back at the end.
class LogCapture : public Logger {
 public:
  LogCapture() = default;
  void Debugf(std::string_view t) override { Add(t); }
  void Infof(std::string_view t) override { Add(t); }
  void Warnf(std::string_view t) override { Add(t); }
  void Errorf(std::string_view t) override { Add(t); }
  int Count(std::string_view part) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& s : lines_) n += s.find(part) != std::string::npos;
    return n;
  }

 private:
  void Add(std::string_view t) {
    std::lock_guard l(mu_);
    lines_.emplace_back(t);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct CapturedLog {
  CapturedLog() : log(std::make_shared<LogCapture>()) { SetLogger(log); }
  ~CapturedLog() { SetLogger(nullptr); }
  std::shared_ptr<LogCapture> log;
};

// A lost line starts the reconnection at once, in the thread that noticed the loss, with
// "reconnection..."; Close is not a lost line, and decides that before it returns.
TEST_F(PropClient, CloseDoesNotReconnect) {
  CapturedLog captured;
  Config cfg;
  cfg.RetryConnInterval = 1;
  auto c = Connect(cfg);
  ASSERT_TRUE(Eventually([&] { return server->Connections() == 1; }));
  c->Close();
  EXPECT_EQ(c->Action("share", 1, {{15, 1}}, 0, {}).Err.Text(), "client has closed");
  EXPECT_EQ(captured.log->Count("reconnection"), 0);
  EXPECT_EQ(server->Connections(), 1u);

  // Another client's lost line, for contrast: the server goes away, and the loss is reported as
  // the start of a reconnection.
  auto other = Connect(cfg);
  ASSERT_TRUE(Eventually([&] { return server->Connections() == 2; }));
  server->Stop();
  EXPECT_TRUE(Eventually([&] { return captured.log->Count("reconnection...") == 1; }));
  other->Close();
}

TEST_F(PropClient, HeartbeatsOnlyAfterSilenceAndOneAtATime) {
  Config cfg;
  cfg.Heartbeat = 1;
  server->SetSilent(true);  // heartbeats go unanswered
  auto c = Connect(cfg);
  ASSERT_TRUE(Eventually([&] { return server->Heartbeats() >= 1; }));
  // Two more silent intervals pass without an answer: still only the one heartbeat.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(server->Heartbeats(), 1u);
  EXPECT_FALSE(c->IsClosed());
}

TEST_F(PropClient, AnsweredHeartbeatsKeepGoing) {
  Config cfg;
  cfg.Heartbeat = 1;
  auto c = Connect(cfg);
  ASSERT_TRUE(Eventually([&] { return server->Heartbeats() >= 3; }));
  EXPECT_TRUE(c->Action("share", 9, {{15, 1}}, 0, {}).IsOK());
}

// A server that cannot be dialled: the client is made all the same and dials in the background,
// first after a fraction of a second; meanwhile calls fail at once, as never sent.
TEST_F(PropClient, DialsInTheBackgroundAndFailsFastMeanwhile) {
  const uint16_t port = server->Port();
  server.reset();
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(port);
  cfg.RetryConnInterval = 60;  // the longest pause; the first ones are far shorter
  client = Client::New(cfg);
  Error err = client->Connect();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("failed to dial addr"), std::string::npos) << err.Text();
  EXPECT_TRUE(client->IsClosed());
  const auto start = std::chrono::steady_clock::now();
  Result r = client->Action("share", 3, {{15, 1}}, 0, {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(r.Err.Text(), "client has closed");
  EXPECT_EQ(r.Delivered, Delivery::NotSent);

  auto [s, lerr] = propsrv::Server::Listen("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(lerr) << lerr.Text();
  server = std::move(s);
  ASSERT_TRUE(Eventually([&] { return !client->IsClosed(); }, 30s));
  r = client->Action("share", 3, {{15, 2}}, 0, {});
  ASSERT_TRUE(r.IsOK()) << r.Err.Text();
  EXPECT_EQ(server->Balance(3, 15), 2);
}

// A listening socket on 127.0.0.1 with a small receive buffer (its connections inherit it).
int SmallListener(uint16_t& port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 4) != 0) return -1;
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return lfd;
}

// Many operations at once from threads (blocking) or from coroutines on the shards (awaitable),
// each user id once; the results in user order, and how long the slowest took.
enum class Form { Blocking, Awaitable };

asio::awaitable<Result> AwaitGrant(std::shared_ptr<Client> c, uint32_t user) {
  Props props{{15, 1}};
  std::vector<std::string> ext{"wedge"};
  Result r = co_await c->ActionAsync("share", user, props, 0, ext);
  co_return r;
}

std::vector<std::future<Result>> GrantAll(Form form, const std::shared_ptr<Client>& c, uint32_t calls) {
  std::vector<std::future<Result>> out;
  for (uint32_t user = 1; user <= calls; ++user) {
    if (form == Form::Blocking) {
      out.push_back(std::async(std::launch::async, [c, user] { return c->Action("share", user, {{15, 1}}, 0, {"wedge"}); }));
    } else {
      auto& rt = shards::Runtime::Default();
      out.push_back(asio::co_spawn(rt.At(user).Io(), AwaitGrant(c, user), asio::use_future));
    }
  }
  return out;
}

// A server that stops reading: the socket buffers fill and sends cannot complete. Every call
// returns by its time-out, the line is dropped and dialled again, and each call says truly
// whether its operation reached the server: exactly the ones the server can read were sent.
// The same of calls made from threads and of calls awaited by coroutines.
void ExpectWedgedPeerHandled(Form form) {
  uint16_t port = 0;
  int lfd = SmallListener(port);
  ASSERT_GE(lfd, 0);
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(port);
  cfg.RequestTimeout = 2;
  cfg.RetryConnInterval = 1;
  cfg.Heartbeat = 60;
  cfg.TcpWriteBufSize = 4096;
  auto [c, err] = Client::NewClient(cfg);
  ASSERT_FALSE(err) << err.Text();
  int wedged = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(wedged, 0);

  // Far more operations than the buffers hold (about 400 bytes each), all at once.
  constexpr int kCalls = 200;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Result>> calls = GrantAll(form, c, kCalls);
  bool returned = true;
  for (auto& f : calls) returned = returned && f.wait_for(20s) == std::future_status::ready;
  // Each ended by its own 2-second time-out; the rest is room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  // Dropped and dialled again.
  pollfd pfd{lfd, POLLIN, 0};
  const bool redialled = ::poll(&pfd, 1, 20000) == 1;
  if (!returned) ::close(wedged);  // lets stuck writers go, so the test can end
  ASSERT_TRUE(returned) << "a call stayed blocked on a server that stopped reading";
  EXPECT_TRUE(redialled) << "the wedged line was kept";

  std::map<uint32_t, Delivery> delivered;
  for (uint32_t user = 1; user <= kCalls; ++user) {
    Result r = calls[user - 1].get();
    EXPECT_EQ(r.Code, -1) << user;
    EXPECT_NE(r.Delivered, Delivery::Answered) << user;
    delivered[user] = r.Delivered;
  }
  // What the server got: it reads now, up to the end the client closed.
  timeval tv{10, 0};
  setsockopt(wedged, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Bytes got;
  uint8_t buf[65536];
  for (ssize_t n; (n = ::recv(wedged, buf, sizeof buf, 0)) > 0;) got.insert(got.end(), buf, buf + n);
  BytesReader reader(got);
  Decoder decoder;
  std::set<uint32_t> seen;
  for (;;) {
    std::optional<Message> m;
    if (decoder.Decode(reader, m)) break;  // the end, or the packet cut off there
    ParsedOpDataRequest req;
    if (m && m->Header.MessageID == MsgIDOpData && !ParseOpDataRequest(m->Body, req)) seen.insert(req.UserID);
  }
  size_t unknown = 0;
  for (const auto& [user, d] : delivered) {
    if (d == Delivery::Unknown) ++unknown;
    if (seen.count(user)) {
      EXPECT_EQ(d, Delivery::Unknown) << "user " << user << " reached the server";
    }
  }
  EXPECT_FALSE(seen.empty());
  EXPECT_LT(unknown, static_cast<size_t>(kCalls)) << "operations that never left are not sent";
  EXPECT_LE(seen.size(), unknown);
  EXPECT_LE(unknown, seen.size() + 1) << "only a packet cut off at the end may be sent yet unread";

  int again = ::accept(lfd, nullptr, nullptr);
  c->Close();
  ::close(again);
  ::close(wedged);
  ::close(lfd);
}

TEST(PropClientPeer, APeerThatStopsReadingIsDroppedAndRedialled) { ExpectWedgedPeerHandled(Form::Blocking); }

TEST(PropClientPeer, APeerThatStopsReadingEndsAwaitedCallsTheSameWay) { ExpectWedgedPeerHandled(Form::Awaitable); }

// The library's lines with their levels, kept for a test to read.
class LevelLog : public Logger {
 public:
  void Debugf(std::string_view t) override { add("DEBUG", t); }
  void Infof(std::string_view t) override { add("INFO", t); }
  void Warnf(std::string_view t) override { add("WARN", t); }
  void Errorf(std::string_view t) override { add("ERROR", t); }
  bool Has(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  void add(const char* level, std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(level) + " " + std::string(t));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A peer that sends the start of a reply and then nothing: the stream is out of step. Once a
// heartbeat interval passes with the packet still incomplete, the line is dropped (saying which
// part of the packet never came), the request waiting on it fails then rather than at its own
// time-out, and the client dials again. A quiet line, by contrast, only gets a heartbeat.
TEST(PropClientPeer, APacketStalledHalfWayDropsTheLine) {
  auto log = std::make_shared<LevelLog>();
  SetLogger(log);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  cfg.RequestTimeout = 60;
  cfg.RetryConnInterval = 1;
  cfg.Heartbeat = 1;
  auto [c, err] = Client::NewClient(cfg);
  ASSERT_FALSE(err) << err.Text();
  int fd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  std::thread peer([fd] {
    uint8_t buf[512];
    (void)::recv(fd, buf, sizeof buf, 0);  // the request
    Message m = NewMessage(MsgIDOpDataReply);
    m.Body.assign(60, 0);
    Bytes out;
    Encode(m, out);
    (void)::send(fd, out.data(), 20, MSG_NOSIGNAL);  // the header and 12 bytes of 60
  });
  auto start = std::chrono::steady_clock::now();
  Result r = c->Action("share", 1, {{15, 1}}, 0, {});
  peer.join();
  EXPECT_EQ(r.Err.Text(), "client has closed");
  EXPECT_EQ(r.Delivered, Delivery::Unknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the 60-second time-out
  EXPECT_TRUE(log->Has("ERROR failed to reading body: i/o timeout"));
  int again = ::accept(lfd, nullptr, nullptr);
  EXPECT_GE(again, 0);
  c->Close();
  SetLogger(nullptr);
  ::close(again);
  ::close(fd);
  ::close(lfd);
}

// A peer that answers with a reply too short to carry a request id is not answering our
// requests: the client drops the line (failing what waits) and reconnects.
TEST(PropClientPeer, ShortReplyDropsTheConnection) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  Config cfg;
  cfg.Addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  cfg.RequestTimeout = 60;
  cfg.RetryConnInterval = 1;
  auto [c, err] = Client::NewClient(cfg);
  ASSERT_FALSE(err) << err.Text();
  int fd = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  std::thread peer([fd] {
    uint8_t buf[512];
    (void)::recv(fd, buf, sizeof buf, 0);  // the request
    Message m = NewMessage(MsgIDOpDataReply);
    m.Body.assign(20, 0);
    Bytes out;
    Encode(m, out);
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  });
  auto start = std::chrono::steady_clock::now();
  Result r = c->Action("share", 1, {{15, 1}}, 0, {});
  EXPECT_EQ(r.Err.Text(), "client has closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the 60-second time-out
  peer.join();
  // It comes back on its own.
  int again = ::accept(lfd, nullptr, nullptr);
  EXPECT_GE(again, 0);
  c->Close();
  ::close(again);
  ::close(fd);
  ::close(lfd);
}

}  // namespace
}  // namespace prop
