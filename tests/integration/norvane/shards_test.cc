// Server and client on the shards: where a request's and a call's coroutine run, that every
// request that wants an answer gets exactly one, and that waits never hold a shard.
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "eventually.h"
#include "helpers.h"
#include "norvane/client.h"

namespace norvane::testing {
namespace {

using share::testing::Eventually;
using Clock = std::chrono::steady_clock;

// The index of the calling thread's shard, -1 off the shards.
int Here() { return shards::Current() ? static_cast<int>(shards::Current()->Index()) : -1; }

int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

template <class T>
T RunOn(shards::Shard& shard, asio::awaitable<T> coro) {
  return asio::co_spawn(shard.Io(), std::move(coro), asio::use_future).get();
}

std::shared_ptr<DefaultRegistry> RegistryOf(const std::string& service, const std::string& addr) {
  auto r = std::make_shared<DefaultRegistry>();
  r->AddService(service, addr);
  return r;
}

// Methods of both kinds. Coroutine methods: Wait (awaits a timer of `name` ms, or 1 ms, and
// notes the shard before and after), Echo (name back, desc = its shard), ThrowCo (throws after
// a wait). Synchronous ones: Block (notes where it ran), ThrowSync, ThrowInt. Deadline notes
// the time left of the call's deadline, or -1 without one.
struct CoService {
  std::mutex mu;
  std::map<std::string, std::pair<int, int>> where;  // request name -> (shard before, after)
  std::vector<int64_t> left_ms;

  asio::awaitable<Error> Wait(const CallContext&, const pb::ArgMch& a, pb::MchInfo* r) {
    const int before = Here();
    int ms = 1;
    if (auto pos = a.name().find(':'); pos != std::string::npos) ms = std::stoi(a.name().substr(pos + 1));
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
    {
      std::lock_guard l(mu);
      where[a.name()] = {before, Here()};
    }
    r->set_name(a.name());
    co_return Error();
  }
  asio::awaitable<Error> Echo(const CallContext&, const pb::ArgMch& a, pb::MchInfo* r) {
    r->set_name(a.name());
    r->set_desc(std::to_string(Here()));
    co_return Error();
  }
  asio::awaitable<Error> ThrowCo(const CallContext&, const pb::ArgMch& a, pb::MchInfo*) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
    throw std::runtime_error("boom after a wait: " + a.name());
  }
  asio::awaitable<Error> Deadline(const CallContext& ctx, const pb::ArgMch&, pb::MchInfo*) {
    std::lock_guard l(mu);
    left_ms.push_back(ctx.deadline ? Ms(*ctx.deadline - Clock::now()) : -1);
    co_return Error();
  }
  Error Block(const CallContext&, const pb::ArgMch& a, pb::MchInfo* r) {
    std::lock_guard l(mu);
    where[a.name()] = {Here(), Here()};
    r->set_name(a.name());
    return {};
  }
  Error ThrowSync(const CallContext&, const pb::ArgMch& a, pb::MchInfo*) { throw std::runtime_error("boom: " + a.name()); }
  Error ThrowInt(const CallContext&, const pb::ArgMch&, pb::MchInfo*) { throw 7; }

