// Server and client over real loopback sockets.
#include <barrier>
#include <cstdio>
#include <future>

#include "eventually.h"
#include "helpers.h"
#include "norvane/client.h"
#include "norvane/protocol/read_buffer.h"
#include "shards/sync.h"

namespace norvane::testing {
namespace {

std::shared_ptr<DefaultRegistry> RegistryOf(const std::string& service, std::vector<std::string> addrs) {
  auto r = std::make_shared<DefaultRegistry>();
  for (auto& a : addrs) r->AddService(service, a);
  return r;
}

// Counts accepted connections. The start-up probe of RunningServer is the first of them,
// so tests read the count after Settle().
struct CountConns : ServerFilter {
  std::atomic<int> n{0};
  int Settle() {
    EXPECT_TRUE(Eventually([&] { return n.load() >= 1; }));
    return n.load();
  }
  ServeTransportFunc FilterServeTransport(ServeTransportFunc next) override {
    return [this, next](TransportServer& ts, std::shared_ptr<Transporter> c) {
      n++;
      return next(ts, std::move(c));
    };
  }
};

struct CountHeartbeats : ServerFilter {
  std::atomic<int> n{0};
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [this, next](const CallContext& ctx, Message& req, Message& resp, Transporter& c)
               -> asio::awaitable<HandleResult> {
      if (req.GetType() == kTypeHeartbeat) n++;
      co_return co_await next(ctx, req, resp, c);
    };
  }
};

// Both ways a server runs its synchronous methods: on the blocking pool, and inline on the
// connection's shard for a server whose methods never block.
TEST(Rpc, CallsMetadataAndErrors) {
  for (bool inlined : {false, true}) {
    SCOPED_TRACE(inlined ? "inline handlers" : "handlers on the blocking pool");
    LogCapture log;
    RunningServer srv("svc", "A", {WithInlineHandlers(inlined)});
    Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr}))}));
    pb::MchInfo reply;
    CallContext ctx = SetMeta(CallContext::WithTimeout(3s), "trace", "t1");
    ASSERT_FALSE(client.Call(ctx, "svc.Echo", Arg("hi"), &reply));
    EXPECT_EQ(reply.name(), "hi");
    EXPECT_EQ(reply.notify_endpoint(), "t1");

    Error e = client.Call(ctx, "svc.Fail", Arg("x"), &reply);
    EXPECT_TRUE(e.IsUserLevel());
    EXPECT_EQ(e.Text(), "boom: x");
    EXPECT_EQ(log.Count("writeErrorResponse"), 0);  // method failures are not logged

    e = client.Call(ctx, "svc.Nope", Arg("x"), &reply);
    EXPECT_TRUE(e.IsSystemLevel());
    EXPECT_EQ(e.Text(), "can not find method: Nope");
    EXPECT_EQ(log.Count("norvane.Server.writeErrorResponse: server.requestHandle: can not find method: Nope"), 1);

    struct {
      std::string sm;
      std::string want;
    } cases[] = {
        {"nodot", "service.method request ill-formed: nodot"},
        {"other.Echo", "service list is empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(client.Call(ctx, c.sm, Arg("x"), &reply).Text(), c.want);

    CallContext pinned = ctx;
    pinned.service_addr = "10.9.9.9:1";
    EXPECT_EQ(client.Call(pinned, "svc.Echo", Arg("x"), &reply).Text(), "service node not found: svc@10.9.9.9:1");

    Client dead(NewOptions({WithRegistry(RegistryOf("svc", {"127.0.0.1:" + std::to_string(share::testing::FreePort())}))}));
    EXPECT_TRUE(dead.Call(ctx, "svc.Echo", Arg("x"), &reply).Text().starts_with("failed to create filter client: dial tcp"));

    client.Close();
    EXPECT_EQ(client.Call(ctx, "svc.Echo", Arg("x"), &reply), ErrConnIsClosed());
    // The one Echo above ran on the connection's shard only when inlined.
    EXPECT_EQ(srv.svc.echoed_on_shard.load(), inlined ? 1 : 0);
  }
}

// A registry that refuses the instance: Serve fails before anything listens.
struct RefusingRegistry : Registry {
  Error Deregister(const ServiceInfo&) override { return {}; }
  std::optional<ServiceInfo> GetService(const std::string&, const std::string&) override { return std::nullopt; }
  ServiceListPtr GetServices(const std::string&) override { return std::make_shared<const ServiceList>(); }
  void OnChange(ChangeListener) override {}
  void Range(const std::function<bool(const ServiceInfo&)>&) override {}
  Error Register(const ServiceInfo&) override { return Error("nacos said no"); }
  void Stop() override {}
};

