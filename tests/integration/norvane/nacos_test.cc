// The Nacos path end to end: nacos-lite as the naming server, the naming client and
// registry adapter, servers announcing themselves, clients following changes, and the
// mchsrv and sharectl tools.
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>

#include "helpers.h"
#include "nacos/naming_client.h"
#include "norvane/client.h"
#include "norvane/registry/nacos.h"

namespace norvane::testing {
namespace {

std::string Tool(const std::string& name) { return share::testing::BinDir() + "/tools/" + name + "/" + name; }

// How long nacos-lite keeps an instance that stopped beating. The default is far longer than
// any case runs, so that servers beating at the client's usual 5 s stay listed however slow
// the machine; the expiry case asks for short times and keeps its own client beating.
struct Expiry {
  double unhealthy_after = 60;
  double remove_after = 120;
  double beat_delay = 0;  // nacos-lite holds each beat this long before answering
};

class NacosLite {
 public:
  explicit NacosLite(uint16_t p = share::testing::FreePort(), Expiry e = {})
      : port(p), proc(Tool("nacos-lite"), Args(p, e)) {
    EXPECT_TRUE(share::testing::WaitForPort("127.0.0.1", port, 20s)) << proc.Output();
  }
  explicit NacosLite(Expiry e) : NacosLite(share::testing::FreePort(), e) {}
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  // A counter of nacos-lite's metrics answer: "listRequests", "registrations", "beats",
  // "beatsInFlight", "instanceCount".
  int64_t Metric(const char* name) {
    std::string cmd = "curl -s http://127.0.0.1:" + std::to_string(port) + "/nacos/v1/ns/operator/metrics";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (f && fgets(buf, sizeof buf, f)) out += buf;
    if (f) pclose(f);
    auto v = boost::json::parse(out);
    return v.as_object().at(name).to_number<int64_t>();
  }
  uint64_t ListRequests() { return static_cast<uint64_t>(Metric("listRequests")); }
  uint16_t port;
  Process proc;

 private:
  static std::vector<std::string> Args(uint16_t port, const Expiry& e) {
    std::vector<std::string> args = {"--listen",       "127.0.0.1:" + std::to_string(port),
                                     "--unhealthy-after", std::to_string(e.unhealthy_after),
                                     "--remove-after",   std::to_string(e.remove_after),
                                     "--check-interval", "0.1"};
    if (e.beat_delay > 0) args.insert(args.end(), {"--beat-delay", std::to_string(e.beat_delay)});
    return args;
  }
};

std::shared_ptr<NacosRegistry> Registry(const NacosLite& n, const std::string& ns, uint64_t poll_ms = 100) {
  auto [r, err] = NewRegistryWithDefaultConfig(ns, "127.0.0.1", n.port, poll_ms);
  EXPECT_FALSE(err);
  return r;
}

TEST(Nacos, ClientFollowsInstancesJoiningAndLeaving) {
  NacosLite nacos;
  auto watch = Registry(nacos, "t1");
  std::mutex mu;
  std::vector<ServiceChanged> changes;
  watch->OnChange([&](const std::vector<ServiceChanged>& c) {
    std::lock_guard l(mu);
    changes.insert(changes.end(), c.begin(), c.end());
  });
  Client client(NewOptions({WithRegistry(watch)}));

  auto a = std::make_unique<RunningServer>("echo", "A", std::initializer_list<Option>{WithRegistry(Registry(nacos, "t1"))});
  pb::MchInfo reply;
  ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "echo.Echo", Arg("x"), &reply));
  EXPECT_EQ(reply.desc(), "A");

  RunningServer b("echo", "B", {WithRegistry(Registry(nacos, "t1"))});
  ASSERT_TRUE(Eventually([&] { return watch->GetServices("echo")->size() == 2; }));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].Type, ServiceChangedType::JOIN);
    EXPECT_EQ(changes[0].Changed.Value.at(0).Addr, b.addr);
  }

  const std::string a_addr = a->addr;
  a->Stop();  // deregisters
  a.reset();
  ASSERT_TRUE(Eventually([&] { return watch->GetServices("echo")->size() == 1; }));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1].Type, ServiceChangedType::LEAVE);
    ASSERT_EQ(changes[1].Changed.Value.size(), 1u);
    EXPECT_EQ(changes[1].Changed.Value[0].Addr, a_addr);
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(client.Call(CallContext::WithTimeout(3s), "echo.Echo", Arg("x"), &reply));
    EXPECT_EQ(reply.desc(), "B");
  }
}