  Methods<CoService> Table() {
    return Methods<CoService>(this, "CoService")
        .Add("Wait", &CoService::Wait)
        .Add("Echo", &CoService::Echo)
        .Add("ThrowCo", &CoService::ThrowCo)
        .Add("Deadline", &CoService::Deadline)
        .Add("Block", &CoService::Block)
        .Add("ThrowSync", &CoService::ThrowSync)
        .Add("ThrowInt", &CoService::ThrowInt);
  }
};

// A CoService on 127.0.0.1:<free port>, served by its own thread.
class CoServer {
 public:
  explicit CoServer(std::initializer_list<Option> opts, std::vector<std::shared_ptr<ServerFilter>> filters = {}) {
    auto [s, err] = Server::NewServer("svc", opts);
    EXPECT_FALSE(err) << err.Text();
    server = std::move(s);
    for (auto& f : filters) server->AddFilter(f);
    EXPECT_FALSE(server->Register(svc.Table()));
    port = share::testing::FreePort();
    addr = "127.0.0.1:" + std::to_string(port);
    thread = std::thread([this] { served = server->Serve("tcp", addr); });
    EXPECT_TRUE(share::testing::WaitForPort("127.0.0.1", port, 5s));
  }
  ~CoServer() {
    server->Close();
    thread.join();
  }
  CoService svc;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::string addr;
  std::thread thread;
  Error served;
};

// ---------------------------------------------------------------- the server

// A connection that notes the shard of every read and write made on it, and the shards its
// requests' filter saw: a connection's life must show exactly one.
class NotingConn : public Transporter {
 public:
  explicit NotingConn(std::shared_ptr<Transporter> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Error> Dial(const std::string& n, const std::string& a, Clock::time_point by) override {
    return inner_->Dial(n, a, by);
  }
  asio::awaitable<std::pair<Error, size_t>> Read(asio::mutable_buffer b) override {
    Note(Here());
    return inner_->Read(b);
  }
  asio::awaitable<Error> Write(asio::const_buffer b) override {
    Note(Here());
    return inner_->Write(b);
  }
  asio::awaitable<std::pair<Error, size_t>> WriteSome(asio::const_buffer b) override {
    Note(Here());
    return inner_->WriteSome(b);
  }
  Error Close() override { return inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }

  void Note(int shard, bool request = false) {
    std::lock_guard l(mu_);
    seen_.insert(shard);
    requests_ += request;
  }
  int Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::set<int> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<Transporter> inner_;
  std::mutex mu_;
  std::set<int> seen_;
  int requests_ = 0;
};

std::mutex g_noted_mu;
std::vector<std::shared_ptr<NotingConn>> g_noted;  // every connection the noting listener accepted

class NotingListener : public ServerTransporter {
 public:
  explicit NotingListener(asio::io_context& io) : inner_(NewSocketServerTransporter(io)) {}
  Error Listen(const std::string& n, const std::string& a) override { return inner_->Listen(n, a); }
  asio::awaitable<std::pair<Error, std::shared_ptr<Transporter>>> Accept(asio::io_context& on) override {
    auto [err, conn] = co_await inner_->Accept(on);
    if (err) co_return std::pair{err, conn};
    auto noted = std::make_shared<NotingConn>(conn);
    std::lock_guard l(g_noted_mu);
    g_noted.push_back(noted);
    co_return std::pair{Error(), std::shared_ptr<Transporter>(noted)};
  }
  Error Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }
  asio::any_io_executor GetExecutor() override { return inner_->GetExecutor(); }

 private:
  std::shared_ptr<ServerTransporter> inner_;
};

// Notes, for each request, the shard its handler chain started and ended on, on the request's
// connection.
struct NoteShards : ServerFilter {
  std::mutex mu;
  std::map<std::string, std::pair<int, int>> chain;  // request name -> (start, end)
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [this, next](const CallContext& ctx, Message& q, Message& p, Transporter& c)
               -> asio::awaitable<HandleResult> {
      const int start = Here();
      static_cast<NotingConn&>(c).Note(start, true);
      HandleResult r = co_await next(ctx, q, p, c);
      const int end = Here();
      static_cast<NotingConn&>(c).Note(end);
      pb::ArgMch a;
      a.ParseFromString(q.data);
      std::lock_guard l(mu);
      chain[a.name()] = {start, end};
      co_return r;
    };
  }
};