TEST(Rpc, ServeFailures) {
  auto [srv, err] = Server::NewServer("svc", {WithRegistry(std::make_shared<RefusingRegistry>())});
  ASSERT_FALSE(err);
  TestService svc;
  ASSERT_FALSE(srv->Register(svc.Table()));
  const uint16_t port = share::testing::FreePort();
  EXPECT_EQ(srv->Serve("tcp", "127.0.0.1:" + std::to_string(port)).Text(), "failed to register service: nacos said no");
  EXPECT_FALSE(share::testing::WaitForPort("127.0.0.1", port, 200ms));
  EXPECT_EQ(srv->Serve("tcp", "no-port").Text(), "serve addr invalid");

  RunningServer busy("svc", "A");
  auto [other, err2] = Server::NewServer("svc");
  ASSERT_FALSE(err2);
  EXPECT_TRUE(other->Serve("tcp", busy.addr).Text().starts_with("listen tcp " + busy.addr + ": "));
}

TEST(Rpc, WireBehaviour) {
  LogCapture log;
  RunningServer srv("svc", "A");
  RawConn c(srv.port);
  Message got;

  // Heartbeat: echoed as type 9 with the same sequence number and no body.
  Message hb;
  hb.SetSeq(77);
  hb.SetType(kTypeHeartbeat);
  c.Send(hb);
  ASSERT_TRUE(c.Recv(got));
  EXPECT_EQ(got.GetType(), kTypeHeartbeat);
  EXPECT_EQ(got.GetSeq(), 77u);
  EXPECT_EQ(got.GetStatus(), 0u);
  EXPECT_TRUE(got.data.empty());

  // Unknown service: status 1 and the dispatch error.
  c.Send(Request(1, "nosuch", "Echo", Arg("x")));
  ASSERT_TRUE(c.Recv(got));
  EXPECT_EQ(got.GetStatus(), kStatusSystemError);
  EXPECT_EQ(got.GetError(), "can not find service: nosuch");
  EXPECT_EQ(log.Count("[") + log.Count("can not find service: nosuch"), 1);

  // Undecodable argument.
  Message bad = Request(2, "svc", "Echo", Arg("x"));
  bad.data = "\xff\xff";
  c.Send(bad);
  ASSERT_TRUE(c.Recv(got));
  EXPECT_EQ(got.GetError(), "can not decode request: svc.Echo");

  // Method error: status 2, its text, no body.
  c.Send(Request(3, "svc", "Fail", Arg("y")));
  ASSERT_TRUE(c.Recv(got));
  EXPECT_EQ(got.GetType(), kTypeResponse);
  EXPECT_EQ(got.GetStatus(), kStatusUserError);
  EXPECT_EQ(got.GetError(), "boom: y");
  EXPECT_TRUE(got.data.empty());

  // Ignore-reply: nothing comes back, even for a failing method; the heartbeat sent
  // after it is the next frame.
  Message ign = Request(4, "svc", "Fail", Arg("z"));
  ign.SetMeta("norvane_ignore_reply", "");
  c.Send(ign);
  hb.SetSeq(5);
  c.Send(hb);
  ASSERT_TRUE(c.Recv(got));
  EXPECT_EQ(got.GetSeq(), 5u);

  // Responses echo metadata and leave in completion order.
  Message slow = Request(6, "svc", "Sleep", Arg("1500"));
  slow.SetMeta("trace", "slow");
  c.Send(slow);
  c.Send(Request(7, "svc", "Sleep", Arg("10")));
  ASSERT_TRUE(c.Recv(got));
  EXPECT_EQ(got.GetSeq(), 7u);
  ASSERT_TRUE(c.Recv(got));
  EXPECT_EQ(got.GetSeq(), 6u);
  EXPECT_EQ(got.GetMeta("trace"), "slow");
  pb::MchInfo r;
  ASSERT_TRUE(r.ParseFromString(got.data));
  EXPECT_EQ(r.name(), "1500");
}

TEST(Rpc, OversizedFrameDropsConnection) {
  LogCapture log;
  RunningServer srv("svc", "A", {WithMaxMessageLength(1024)});
  RawConn c(srv.port);
  // Announces 16 MiB; refused from the first 8 bytes.
  c.SendRaw(std::string("\xAC\xDF\x00\x00\x01\x00\x00\x00", 8));
  Message got;
  EXPECT_FALSE(c.Recv(got));
  EXPECT_TRUE(c.Eof());
  EXPECT_EQ(log.Count("norvane.Server.serveTransport: failed to read request: message length invalid"), 1);
}