TEST(Nacos, EmptyAtFirstThenAppears_AndExpiry) {
  NacosLite nacos(Expiry{.unhealthy_after = 1.5, .remove_after = 3});
  auto watch = Registry(nacos, "");
  EXPECT_TRUE(watch->GetServices("later")->empty());
  Client client(NewOptions({WithRegistry(watch)}));
  pb::MchInfo reply;
  EXPECT_EQ(client.Call(CallContext::WithTimeout(1s), "later.Echo", Arg("x"), &reply), ErrServiceListEmpty());

  // An instance announced and kept alive by its client's beats shows up; once that client is
  // gone (no deregistration, no more beats) it expires.
  nacos::ClientConfig cc;
  cc.beat_interval_ms = 100;
  auto [raw, err] = nacos::NamingClient::Create(cc, {{"127.0.0.1", nacos.port, "/nacos"}});
  ASSERT_TRUE(err.empty());
  nacos::RegisterInstanceParam p;
  p.ip = "10.1.2.3";
  p.port = 7000;
  p.service_name = "later";
  ASSERT_TRUE(raw->RegisterInstance(p).first);
  ASSERT_TRUE(Eventually([&] { return watch->GetServices("later")->size() == 1; }, 10s));
  EXPECT_EQ(watch->GetServices("later")->at(0).Key, "later@10.1.2.3:7000");
  raw.reset();
  ASSERT_TRUE(Eventually([&] { return watch->GetServices("later")->empty(); }, 15s));
}

// Stands on a port and hangs up on whoever connects, counting them: a naming server that is not
// there, which the test can see being called. A beat that meets it fails as one that met a
// closed port does.
class Nobody {
 public:
  explicit Nobody(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port;
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;  // the listener was shut down
        if (calls_ == 0) first_ = std::chrono::steady_clock::now().time_since_epoch().count();
        ::close(c);
        ++calls_;
      }
    });
  }
  ~Nobody() { Close(); }
  // Frees the port for the next server.
  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  int Calls() const { return calls_; }
  // When the first caller was hung up on; valid once Calls() > 0.
  std::chrono::steady_clock::time_point First() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(first_.load()));
  }

 private:
  int fd_ = -1;
  std::atomic<int> calls_{0};
  std::atomic<std::chrono::steady_clock::rep> first_{0};
  std::thread thread_;
};

// A naming server that restarts has forgotten every instance. A beat that found it gone makes
// the next one come within a second, so an instance beating every 5 s is listed again soon after
// the server's return rather than up to a whole interval later.
TEST(Nacos, RestartedServerRelearnsInstancesSoon) {
  const uint16_t port = share::testing::FreePort();
  auto first = std::make_unique<NacosLite>(port);
  nacos::ClientConfig cc;  // the usual 5 s beat
  auto [raw, err] = nacos::NamingClient::Create(cc, {{"127.0.0.1", port, "/nacos"}});
  ASSERT_TRUE(err.empty());
  nacos::RegisterInstanceParam p;
  p.ip = "10.1.2.4";
  p.port = 7001;
  p.service_name = "phoenix";
  ASSERT_TRUE(raw->RegisterInstance(p).first);
  first->proc.Stop(SIGKILL);
  first.reset();
  // The next beat meets nobody; the server comes back only once it has.
  auto nobody = std::make_unique<Nobody>(port);
  ASSERT_TRUE(Eventually([&] { return nobody->Calls() > 0; }));
  const auto missed = nobody->First();
  nobody.reset();
  NacosLite second(port);
  ASSERT_TRUE(Eventually([&] { return second.Metric("instanceCount") == 1; }));
  // The regular beat would come 5 s after the missed one; the retry comes a second after it,
  // or a second after a retry that still found the port empty.
  EXPECT_LT(std::chrono::steady_clock::now() - missed, 4500ms) << "re-announced only at the next regular beat";
}