TEST(NorvaneShards, ARequestStaysOnItsConnectionsShardFromFrameToAnswer) {
  static const bool registered = [] {
    RegisterBuiltins();
    return !RegisterTransporter("noting", NewSocketTransporter,
                                [](asio::io_context& io) { return std::make_shared<NotingListener>(io); });
  }();
  ASSERT_TRUE(registered);
  shards::Runtime rt(3, 2);
  auto notes = std::make_shared<NoteShards>();
  {
    CoServer srv({WithRuntime(rt), WithTransporter("noting")}, {notes});
    // Three connections, each with requests that wait on the shard (a timer) and one whose
    // method blocks, so it runs on the blocking pool and its request comes back.
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(std::make_unique<RawConn>(srv.port));
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 4; ++j) {
        const std::string name = "c" + std::to_string(i) + "r" + std::to_string(j) + ":" + std::to_string(1 + j);
        conns[i]->Send(Request(j + 1, "svc", "Wait", Arg(name)));
      }
      conns[i]->Send(Request(9, "svc", "Block", Arg("c" + std::to_string(i) + "block")));
    }
    for (auto& c : conns) {
      for (int k = 0; k < 5; ++k) {
        Message got;
        ASSERT_TRUE(c->Recv(got, 10s));
        EXPECT_EQ(got.GetStatus(), kStatusOK) << got.GetError();
      }
    }
    // Ours, in the order they were accepted (the start-up probe's made no request).
    std::vector<std::shared_ptr<NotingConn>> served;
    {
      std::lock_guard l(g_noted_mu);
      for (auto& n : g_noted) {
        if (n->Requests() > 0) served.push_back(n);
      }
    }
    ASSERT_EQ(served.size(), 3u);
    std::set<int> placed;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      EXPECT_EQ(served[i]->Requests(), 5);
      // Its reads, writes and every request's start and end: one shard.
      const std::set<int> seen = served[i]->Seen();
      ASSERT_EQ(seen.size(), 1u);
      const int shard = *seen.begin();
      EXPECT_GE(shard, 0);
      placed.insert(shard);
      std::lock_guard nl(notes->mu);
      std::lock_guard sl(srv.svc.mu);
      for (int j = 0; j < 4; ++j) {
        const std::string name = "c" + std::to_string(i) + "r" + std::to_string(j) + ":" + std::to_string(1 + j);
        EXPECT_EQ(notes->chain[name], std::make_pair(shard, shard)) << name;
        EXPECT_EQ(srv.svc.where[name], std::make_pair(shard, shard)) << name;  // the method, across its wait
      }
      const std::string block = "c" + std::to_string(i) + "block";
      EXPECT_EQ(srv.svc.where[block], std::make_pair(-1, -1));  // a blocking method ran off the shards
      EXPECT_EQ(notes->chain[block], std::make_pair(shard, shard));
    }
    // Connections are spread over the shards.
    EXPECT_EQ(placed.size(), 3u);
  }
  std::lock_guard l(g_noted_mu);
  g_noted.clear();
}

// A method that throws, synchronous (on the blocking pool or inline) or a coroutine, is
// answered with a system error naming it, logged once; the connection serves on, and a call
// that asked for no answer gets none.
TEST(NorvaneShards, AThrowingMethodIsAnsweredOnceAndTheConnectionServesOn) {
  struct Case {
    const char* method;
    std::string want;
  };
  const Case cases[] = {
      {"ThrowSync", "method svc.ThrowSync threw: boom: x"},
      {"ThrowInt", "method svc.ThrowInt threw: a non-standard exception"},
      {"ThrowCo", "method svc.ThrowCo threw: boom after a wait: x"},
  };
  for (bool inlined : {false, true}) {
    LogCapture log;
    CoServer srv({WithInlineHandlers(inlined)});
    RawConn c(srv.port);
    uint64_t seq = 0;
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.method) + (inlined ? " inline" : " on the blocking pool"));
      c.Send(Request(++seq, "svc", k.method, Arg("x")));
      Message got;
      ASSERT_TRUE(c.Recv(got, 5s));
      EXPECT_EQ(got.GetSeq(), seq);
      EXPECT_EQ(got.GetType(), kTypeResponse);
      EXPECT_EQ(got.GetStatus(), kStatusSystemError);
      EXPECT_EQ(got.GetError(), k.want);
      EXPECT_TRUE(got.data.empty());
      EXPECT_EQ(log.Count("norvane.Server.writeErrorResponse: server.requestHandle: " + k.want), 1);

      // Asked for no answer: none comes, the log still says what happened.
      Message ign = Request(++seq, "svc", k.method, Arg("x"));
      ign.SetMeta("norvane_ignore_reply", "yes");
      c.Send(ign);
      // The same connection goes on: the next frame back is the answer to the next request.
      c.Send(Request(++seq, "svc", "Echo", Arg("after")));
      ASSERT_TRUE(c.Recv(got, 5s));
      EXPECT_EQ(got.GetSeq(), seq);
      EXPECT_EQ(got.GetStatus(), kStatusOK);
      EXPECT_TRUE(Eventually([&] { return log.Count("norvane.Server.requestHandle: " + k.want) == 1; }));
    }
    // Through a client: a system-level error with the same text.
    Client client(NewOptions({WithRegistry(RegistryOf("svc", srv.addr))}));
    pb::MchInfo reply;
    Error e = client.Call(CallContext::WithTimeout(5s), "svc.ThrowCo", Arg("x"), &reply);
    EXPECT_TRUE(e.IsSystemLevel());
    EXPECT_EQ(e.Text(), "method svc.ThrowCo threw: boom after a wait: x");
    ASSERT_FALSE(client.Call(CallContext::WithTimeout(5s), "svc.Echo", Arg("again"), &reply));
    EXPECT_EQ(reply.name(), "again");
  }
}