TEST(Rpc, TimeoutThenPendingMiss) {
  LogCapture log;
  RunningServer srv("svc", "A");
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr}))}));
  pb::MchInfo reply;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.Call(CallContext::WithTimeout(100ms), "svc.Sleep", Arg("4000"), &reply), ErrClientRequestTimeout());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);  // the deadline, not the 4 s answer
  EXPECT_TRUE(Eventually([&] { return log.Count("norvane.rpcClient.receive: pending miss: 1 svc.Sleep, ") == 1; }));
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(2s), "svc.Echo", Arg("after"), &reply));
  EXPECT_EQ(reply.name(), "after");
}

// A peer that closes the first connection in the middle of a call and answers properly
// on the second.
TEST(Rpc, PeerCloseMidCallThenReconnect) {
  uint16_t port = share::testing::FreePort();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::thread peer([lfd] {
    int c1 = ::accept(lfd, nullptr, nullptr);
    char buf[256];
    (void)::recv(c1, buf, sizeof buf, 0);
    ::close(c1);
    int c2 = ::accept(lfd, nullptr, nullptr);
    std::string in;
    Message req;
    for (;;) {
      auto r = TcpProtocol().TryDecode({reinterpret_cast<const uint8_t*>(in.data()), in.size()}, req, 1 << 20);
      if (r.status == DecodeStatus::kOk) break;
      ssize_t n = ::recv(c2, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, n);
    }
    Message resp;
    static_cast<Header&>(resp) = req.Clone();
    resp.SetType(kTypeResponse);
    pb::MchInfo m;
    m.set_name("second");
    m.SerializeToString(&resp.data);
    std::string out;
    TcpProtocol().EncodeMessage(resp, out);
    (void)::send(c2, out.data(), out.size(), MSG_NOSIGNAL);
    (void)::recv(c2, buf, sizeof buf, 0);  // until the client goes away
    ::close(c2);
  });
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {"127.0.0.1:" + std::to_string(port)}))}));
  pb::MchInfo reply;
  EXPECT_EQ(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply), ErrUnexpectedEOF());
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply));
  EXPECT_EQ(reply.name(), "second");
  client.Close();
  peer.join();
  ::close(lfd);
}

TEST(Rpc, SystemErrorDropsConnectionUserErrorKeepsIt) {
  auto conns = std::make_shared<CountConns>();
  RunningServer srv("svc", "A", {}, {conns});
  const int base = conns->Settle();
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr}))}));
  pb::MchInfo reply;
  auto ctx = CallContext::WithTimeout(3s);
  ASSERT_FALSE(client.Call(ctx, "svc.Echo", Arg("x"), &reply));
  EXPECT_TRUE(client.Call(ctx, "svc.Fail", Arg("x"), &reply).IsUserLevel());
  ASSERT_FALSE(client.Call(ctx, "svc.Echo", Arg("x"), &reply));
  EXPECT_EQ(conns->n - base, 1);
  EXPECT_TRUE(client.Call(ctx, "svc.Nope", Arg("x"), &reply).IsSystemLevel());
  ASSERT_FALSE(client.Call(ctx, "svc.Echo", Arg("x"), &reply));
  EXPECT_EQ(conns->n - base, 2);
}

TEST(Rpc, IgnoreReply) {
  RunningServer srv("svc", "A");
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr}))}));
  pb::MchInfo reply;
  CallContext ctx = SetMeta(CallContext::WithTimeout(3s), "trace", "t");
  CallContext fire = ctx;
  fire.ignore_reply = true;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Call(fire, "svc.Sleep", Arg("4000"), &reply));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);  // not the 4 s answer
  // The caller's metadata map is not marked: a normal call with it is answered.
  EXPECT_EQ(ctx.meta->count("norvane_ignore_reply"), 0u);
  ASSERT_FALSE(client.Call(ctx, "svc.Echo", Arg("x"), &reply));
  EXPECT_TRUE(Eventually([&] { return srv.svc.calls == 2; }));  // the ignored call did run

  // A fire-and-forget Go leaves nothing behind once its caller lets go of the call: each
  // statistics record is sent this way, so anything kept would grow with every request.
  auto [call, err] = client.Go(fire, "svc.Echo", Arg("y"), nullptr);
  ASSERT_FALSE(err);
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->error);
  std::weak_ptr<Call> left = call;
  call.reset();
  EXPECT_TRUE(left.expired());
}

