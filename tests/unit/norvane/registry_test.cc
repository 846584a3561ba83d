// In-memory registry, change computation, LRU, address handling, balancer.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "iface_list.h"
#include "norvane/address.h"
#include "norvane/options.h"
#include "norvane/registry/nacos.h"
#include "norvane/registry/registry.h"
#include "norvane/server.h"

namespace norvane {
namespace {

// Covers how service instances are stored, compared, chosen and addressed. Inst builds an instance
// whose key is name@address, and the registry, diff and balancer tests all feed on such lists.
// DefaultRegistry reports its changes to a callback, ServicesDiffSet works out the same kind of
// changes from an old and a new list, and DefaultBalancer picks one entry from a list. The address
// tests pin how a listen address is parsed and completed, including the refusal of addresses
// without a usable port.
ServiceInfo Inst(const std::string& name, const std::string& addr) { return {name + "@" + addr, name, addr, {}}; }

TEST(DefaultRegistry, ListsAddsAndNotifies) {
  DefaultRegistry r;
  std::vector<ServiceChanged> seen;
  // Appends into a local vector that is read without waiting, so the test relies on the callback
  // running inside the Add and Del calls.
  r.OnChange([&](const std::vector<ServiceChanged>& c) { seen.insert(seen.end(), c.begin(), c.end()); });
  r.AddService("svc", "10.0.0.1:80");
  r.AddService("svc", "10.0.0.1:80");  // no duplicate test
  r.AddService("", "10.0.0.2:80");     // ignored
  EXPECT_EQ(r.GetServices("svc")->size(), 2u);
  // An unknown name gives an empty list, not a null pointer, so the result can be dereferenced
  // directly.
  EXPECT_EQ(r.GetServices("none")->size(), 0u);
  // The lookup goes by address alone: a name that was never added still finds the instance, and
  // its stored key is returned.
  ASSERT_TRUE(r.GetService("whatever", "10.0.0.1:80"));
  EXPECT_EQ(r.GetService("x", "10.0.0.1:80")->Key, "svc@10.0.0.1:80");
  EXPECT_FALSE(r.GetService("svc", "10.0.0.9:80"));
  r.DelServices("svc");
  EXPECT_EQ(r.GetServices("svc")->size(), 0u);
  // Two joins and one leave: the add with an empty name notifies nobody, and removing the service
  // reports both instances in a single change.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(ToString(seen[0].Type), "JOIN");
  EXPECT_EQ(seen[2].Type, ServiceChangedType::LEAVE);
  EXPECT_EQ(seen[2].Changed.Value.size(), 2u);
  EXPECT_EQ(ToString(static_cast<ServiceChangedType>(7)), "7");
}

TEST(ServicesDiffSet, JoinThenLeave) {
  ServiceList three = {Inst("s", "a:1"), Inst("s", "b:1"), Inst("s", "c:1")};
  auto one_left = ServicesDiffSet(three, {Inst("s", "a:1"), Inst("s", "c:1")});
  ASSERT_EQ(one_left.size(), 1u);
  EXPECT_EQ(one_left[0].Type, ServiceChangedType::LEAVE);
  EXPECT_EQ(one_left[0].Changed.Key, "s");
  ASSERT_EQ(one_left[0].Changed.Value.size(), 1u);
  EXPECT_EQ(one_left[0].Changed.Value[0].Addr, "b:1");

  // One change per type, each carrying all its instances. The join comes first, so a listener
  // applying them in order has d:1 and e:1 before it drops a:1.
  auto both = ServicesDiffSet({Inst("s", "a:1")}, {Inst("s", "d:1"), Inst("s", "e:1")});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Type, ServiceChangedType::JOIN);
  EXPECT_EQ(both[0].Changed.Value[0].Addr, "d:1");  // new-list order
  EXPECT_EQ(both[0].Changed.Value[1].Addr, "e:1");
  EXPECT_EQ(both[1].Type, ServiceChangedType::LEAVE);
  EXPECT_TRUE(ServicesDiffSet(three, three).empty());
}

TEST(LruCache, EvictsLeastRecentlyUsed) {
  LruCache<std::string, int> c(256);
  // Fills the cache exactly to its capacity, so the next new key must push one out.
  for (int i = 0; i < 256; ++i) c.Add("k" + std::to_string(i), i);
  ASSERT_TRUE(c.Get("k0"));  // touch: k1 is now the oldest
  c.Add("new", 1);
  EXPECT_EQ(c.Len(), 256u);
  EXPECT_TRUE(c.Get("k0"));
  EXPECT_FALSE(c.Get("k1"));
}

TEST(Address, LocalIPv4IsTheFirstNonLoopbackIPv4) {
  for (const auto& c : share::testing::LocalIPv4Cases()) {
    share::testing::IfaceList list(c.list);
    EXPECT_EQ(ChooseLocalIPv4(list.head()), c.want) << c.what;
  }
  const std::string ip = GetLocalIPv4();
  // A machine may have no such address, so an empty result is accepted and only a non-empty one is
  // checked.
  if (!ip.empty()) {
    EXPECT_TRUE(share::testing::IsLocalIPv4(ip)) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

TEST(Address, ParseAndPrepare) {
  // A bad or empty port keeps the host and yields 0, but with no colon, or more than one, the host
  // is lost too.
  struct {
    std::string in;
    std::string host;
    uint64_t port;
  } parse[] = {{":8080", "", 8080}, {"1.2.3.4:80", "1.2.3.4", 80}, {"1.2.3.4", "", 0},
               {"a:b:c", "", 0},    {"h:x1", "h", 0},              {"h:", "h", 0}};
  for (const auto& c : parse) {
    auto [h, p] = ParseAddr(c.in);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
  const std::string ip = GetLocalIPv4();
  EXPECT_EQ(PrepareAddress(":9000").first, ip + ":9000");
  EXPECT_EQ(PrepareAddress("0.0.0.0:9000").first, ip + ":9000");
  EXPECT_EQ(PrepareAddress("10.0.0.5:9000").first, "10.0.0.5:9000");
  auto [same, err] = PrepareAddress("[::1]:9000");
  // On failure the address comes back unchanged beside the error, so the error has to be checked.
  EXPECT_EQ(same, "[::1]:9000");
  EXPECT_EQ(err, ErrServeAddrInvalid());
  EXPECT_EQ(PrepareAddress("nohost").second.Text(), "serve addr invalid");
}

TEST(AcceptBackoff, DoublesToOneSecond) {
  std::vector<int> got;
  std::chrono::milliseconds d{0};
  for (int i = 0; i < 10; ++i) {
    // Each delay is computed from the previous one: 0 starts at 5 ms, and 640 would double to 1280
    // but is held at 1000.
    d = NextAcceptDelay(d);
    got.push_back(static_cast<int>(d.count()));
  }
  EXPECT_EQ(got, (std::vector<int>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
}

TEST(DefaultBalancer, PicksFromList) {
  DefaultBalancer b;
  const ServiceInfo* out = nullptr;
  EXPECT_EQ(b.Next({}, {}, "s.m", &out), ErrServiceListEmpty());
  ServiceList one = {Inst("s", "a:1")};
  ASSERT_FALSE(b.Next({}, one, "s.m", &out));
  // The result points into the caller's list instead of at a copy, so the list must outlive its
  // use.
  EXPECT_EQ(out, &one[0]);
  ServiceList two = {Inst("s", "a:1"), Inst("s", "b:1")};
  std::set<std::string> seen;
  // The pick is not fixed, so the loop draws up to 200 times and stops once both addresses have
  // turned up.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    ASSERT_FALSE(b.Next({}, two, "s.m", &out));
    seen.insert(out->Addr);
    std::this_thread::sleep_for(std::chrono::microseconds(3));
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(NacosRegistry, RefusesBadAddresses) {
  // Nothing needs to listen: address checks come before any request.
  auto [r, err] = NewRegistryWithDefaultConfig("", "127.0.0.1", 1);
  ASSERT_FALSE(err);
  // A missing port and port 0 are refused alike, on Register and on Deregister.
  EXPECT_EQ(r->Register(Inst("s", "1.2.3.4")).Text(), "invalid service addr: 1.2.3.4");
  EXPECT_EQ(r->Deregister(Inst("s", "h:0")).Text(), "invalid service addr: h:0");
  // A pinned address Nacos never listed is still usable.
  auto s = r->GetService("s", "9.9.9.9:1");
  ASSERT_TRUE(s);
  // The key is made from the requested name and address, in the same form as a listed instance.
  EXPECT_EQ(s->Key, "s@9.9.9.9:1");
}

}  // namespace
}  // namespace norvane