// Filters between the connection and the method: one that answers nothing and one that throws.
struct Misbehave : ServerFilter {
  RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) override {
    return [next](const CallContext& ctx, Message& q, Message& p, Transporter& c) -> asio::awaitable<HandleResult> {
      if (q.GetMethod() == "Quiet") co_return HandleResult{false, {}};
      if (q.GetMethod() == "Explode") throw std::logic_error("the filter broke");
      co_return co_await next(ctx, q, p, c);
    };
  }
};

TEST(NorvaneShards, AHandlerThatEndsWithoutAnsweringIsAnsweredOnce) {
  LogCapture log;
  CoServer srv({}, {std::make_shared<Misbehave>()});
  RawConn c(srv.port);
  struct Case {
    const char* method;
    std::string want;
  } cases[] = {
      {"Quiet", "method svc.Quiet ended without answering"},
      {"Explode", "method svc.Explode threw: the filter broke"},
  };
  uint64_t seq = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method);
    c.Send(Request(++seq, "svc", k.method, Arg("x")));
    Message got;
    ASSERT_TRUE(c.Recv(got, 5s));
    EXPECT_EQ(got.GetSeq(), seq);
    EXPECT_EQ(got.GetStatus(), kStatusSystemError);
    EXPECT_EQ(got.GetError(), k.want);
    EXPECT_EQ(log.Count("norvane.Server.writeErrorResponse: server.requestHandle: " + k.want), 1);
    // Once: the next frame is the heartbeat's echo, not a second answer.
    Message hb;
    hb.SetSeq(++seq);
    hb.SetType(kTypeHeartbeat);
    c.Send(hb);
    ASSERT_TRUE(c.Recv(got, 5s));
    EXPECT_EQ(got.GetSeq(), seq);
    EXPECT_EQ(got.GetType(), kTypeHeartbeat);
  }
  // Asked for no answer, a request that ends without one is left unanswered.
  Message ign = Request(++seq, "svc", "Quiet", Arg("x"));
  ign.SetMeta("norvane_ignore_reply", "");
  c.Send(ign);
  c.Send(Request(++seq, "svc", "Echo", Arg("next")));
  Message got;
  ASSERT_TRUE(c.Recv(got, 5s));
  EXPECT_EQ(got.GetSeq(), seq);
  EXPECT_EQ(got.GetStatus(), kStatusOK);
}

// A caller may say how long it still waits (metadata "norvane_timeout_ms"): the method's context
// gets that deadline; anything else gives it none.
TEST(NorvaneShards, TheCallersTimeLeftBecomesTheRequestsDeadline) {
  CoServer srv({});
  RawConn c(srv.port);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    int64_t at_least, at_most;  // time left seen by the method, -1 for none
  } cases[] = {
      {"250 ms", "250", 150, 250},
      {"no entry", std::nullopt, -1, -1},
      {"not a number", "soon", -1, -1},
      {"negative", "-5", -1, -1},
  };
  uint64_t seq = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Message m = Request(++seq, "svc", "Deadline", Arg("x"));
    if (k.value) m.SetMeta("norvane_timeout_ms", *k.value);
    c.Send(m);
    Message got;
    ASSERT_TRUE(c.Recv(got, 5s));
    std::lock_guard l(srv.svc.mu);
    ASSERT_EQ(srv.svc.left_ms.size(), seq);
    EXPECT_GE(srv.svc.left_ms.back(), k.at_least);
    EXPECT_LE(srv.svc.left_ms.back(), k.at_most);
  }
}