TEST(Rpc, PinnedAddressAndBalancing) {
  RunningServer a("svc", "A"), b("svc", "B");
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {a.addr, b.addr}))}));
  pb::MchInfo reply;
  CallContext pinned = CallContext::WithTimeout(3s);
  pinned.service_addr = b.addr;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(client.Call(pinned, "svc.Echo", Arg("x"), &reply));
    EXPECT_EQ(reply.desc(), "B");
  }
  std::set<std::string> seen;
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply));
    seen.insert(reply.desc());
  }
  EXPECT_EQ(seen.size(), 2u);
}

// A listed instance that refuses connections (killed, its lease not yet run out) never fails a
// call while another instance answers; pinned to it, or alone in the list, the call fails.
TEST(Rpc, UndialableInstanceIsPassedOver) {
  RunningServer a("svc", "A");
  std::string dead = "127.0.0.1:" + std::to_string(share::testing::FreePort());
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {dead, a.addr}))}));
  pb::MchInfo reply;
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply)) << i;
    EXPECT_EQ(reply.desc(), "A");
  }
  CallContext pinned = CallContext::WithTimeout(3s);
  pinned.service_addr = dead;
  EXPECT_TRUE(client.Call(pinned, "svc.Echo", Arg("x"), &reply).Text().starts_with("failed to create filter client"));
  Client lone(NewOptions({WithRegistry(RegistryOf("svc", {dead}))}));
  EXPECT_TRUE(lone.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply).Text().starts_with(
      "failed to create filter client"));
}

// A listed instance whose host answers no SYN: a dial gives up at the call's deadline, or after
// the dial time-out when the call has none (or a longer one), and the call goes on to another
// listed instance; calls that find the dial under way wait for it only until their own deadline.
TEST(Rpc, DialToAHostThatNeverAnswersIsBounded) {
  Blackhole hole;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  pb::MchInfo reply;

  // Alone in the list, by the call's deadline and by the dial time-out (default: a second).
  struct Case {
    const char* name;
    CallContext ctx;
    std::chrono::milliseconds at_least, at_most;
  };
  const Case cases[] = {
      {"deadline 300 ms", CallContext::WithTimeout(300ms), 250ms, 1500ms},
      {"no deadline", CallContext{}, 900ms, 3000ms},
      {"deadline 10 s", CallContext::WithTimeout(10s), 900ms, 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client lone(NewOptions({WithRegistry(RegistryOf("svc", {hole.addr}))}));
    auto t0 = Clock::now();
    Error e = Within(20s, [&] { return lone.Call(c.ctx, "svc.Echo", Arg("x"), &reply); });
    auto took = Clock::now() - t0;
    EXPECT_EQ(e.Text(), "failed to create filter client: dial tcp " + hole.addr + ": i/o timeout");
    EXPECT_GE(ms(took), c.at_least.count());
    EXPECT_LE(ms(took), c.at_most.count());
  }

  // A call that finds another call dialling waits for that dial only until its own deadline.
  {
    Client lone(NewOptions({WithRegistry(RegistryOf("svc", {hole.addr})), WithDialTimeout(5s)}));
    const int before = hole.SynSent();
    std::thread leader([&] {
      pb::MchInfo r;
      EXPECT_TRUE(lone.Call(CallContext{}, "svc.Echo", Arg("x"), &r));
    });
    ASSERT_TRUE(share::testing::Eventually([&] { return hole.SynSent() > before; }));
    auto t0 = Clock::now();
    Error e = Within(20s, [&] { return lone.Call(CallContext::WithTimeout(200ms), "svc.Echo", Arg("x"), &reply); });
    EXPECT_EQ(e, ErrClientRequestTimeout());
    EXPECT_LE(ms(Clock::now() - t0), 1500);
    leader.join();
  }

  // Beside a live instance: a call that picked the dead one goes on to the live one, and for a
  // moment afterwards calls pass the dead one over, so even short deadlines are met.
  RunningServer live("svc", "A");
  Client both(NewOptions({WithRegistry(RegistryOf("svc", {hole.addr, live.addr}))}));
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    Error e = Within(20s, [&] { return both.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply); });
    EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(reply.desc(), "A");
    EXPECT_LE(ms(Clock::now() - t0), 2500);
  }
  CallContext pinned = CallContext::WithTimeout(100ms);
  pinned.service_addr = hole.addr;
  EXPECT_EQ(Within(20s, [&] { return both.Call(pinned, "svc.Echo", Arg("x"), &reply); }).Text(),
            "failed to create filter client: dial tcp " + hole.addr + ": i/o timeout");
  for (int i = 0; i < 20; ++i) {
    Error e = Within(20s, [&] { return both.Call(CallContext::WithTimeout(100ms), "svc.Echo", Arg("x"), &reply); });
    EXPECT_FALSE(e) << i << ": " << e.Text();
    EXPECT_EQ(reply.desc(), "A");
  }
}