// A withdrawal while a beat is on its way: the server answers that beat only after the
// instance is gone (20404, "not found"). Once DeregisterInstance has returned, the client must
// neither beat the instance again nor announce it anew.
TEST(Nacos, WithdrawnInstanceStaysWithdrawn) {
  NacosLite nacos(Expiry{.beat_delay = 1});
  nacos::ClientConfig cc;
  cc.beat_interval_ms = 50;
  const std::vector<nacos::ServerConfig> servers = {{"127.0.0.1", nacos.port, "/nacos"}};
  auto [raw, err] = nacos::NamingClient::Create(cc, servers);
  ASSERT_TRUE(err.empty());
  nacos::RegisterInstanceParam p;
  p.ip = "10.9.9.9";
  p.port = 7100;
  p.service_name = "withdrawn";
  ASSERT_TRUE(raw->RegisterInstance(p).first);
  ASSERT_TRUE(Eventually([&] { return nacos.Metric("beatsInFlight") > 0; }));

  nacos::DeregisterInstanceParam d;
  d.ip = p.ip;
  d.port = p.port;
  d.service_name = p.service_name;
  ASSERT_TRUE(raw->DeregisterInstance(d).first);
  const int64_t registrations = nacos.Metric("registrations");
  EXPECT_EQ(registrations, 1);

  // What the client does with the held beat's answer, and with any round that still carried the
  // instance, shows before a later beat of the same client: a sentinel announced after the
  // withdrawal, which the server is then made to forget. The client beats the instances of a
  // round one after another, the withdrawn one's name first, so once the sentinel's beat has
  // been answered "not found" and the sentinel announced again, every such beat and its answer
  // are behind us. A beat of the withdrawn instance would have been answered "not found" too,
  // and announced it again.
  nacos::RegisterInstanceParam sentinel = p;
  sentinel.service_name = "withdrawn-sentinel";
  ASSERT_TRUE(raw->RegisterInstance(sentinel).first);
  auto [other, oerr] = nacos::NamingClient::Create({}, servers);
  ASSERT_TRUE(oerr.empty());
  nacos::DeregisterInstanceParam forget = d;
  forget.service_name = sentinel.service_name;
  ASSERT_TRUE(other->DeregisterInstance(forget).first);
  auto listed = [&](const std::string& service) {
    nacos::SelectInstancesParam sp;
    sp.service_name = service;
    return !other->SelectInstances(sp).first.empty();
  };
  ASSERT_TRUE(Eventually([&] { return listed(sentinel.service_name); }));

  EXPECT_FALSE(listed(p.service_name)) << "the withdrawn instance was announced again";
  EXPECT_EQ(nacos.Metric("registrations"), registrations + 2) << "announced: the sentinel, twice, and nothing else";
  EXPECT_EQ(nacos.Metric("instanceCount"), 1);
}

// A subscription made after the caller's own lookup must push a change that happened in
// between: the caller holds the old list, so the first poll hands over the current one.
TEST(Nacos, ChangeBetweenLookupAndSubscriptionIsPushed) {
  NacosLite nacos;
  nacos::ClientConfig cc;
  cc.subscribe_poll_interval_ms = 100;
  cc.update_cache_when_empty = true;
  auto [raw, err] = nacos::NamingClient::Create(cc, {{"127.0.0.1", nacos.port, "/nacos"}});
  ASSERT_TRUE(err.empty());
  nacos::RegisterInstanceParam a;
  a.ip = "10.0.1.1";
  a.port = 81;
  a.service_name = "between";
  ASSERT_TRUE(raw->RegisterInstance(a).first);
  nacos::SelectInstancesParam sp;
  sp.service_name = "between";
  ASSERT_EQ(raw->SelectInstances(sp).first.size(), 1u);  // what the caller holds

  nacos::RegisterInstanceParam b = a;
  b.ip = "10.0.1.2";
  ASSERT_TRUE(raw->RegisterInstance(b).first);

  std::mutex mu;
  std::vector<size_t> pushed;
  nacos::SubscribeParam sub;
  sub.service_name = "between";
  sub.callback = [&](const std::vector<nacos::Instance>& list, const std::string&) {
    std::lock_guard l(mu);
    pushed.push_back(list.size());
  };
  ASSERT_EQ(raw->Subscribe(sub), "");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !pushed.empty();
  }, 10s));
  std::lock_guard l(mu);
  EXPECT_EQ(pushed.front(), 2u);
}