// ---------------------------------------------------------------- the client

// Counts accepted connections (the start-up probe included).
struct CountConns : ServerFilter {
  std::atomic<int> n{0};
  ServeTransportFunc FilterServeTransport(ServeTransportFunc next) override {
    return [this, next](TransportServer& ts, std::shared_ptr<Transporter> c) {
      n++;
      return next(ts, std::move(c));
    };
  }
};

// A call made by a coroutine on a shard runs on that shard's own connection and resumes there;
// from a coroutine elsewhere it goes through the client's home shard and resumes on the
// caller's executor.
TEST(NorvaneShards, AnAwaitableCallResumesOnItsCallersShard) {
  auto conns = std::make_shared<CountConns>();
  CoServer srv({}, {conns});
  ASSERT_TRUE(Eventually([&] { return conns->n >= 1; }));
  const int base = conns->n;
  shards::Runtime rt(2, 1);
  Client client(NewOptions({WithRegistry(RegistryOf("svc", srv.addr)), WithRuntime(rt)}));
  for (int round = 0; round < 2; ++round) {
    for (unsigned i = 0; i < rt.Size(); ++i) {
      SCOPED_TRACE("shard " + std::to_string(i) + ", round " + std::to_string(round));
      auto [before, after, err] = RunOn(rt.At(i), [&client]() -> asio::awaitable<std::tuple<int, int, Error>> {
        const int before = Here();
        pb::MchInfo reply;
        Error e = co_await client.CallAsync(CallContext::WithTimeout(5s), "svc.Echo", Arg("hi"), &reply);
        if (!e && reply.name() != "hi") e = Error("wrong reply: " + reply.name());
        co_return std::tuple{before, Here(), e};
      }());
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(before, static_cast<int>(i));
      EXPECT_EQ(after, static_cast<int>(i));
    }
  }
  // One connection per calling shard, kept for the second round.
  EXPECT_EQ(conns->n - base, 2);
  EXPECT_EQ(client.ConnectionCount(), 2u);

  // A coroutine on an io_context of its own (no shard of the client's runtime).
  asio::io_context own;
  // (Coroutines started here and awaited later take what they use as parameters: a lambda's
  // captures die with the lambda at the end of the statement.)
  auto fut = asio::co_spawn(
      own,
      [](Client& client) -> asio::awaitable<std::pair<bool, Error>> {
        const auto me = std::this_thread::get_id();
        pb::MchInfo reply;
        Error e = co_await client.CallAsync(CallContext::WithTimeout(5s), "svc.Echo", Arg("from afar"), &reply);
        co_return std::pair{std::this_thread::get_id() == me && shards::Current() == nullptr, e};
      }(client),
      asio::use_future);
  own.run();
  auto [same_thread, err] = fut.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_TRUE(same_thread);
  client.Close();
}