TEST(Rpc, ConcurrentFirstCallsOpenOneConnection) {
  auto conns = std::make_shared<CountConns>();
  RunningServer srv("svc", "A", {}, {conns});
  const int base = conns->Settle();
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr}))}));
  std::barrier start(8);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      start.arrive_and_wait();
      pb::MchInfo reply;
      if (!client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply)) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(conns->n - base, 1);
}

TEST(Rpc, FiltersWrapInOrder) {
  struct Rec : ServerFilter {
    Rec(std::string n, std::vector<std::string>* l, std::mutex* m) : name(std::move(n)), log(l), mu(m) {}
    std::string name;
    std::vector<std::string>* log;
    std::mutex* mu;
    void Note(const std::string& s) {
      std::lock_guard l(*mu);
      log->push_back(name + s);
    }
    RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
      return [this, next](const CallContext& ctx, Message& q, Message& p, Transporter& c)
                 -> asio::awaitable<HandleResult> {
        Note(">");
        auto r = co_await next(ctx, q, p, c);
        Note("<");
        co_return r;
      };
    }
    CloseFunc FilterClose(CloseFunc next) override {
      return [this, next] {
        Note(" close");
        return next();
      };
    }
  };
  std::vector<std::string> log;
  std::mutex mu;
  {
    RunningServer srv("svc", "A", {}, {std::make_shared<Rec>("a", &log, &mu), std::make_shared<Rec>("b", &log, &mu)});
    Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr}))}));
    pb::MchInfo reply;
    ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply));
  }
  EXPECT_EQ(log, (std::vector<std::string>{"a>", "b>", "b<", "a<", "a close", "b close"}));
}

TEST(Rpc, CloseWaitsForRunningRequests) {
  RunningServer srv("svc", "A");
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr}))}));
  pb::MchInfo reply;
  auto call = std::async(std::launch::async,
                         [&] { return client.Call(CallContext::WithTimeout(20s), "svc.Sleep", Arg("300"), &reply); });
  ASSERT_TRUE(Eventually([&] { return srv.svc.started == 1; }));
  EXPECT_FALSE(srv.Stop());
  EXPECT_EQ(srv.svc.calls, 1);  // Close returned only after the running request ended
  EXPECT_FALSE(call.get());     // and it was answered
  EXPECT_EQ(reply.name(), "300");
  EXPECT_EQ(srv.serve_err, ErrConnIsClosed());
  EXPECT_FALSE(srv.server->Close());  // second Close does nothing
  // The connection was closed too: the next call fails fast rather than hanging.
  EXPECT_TRUE(client.Call(CallContext::WithTimeout(1s), "svc.Echo", Arg("x"), &reply));
}