TEST(Nacos, NamespacesAndGroupsAreApart) {
  NacosLite nacos;
  auto [raw, err] = nacos::NamingClient::Create({}, {{"127.0.0.1", nacos.port, "/nacos"}});
  ASSERT_TRUE(err.empty());
  nacos::RegisterInstanceParam p;
  p.ip = "10.0.0.1";
  p.port = 80;
  p.service_name = "svc";
  p.group_name = "G2";
  ASSERT_TRUE(raw->RegisterInstance(p).first);
  nacos::SelectInstancesParam sp;
  sp.service_name = "svc";
  EXPECT_EQ(raw->SelectInstances(sp).second, "instance list is empty!");  // default group
  sp.group_name = "G2";
  EXPECT_EQ(raw->SelectInstances(sp).first.size(), 1u);
  EXPECT_TRUE(Registry(nacos, "other")->GetServices("svc")->empty());

  // Concurrent first lookups of one name share a single selection; subscribing lists
  // nothing of its own.
  auto r = Registry(nacos, "", 60000);
  uint64_t before = nacos.ListRequests();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { r->GetServices("shared"); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(nacos.ListRequests() - before, 1u);
}

// Nacos unreachable at the first lookup: the failure is logged and the lookup answers
// empty, but the name is asked for again later instead of staying empty for good.
TEST(Nacos, FirstLookupFailureIsRetried) {
  LogCapture log;
  const uint16_t port = share::testing::FreePort();
  auto [r, err] = NewRegistryWithDefaultConfig("", "127.0.0.1", port, 100);
  ASSERT_FALSE(err);
  EXPECT_TRUE(r->GetServices("svc")->empty());
  EXPECT_EQ(log.Count("norvane.registry.nacos: failed to select instances, service: svc, error: failed to select "
                      "instance: "),
            1);
  NacosLite nacos(port);
  nacos::ClientConfig cc;
  cc.beat_interval_ms = 200;  // stays healthy under the test's short expiry
  auto [raw, rerr] = nacos::NamingClient::Create(cc, {{"127.0.0.1", port, "/nacos"}});
  nacos::RegisterInstanceParam p;
  p.ip = "10.0.0.7";
  p.port = 81;
  p.service_name = "svc";
  ASSERT_TRUE(raw->RegisterInstance(p).first);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return r->GetServices("svc")->size() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // a second later, with room for a loaded machine
}

TEST(Tools, MchsrvAndSharectl) {
  NacosLite nacos;
  std::string data = ::testing::TempDir() + "merchants_" + std::to_string(::getpid()) + ".yaml";
  std::ofstream(data) << "m001: {id: 1, name: demo, secret: s3cret, only_success: true}\n"
                         "\"m002\": {\"id\": 2, \"name\": \"json-style\"}\n";
  uint16_t port = share::testing::FreePort();
  Process mch(Tool("mchsrv"), {"--data", data, "--listen", "127.0.0.1:" + std::to_string(port), "--nacos",
                               nacos.Addr(), "--namespace", "dev"});
  ASSERT_TRUE(share::testing::WaitForPort("127.0.0.1", port, 20s)) << mch.Output();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;
  } cases[] = {
      {{"call", "--nacos", nacos.Addr(), "--namespace", "dev", "mchsrv.GetMchInfo", R"({"name":"m001"})"},
       0,
       R"({"id":1,"name":"demo","secret":"******","only_success":true})"},
      {{"call", "--addr", "127.0.0.1:" + std::to_string(port), "--show-secrets", "mchsrv.GetMchInfo",
        R"({"name":"m001"})"},
       0,
       R"("secret":"s3cret")"},
      {{"call", "--addr", "127.0.0.1:" + std::to_string(port), "mchsrv.GetMchInfo", R"({"name":"m002"})"},
       0,
       R"({"id":2,"name":"json-style"})"},
      {{"call", "--addr", "127.0.0.1:" + std::to_string(port), "mchsrv.GetMchInfo", R"({"name":"zz"})"},
       1,
       "merchant not found: zz"},
      {{"call", "--nacos", nacos.Addr(), "mchsrv.GetMchInfo", R"({"name":"m001"})"}, 1, "service list is empty"},
      {{"call", "--addr", "127.0.0.1:" + std::to_string(port), "mchsrv.GetMchInfo", "{bad"}, 2, "bad JSON"},
      {{"call", "--addr", "127.0.0.1:" + std::to_string(port), "mchsrv.Nope", "{}"}, 2, "unknown method Nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Process ctl(Tool("sharectl"), c.args);
    EXPECT_EQ(ctl.Wait(), c.status);
    EXPECT_NE(ctl.Output().find(c.out_has), std::string::npos) << ctl.Output();
  }
  EXPECT_EQ(mch.Stop(), 0);
  EXPECT_EQ(mch.Output().find("s3cret"), std::string::npos) << "the secret must never be logged";

  std::ofstream(data) << "m001: {id: 1, nmae: typo}\n";
  Process bad(Tool("mchsrv"), {"--data", data, "--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Output().find("merchant m001: unknown field nmae"), std::string::npos);
}

}  // namespace
}  // namespace norvane::testing