// Many calls at once from coroutines on every shard, answered out of order: each gets its own
// reply.
TEST(NorvaneShards, ConcurrentAwaitableCallsFromSeveralShardsGetTheirOwnReplies) {
  CoServer srv({});
  shards::Runtime rt(3, 1);
  Client client(NewOptions({WithRegistry(RegistryOf("svc", srv.addr)), WithRuntime(rt)}));
  constexpr int kPerShard = 150;
  std::atomic<int> right{0}, wrong{0};
  std::vector<std::future<void>> done;
  for (unsigned s = 0; s < rt.Size(); ++s) {
    for (int i = 0; i < kPerShard; ++i) {
      // Waits of 1-5 ms on the server: the answers come back in another order.
      const std::string name = "s" + std::to_string(s) + "i" + std::to_string(i) + ":" + std::to_string(1 + i % 5);
      done.push_back(asio::co_spawn(
          rt.At(s).Io(),
          [](Client& client, std::atomic<int>& right, std::atomic<int>& wrong, std::string name,
             int shard) -> asio::awaitable<void> {
            pb::MchInfo reply;
            Error e = co_await client.CallAsync(CallContext::WithTimeout(20s), "svc.Wait", Arg(name), &reply);
            (!e && reply.name() == name && Here() == shard ? right : wrong)++;
          }(client, right, wrong, name, static_cast<int>(s)),
          asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(right.load(), 3 * kPerShard);
  EXPECT_EQ(wrong.load(), 0);
  client.Close();
}

// A dial to a host that never answers gives up at the call's deadline (or the dial time-out),
// and while it waits the shard goes on with its other work.
TEST(NorvaneShards, AnAwaitableCallsDialIsBoundedAndDoesNotHoldItsShard) {
  Blackhole hole;
  shards::Runtime rt(1, 1);
  struct Case {
    const char* name;
    CallContext ctx;
    std::chrono::milliseconds at_least, at_most;
  };
  const Case cases[] = {
      {"deadline 300 ms", CallContext::WithTimeout(300ms), 250ms, 1500ms},
      {"no deadline", CallContext{}, 900ms, 3000ms},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client lone(NewOptions({WithRegistry(RegistryOf("svc", hole.addr)), WithRuntime(rt)}));
    std::atomic<bool> dialling{true};
    std::atomic<int> ticks{0};
    // Another coroutine on the same (only) shard, ticking every 10 ms while the dial waits.
    auto ticker = asio::co_spawn(
        rt.At(0).Io(),
        [](std::atomic<bool>& dialling, std::atomic<int>& ticks) -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          while (dialling) {
            t.expires_after(10ms);
            co_await t.async_wait(asio::use_awaitable);
            ticks++;
          }
        }(dialling, ticks),
        asio::use_future);
    auto [took, err] = Within(20s, [&] {
      return RunOn(rt.At(0), [&]() -> asio::awaitable<std::pair<Clock::duration, Error>> {
        const auto t0 = Clock::now();
        pb::MchInfo reply;
        Error e = co_await lone.CallAsync(k.ctx, "svc.Echo", Arg("x"), &reply);
        co_return std::pair{Clock::now() - t0, e};
      }());
    });
    dialling = false;
    ticker.get();
    EXPECT_EQ(err.Text(), "failed to create filter client: dial tcp " + hole.addr + ": i/o timeout");
    EXPECT_GE(Ms(took), k.at_least.count());
    EXPECT_LE(Ms(took), k.at_most.count());
    EXPECT_GE(ticks.load(), 10) << "the shard was held during the dial";
  }
}

// The blocking entries wait with the thread: on a shard they would stall every connection of
// it, and the test build stops the process there, naming the call.
TEST(NorvaneShardsDeathTest, TheBlockingClientCalledOnAShardAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void(Client&)> call;
  } cases[] = {
      {"norvane Client.Call",
       [](Client& c) {
         pb::MchInfo r;
         c.Call(CallContext::WithTimeout(1s), "svc.Echo", Arg("x"), &r);
       }},
      {"norvane Client.Go", [](Client& c) { c.Go(CallContext::WithTimeout(1s), "svc.Echo", Arg("x"), nullptr); }},
      {"norvane Client.Broadcast",
       [](Client& c) { c.Broadcast(CallContext::WithTimeout(1s), "svc.Echo", Arg("x"), pb::MchInfo()); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_DEATH(
        {
          shards::Runtime rt(1, 1);
          Client client(NewOptions({WithRegistry(RegistryOf("svc", "127.0.0.1:1")), WithRuntime(rt)}));
          RunOn(rt.At(0), [&]() -> asio::awaitable<int> {
            k.call(client);
            co_return 0;
          }());
        },
        std::string("blocking call on shard 0: ") + k.what);
  }
}

}  // namespace
}  // namespace norvane::testing