// Close while connections keep arriving: the listener is closed under the accept loop's
// feet, which must neither crash nor hang (and gives ThreadSanitizer builds the chance to
// see the two touch the listener from different threads).
TEST(Rpc, CloseWhileConnectionsArrive) {
  for (int round = 0; round < 20; ++round) {
    RunningServer srv("svc", "A");
    std::atomic<bool> stop{false};
    std::atomic<int> dials{0};
    std::thread dialer([&] {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(srv.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (; !stop; ++dials) {  // refused once the listener is gone
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
      }
    });
    EXPECT_TRUE(Eventually([&] { return dials >= 3; }));  // the accept loop is busy
    EXPECT_FALSE(srv.Stop());
    stop = true;
    dialer.join();
    EXPECT_EQ(srv.serve_err, ErrConnIsClosed());
  }
}

// A transporter whose writes can be made to fail, to show that a connection whose
// sending side broke neither strands its calls nor blocks later ones.
std::atomic<bool> g_fail_writes{false};
class FailingWrites : public Transporter {
 public:
  explicit FailingWrites(asio::io_context& io) : inner_(NewSocketTransporter(io)) {}
  asio::awaitable<Error> Dial(const std::string& n, const std::string& a,
                              std::chrono::steady_clock::time_point by) override {
    return inner_->Dial(n, a, by);
  }
  asio::awaitable<std::pair<Error, size_t>> Read(asio::mutable_buffer b) override { return inner_->Read(b); }
  asio::awaitable<Error> Write(asio::const_buffer b) override {
    if (g_fail_writes) co_return Error("write tcp: broken pipe");
    co_return co_await inner_->Write(b);
  }
  Error Close() override { return inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }

 private:
  std::shared_ptr<Transporter> inner_;
};

TEST(Rpc, WriteFailureFailsCallsAndReconnects) {
  LogCapture log;
  RegisterBuiltins();
  ASSERT_FALSE(RegisterTransporter(
      "failing-writes", [](asio::io_context& io) { return std::make_shared<FailingWrites>(io); },
      NewSocketServerTransporter));
  RunningServer srv("svc", "A");
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr})), WithTransporter("failing-writes")}));
  pb::MchInfo reply;
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply));
  g_fail_writes = true;
  // No deadline: must still come back.
  EXPECT_EQ(client.Call(CallContext{}, "svc.Echo", Arg("x"), &reply).Text(), "write tcp: broken pipe");
  EXPECT_EQ(log.Count("norvane.TransportClient.sendLoop: failed to sending data: write tcp: broken pipe"), 1);
  g_fail_writes = false;
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("again"), &reply));
  EXPECT_EQ(reply.name(), "again");
}

TEST(Rpc, BroadcastWithUnreachableInstanceReturns) {
  LogCapture log;
  RunningServer a("svc", "A"), b("svc", "B");
  std::string dead = "127.0.0.1:" + std::to_string(share::testing::FreePort());
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {a.addr, dead, b.addr}))}));
  BroadcastReply r = client.Broadcast(CallContext{}, "svc.Echo", Arg("all"), pb::MchInfo());
  EXPECT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Succ, 2);
  EXPECT_EQ(r.Fail, 0);
  EXPECT_EQ(r.Total, 3);
  ASSERT_EQ(r.Reply.size(), 2u);
  std::set<std::string> ids;
  for (auto& m : r.Reply) ids.insert(static_cast<pb::MchInfo&>(*m).desc());
  EXPECT_EQ(ids, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(log.Count("norvane.Client.Broadcast: get client error: failed to create filter client"), 1);

  EXPECT_EQ(client.Broadcast(CallContext{}, "none.Echo", Arg("x"), pb::MchInfo()).Err.Text(), "service not found: none");
}

TEST(Rpc, BroadcastDeadlineShorterThanSlowestInstance) {
  RunningServer a("svc", "A"), b("svc", "B"), slow("svc", "S");
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {a.addr, slow.addr, b.addr}))}));
  slow.svc.Hold();  // answers only after the broadcast has given up on it
  auto t0 = std::chrono::steady_clock::now();
  BroadcastReply r = client.Broadcast(CallContext::WithTimeout(2s), "svc.Echo", Arg("x"), pb::MchInfo());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1900ms);
  slow.svc.Release();
  EXPECT_FALSE(r.Err) << r.Err.Text();  // what arrived, no error
  EXPECT_EQ(r.Succ, 2);
  EXPECT_EQ(r.Fail, 0);
  EXPECT_EQ(r.Total, 3);
  std::set<std::string> ids;
  for (auto& m : r.Reply) ids.insert(static_cast<pb::MchInfo&>(*m).desc());
  EXPECT_EQ(ids, (std::set<std::string>{"A", "B"}));

  // Nothing arrived in time: the time-out is the broadcast's error.
  Client only_slow(NewOptions({WithRegistry(RegistryOf("svc", {slow.addr}))}));
  slow.svc.Hold();
  BroadcastReply none = only_slow.Broadcast(CallContext::WithTimeout(500ms), "svc.Echo", Arg("x"), pb::MchInfo());
  slow.svc.Release();
  EXPECT_EQ(none.Err, ErrClientRequestTimeout());
  EXPECT_EQ(none.Succ, 0);
  EXPECT_EQ(none.Total, 1);
}

TEST(Rpc, SendQueueBackPressure) {
  RunningServer srv("svc", "A");
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr})), WithMaxConcurrentRequests(2)}));
  auto done = std::make_shared<DoneQueue>(400);
  std::vector<pb::MchInfo> replies(400);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto [c, e] = client.Go(CallContext{}, "svc.Echo", Arg(std::to_string(t * 100 + i)), &replies[t * 100 + i], done);
        EXPECT_FALSE(e);
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 400; ++i) {
    auto c = done->PopUntil(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->error);
  }
  for (int i = 0; i < 400; ++i) EXPECT_EQ(replies[i].name(), std::to_string(i));
}

