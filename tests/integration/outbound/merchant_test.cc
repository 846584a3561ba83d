// GetMch against mchsrv found through Nacos: a fresh record, the last known record when the
// merchant service is gone, and the error for a merchant never fetched.
#include "merchant/merchant.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "shards/runtime.h"
#include "stack.h"

namespace share::outbound_testing {
namespace {

class MerchantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = TempPath("merchants") + ".yaml";
    std::ofstream(file_) << "m001: {id: 1, name: demo, secret: s3cret, only_success: true}\n"
                            "m002: {id: 2, name: other, only_success: false}\n";
  }
  std::string file_;
  NacosLite nacos_;
  LogFile log_;
};

// An answer of the merchant service must fit its 100 ms budget, the first one with a Nacos lookup
// and a dial: a loaded machine may need a few tries. `done` says when an answer is the one wanted.
template <class Done>
auto Fetch(merchant::Directory& dir, const std::string& id, Done done) {
  decltype(dir.GetMch(Deadline::None(), id)) got = errs::Unexpected(errs::Error::New("not fetched"));
  EXPECT_TRUE(Eventually([&] { return done(got = dir.GetMch(Deadline::After(5s), id)); }, 20s, 100ms))
      << (got ? got->ShortDebugString() : got.error().Text());
  return got;
}

TEST_F(MerchantTest, FetchesThenFallsBackToTheLastKnownRecord) {
  auto mchsrv = std::make_unique<StandIn>("mchsrv", nacos_, "mch", file_);
  merchant::Directory dir(nacos_.Registry("mch"), "");
  EXPECT_EQ(dir.GetMchInfoMethod(), "mchsrv.GetMchInfo");

  auto m1 = Fetch(dir, "m001", [](const auto& r) { return r.has_value(); });
  ASSERT_TRUE(m1) << m1.error().Text();
  EXPECT_EQ(m1->id(), 1);
  EXPECT_EQ(m1->secret(), "s3cret");
  EXPECT_TRUE(m1->only_success());

  // A merchant the service does not know: its answer, as an RPC error.
  auto unknown = Fetch(dir, "m404", [](const auto& r) {
    return !r && r.error().Text().find("merchant not found") != std::string::npos;
  });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(errs::ErrCode(errs::Root(unknown.error())), 100011);
  EXPECT_NE(unknown.error().Text().find("merchant not found: m404"), std::string::npos) << unknown.error().Text();

  mchsrv->Stop();
  // The last record of m001 stands in; m002 was never fetched.
  auto again = dir.GetMch(Deadline::After(5s), "m001");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->name(), "demo");
  EXPECT_TRUE(again->only_success());

  auto never = dir.GetMch(Deadline::After(5s), "m002");
  ASSERT_FALSE(never);
  EXPECT_EQ(errs::ErrCode(errs::Root(never.error())), 100011);

  auto warns = log_.Lines("RPC ERROR: mchsrv.GetMchInfo");
  ASSERT_GE(warns.size(), 3u);  // m404, then m001 and m002 with the service gone
  EXPECT_EQ(warns.back()["lv"].as_string(), "warn");
  EXPECT_TRUE(warns.back().contains("error"));
}

TEST_F(MerchantTest, AConfiguredServiceNameIsCalled) {
  StandIn mchsrv("mchsrv", nacos_, "mchname", file_, {"--name", "merchants"});
  merchant::Directory dir(nacos_.Registry("mchname"), "merchants");
  EXPECT_EQ(dir.GetMchInfoMethod(), "merchants.GetMchInfo");
  auto m = Fetch(dir, "m002", [](const auto& r) { return r.has_value(); });
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->id(), 2);
}

// A merchant service that accepts and never answers: GetMch gives up within its 100 ms budget,
// however long the caller would wait.
TEST_F(MerchantTest, ASlowServiceCostsAtMostTheBudget) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto reg = std::make_shared<norvane::DefaultRegistry>();
  reg->AddService("mchsrv", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  merchant::Directory dir(reg, "");
  auto start = std::chrono::steady_clock::now();
  auto m = dir.GetMch(Deadline::After(60s), "m001");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("client request timeout"), std::string::npos) << m.error().Text();
  EXPECT_LT(took, 10s);  // far above 100 ms, far below the caller's 60 s
  ::close(fd);
}

// The same silent service, asked for 64 merchants at once from one shard: the lookups wait
// without a thread, side by side, and the shard serves meanwhile. (A lookup that held a blocking
// thread for its 100 ms would take 64 x 100 ms on the single blocking thread here.)
TEST_F(MerchantTest, LookupsOfASilentServiceWaitSideBySideOnTheShard) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 128), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto reg = std::make_shared<norvane::DefaultRegistry>();
  reg->AddService("mchsrv", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  merchant::Directory dir(reg, "");
  // The first lookup dials; the rest then share its connection.
  ASSERT_FALSE(dir.GetMch(Deadline::After(60s), "m000"));

  shards::Runtime rt(1, 1);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<errs::Result<pb::MchInfo>>> lookups;
  for (int i = 1; i <= 64; ++i) {
    lookups.push_back(boost::asio::co_spawn(rt.At(0).Io(), dir.GetMchAsync(Deadline::After(60s), "m" + std::to_string(i)),
                                            boost::asio::use_future));
  }
  for (auto& l : lookups) {
    auto m = l.get();
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().Text().find("client request timeout"), std::string::npos) << m.error().Text();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);
}

}  // namespace
}  // namespace share::outbound_testing