TEST(Rpc, HeartbeatsAreSentAndEchoed) {
  auto hb = std::make_shared<CountHeartbeats>();
  RunningServer srv("svc", "A", {}, {hb});
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr})), WithHeartbeatInterval(1)}));
  pb::MchInfo reply;
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply));
  EXPECT_TRUE(Eventually([&] { return hb->n >= 2; }));  // the echo completed the first, so the second followed
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply));
}

// A listener that fails with temporary errors a few times before accepting.
class FlakyListener : public ServerTransporter {
 public:
  explicit FlakyListener(asio::io_context& io) : inner_(NewSocketServerTransporter(io)) {}
  Error Listen(const std::string& n, const std::string& a) override { return inner_->Listen(n, a); }
  asio::awaitable<std::pair<Error, std::shared_ptr<Transporter>>> Accept(asio::io_context& on) override {
    if (fails_ < 4) {
      fails_++;
      co_return std::pair{Error("accept tcp: too many open files", ErrorKind::kPlain, true),
                          std::shared_ptr<Transporter>()};
    }
    co_return co_await inner_->Accept(on);
  }
  Error Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }

 private:
  int fails_ = 0;
  std::shared_ptr<ServerTransporter> inner_;
};

TEST(Rpc, AcceptBackoffOnTemporaryErrors) {
  LogCapture log;
  RegisterBuiltins();
  ASSERT_FALSE(RegisterTransporter("flaky-accept", NewSocketTransporter,
                                   [](asio::io_context& io) { return std::make_shared<FlakyListener>(io); }));
  RunningServer srv("svc", "A", {WithTransporter("flaky-accept")});
  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr}))}));
  pb::MchInfo reply;
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "svc.Echo", Arg("x"), &reply));
  for (const char* d : {"5ms", "10ms", "20ms", "40ms"}) {
    EXPECT_EQ(log.Count(std::string("norvane.TransportServer.serve: accept error: accept tcp: too many open files; "
                                     "retrying in ") + d),
              1)
        << d;
  }
}

// ---------------------------------------------------------------- bounds of a connection

// A peer that announces a huge frame, sends a little of it and stops costs the server the
// bytes it sent, not the length it announced.
TEST(Rpc, AnnouncedFrameIsNotAllocatedUpFront) {
  RunningServer srv("svc", "A");  // frames up to 64 MiB are allowed
  RawConn c(srv.port);
  Message hb, got;
  hb.SetSeq(1);
  hb.SetType(kTypeHeartbeat);
  c.Send(hb);
  ASSERT_TRUE(c.Recv(got));  // this connection's buffer exists
  // The start-up probes' connections may still hold theirs for a moment (on a busy machine
  // there can be more than one): wait until this connection's is the only one.
  ASSERT_TRUE(Eventually([] { return ReadBuffer::HeldBytes() == int64_t(ReadBuffer::kChunk); })) << ReadBuffer::HeldBytes();
  const int64_t base = ReadBuffer::HeldBytes();
  constexpr size_t kSent = 200 * 1024;
  // Announces 60 MiB with an empty header; 200 KiB of body follow, then nothing.
  c.SendRaw(std::string("\xAC\xDF\x00\x00\x03\xC0\x00\x00\x00\x00\x00\x00", 12) + std::string(kSent, 'b'));
  // The buffer has grown to hold what arrived (less the chunk it had)...
  ASSERT_TRUE(Eventually([&] { return ReadBuffer::HeldBytes() - base >= int64_t(kSent - ReadBuffer::kChunk); }))
      << ReadBuffer::HeldBytes() - base;
  // ...and not to the announced size.
  EXPECT_LT(ReadBuffer::HeldBytes() - base, 1 << 20);
}

// Runs requests of method "Gate" one permit at a time and records how many ran at once. A
// request waits for its permit without holding its shard, as a request waiting on a store does.
struct Gate : ServerFilter {
  std::mutex mu;
  std::condition_variable cv;  // the test waits on it
  int running = 0, max_running = 0, permits = 0, done = 0;
  std::vector<std::shared_ptr<shards::OneShot<bool>>> waiting;
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [this, next](const CallContext& ctx, Message& q, Message& p, Transporter& c)
               -> asio::awaitable<HandleResult> {
      if (q.GetMethod() != "Gate") co_return co_await next(ctx, q, p, c);
      {
        std::lock_guard l(mu);
        max_running = std::max(max_running, ++running);
        cv.notify_all();
      }
      for (bool admitted = false; !admitted;) {
        auto shot = shards::OneShot<bool>::Make();
        {
          std::lock_guard l(mu);
          if (permits > 0) {
            --permits;
            --running;
            ++done;
            cv.notify_all();
            admitted = true;
          } else {
            waiting.push_back(shot);
          }
        }
        if (!admitted) co_await shot->Wait();
      }
      co_return HandleResult{true, {}};
    };
  }
  bool WaitUntil(const std::function<bool()>& cond) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, cond);
  }
  void Permit(int n = 1) {
    std::vector<std::shared_ptr<shards::OneShot<bool>>> wake;
    {
      std::lock_guard l(mu);
      permits += n;
      wake.swap(waiting);
      cv.notify_all();
    }
    for (auto& w : wake) w->Set(true);  // each looks for a permit again
  }
};

TEST(Rpc, ConnectionOverItsInflightLimitPausesAndResumes) {
  auto gate = std::make_shared<Gate>();
  RunningServer srv("svc", "A", {WithMaxInflight(2)}, {gate});
  // Whatever happens below, nothing stays held when the server closes.
  std::shared_ptr<void> open_at_end(nullptr, [&](void*) { gate->Permit(1000); });
  RawConn c(srv.port);
  std::string frames;
  for (uint64_t seq = 1; seq <= 5; ++seq) ASSERT_FALSE(TcpProtocol().EncodeMessage(Request(seq, "svc", "Gate", Arg("")), frames));
  c.SendRaw(frames);
  ASSERT_TRUE(gate->WaitUntil([&] { return gate->running == 2; }));
  // Another connection is served while this one waits.
  RawConn other(srv.port);
  other.Send(Request(9, "svc", "Echo", Arg("other")));
  Message got;
  ASSERT_TRUE(other.Recv(got));
  EXPECT_EQ(got.GetSeq(), 9u);
  // Each finished request lets one more in; never more than two run.
  for (int i = 1; i <= 5; ++i) {
    gate->Permit();
    ASSERT_TRUE(gate->WaitUntil([&] { return gate->done == i && gate->running == std::min(2, 5 - i); })) << i;
  }
  std::set<uint64_t> seqs;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(c.Recv(got));
    seqs.insert(got.GetSeq());
  }
  EXPECT_EQ(seqs, (std::set<uint64_t>{1, 2, 3, 4, 5}));
  std::lock_guard l(gate->mu);
  EXPECT_EQ(gate->max_running, 2);
}

// A client that sends requests and never reads the answers: once its socket buffers are
// full the write stalls, and the time-out closes its connection; others are served
// meanwhile.
TEST(Rpc, PeerThatStopsReadingIsCutAfterWriteTimeout) {
  LogCapture log;
  RunningServer srv("svc", "A", {WithWriteTimeout(500ms)});
  constexpr int kCalls = 24;
  const std::string big(1 << 20, 'r');
  RawConn stuck(srv.port, 4096);
  std::string frames;
  for (int i = 1; i <= kCalls; ++i) ASSERT_FALSE(TcpProtocol().EncodeMessage(Request(i, "svc", "Echo", Arg(big)), frames));
  // 24 MiB of answers, far more than the socket buffers hold. The server may cut the
  // connection before it has read every request.
  (void)stuck.TrySendRaw(frames);

  Client client(NewOptions({WithRegistry(RegistryOf("svc", {srv.addr}))}));
  pb::MchInfo reply;
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(10s), "svc.Echo", Arg("fine"), &reply));
  EXPECT_EQ(reply.name(), "fine");

  ASSERT_TRUE(Eventually([&] { return log.Count(": i/o timeout") > 0; }));
  EXPECT_GE(log.Count("norvane.Server.writeMessage: failed to write data for ["), 1);
  // The connection is gone: what the kernel held is readable, then the stream ends short.
  Message got;
  int answers = 0;
  while (stuck.Recv(got, 10s)) ++answers;
  EXPECT_TRUE(stuck.Eof());
  EXPECT_LT(answers, kCalls);
  // The server still serves, and closes without waiting for the stuck peer.
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(10s), "svc.Echo", Arg("again"), &reply));
  EXPECT_FALSE(srv.Stop());
}

}  // namespace
}  // namespace norvane::testing
