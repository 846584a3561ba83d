// The statistics sink and the Kafka producer against librdkafka's mock cluster (a real Kafka
// protocol peer), read back by a consumer; and kafka-dev with sharectl stats as programs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../kafka/mock_cluster.h"
#include "norvane/client.h"
#include "platform/platform.h"
#include "shards/runtime.h"
#include "stack.h"
#include "stats/stats.h"
#include "storage/kafka/kafka.h"

namespace share::outbound_testing {
namespace {

namespace asio = boost::asio;
using kafka_testing::MockCluster;
using kafka_testing::ReadBack;

TEST(KafkaProducer, RefusesAnUnsetVersionAndMissingBrokers) {
  auto p = kafka::Producer::New({.brokers = {"127.0.0.1:1"}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "the version of kafka has not been set");
  EXPECT_FALSE(kafka::Producer::New({.version = kafka::kVersion}));
}

TEST(KafkaProducer, ASendToAClusterThatIsGoneFailsWithinItsTimeout) {
  auto p = kafka::Producer::New({.brokers = {"127.0.0.1:" + std::to_string(share::testing::FreePort())},
                                 .version = kafka::kVersion,
                                 .timeout = 500ms});
  ASSERT_TRUE(p) << p.error().Text();
  auto start = std::chrono::steady_clock::now();
  errs::Error err = (*p)->SendMessage("nowhere", "{}");
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

class SinkTest : public ::testing::Test {
 protected:
  NacosLite nacos_;
  LogFile log_;
};

TEST_F(SinkTest, RecordsReachPallaxAndTheTopicAsJson) {
  MockCluster cluster("share_statistics");
  StandIn pallax("pallax", nacos_, "s1", TempPath("pallax") + ".jsonl");
  platform::Calls calls(std::make_shared<norvane::Client>(norvane::NewOptions({norvane::WithRegistry(nacos_.Registry("s1"))})),
                        {});
  auto producer = kafka::Producer::New({.brokers = {cluster.bootstrap}, .version = kafka::kVersion});
  ASSERT_TRUE(producer) << producer.error().Text();
  stats::Sink sink(calls, producer->get(), "share_statistics");

  // Many records so that more than one partition is used; values that need JSON escaping.
  constexpr int kRecords = 30;
  for (int i = 0; i < kRecords; ++i) {
    sink.InsertSLS(stats::kTable, {{"action", "getdata"}, {"seq", std::to_string(i)}, {"title", "分享\"标题\"\n"}});
  }
  auto got = ReadBack(cluster.bootstrap, "share_statistics", kRecords);
  ASSERT_EQ(got.size(), static_cast<size_t>(kRecords));
  std::set<std::string> seqs;
  for (const auto& v : got) {
    auto o = boost::json::parse(v).as_object();
    EXPECT_EQ(o.size(), 3u) << v;  // the record's keys only, not the table
    EXPECT_EQ(o["title"], "分享\"标题\"\n");
    seqs.insert(std::string(o["seq"].as_string()));
  }
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kRecords));
  ASSERT_TRUE(Eventually([&] { return pallax.Calls().size() == kRecords; }));
  EXPECT_EQ(pallax.Calls()[0]["arg"].as_object().at("table"), "share");
  EXPECT_TRUE(log_.Lines("write kafka message failed").empty());
}

TEST_F(SinkTest, EachWayFailsAloneAndNeverReachesTheCaller) {
  MockCluster cluster("share_statistics");
  // No pallax registered: the platform call cannot be sent, the topic still gets the record.
  platform::Calls calls(std::make_shared<norvane::Client>(norvane::NewOptions({norvane::WithRegistry(nacos_.Registry("s2"))})),
                        {});
  auto producer = kafka::Producer::New({.brokers = {cluster.bootstrap}, .version = kafka::kVersion});
  ASSERT_TRUE(producer);
  stats::Sink sink(calls, producer->get(), "share_statistics");
  sink.InsertSLS(stats::kTable, {{"action", "report"}});
  EXPECT_EQ(ReadBack(cluster.bootstrap, "share_statistics", 1).size(), 1u);
  EXPECT_TRUE(Eventually([&] { return log_.Lines("call pallax.InsertSLS failed").size() == 1; }));

  // A producer whose cluster is gone: the warn line carries the topic and the JSON text.
  auto lost = kafka::Producer::New({.brokers = {"127.0.0.1:" + std::to_string(share::testing::FreePort())},
                                    .version = kafka::kVersion,
                                    .timeout = 300ms});
  ASSERT_TRUE(lost);
  stats::Sink broken(calls, lost->get(), "share_statistics");
  broken.InsertSLS(stats::kTable, {{"action", "relation"}});
  auto warn = log_.Lines("write kafka message failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["lv"], "warn");
  EXPECT_EQ(warn[0]["topic"], "share_statistics");
  EXPECT_EQ(warn[0]["value"], R"({"action":"relation"})");
}

// The awaited form, as a request's coroutine uses it: it comes back only once the broker has
// acknowledged the record (a broker 300 ms away makes that visible), and a cluster that is gone
// costs the producer's timeout and a warn line with the topic and the JSON text, never the caller.
// The platform service hears of every record either way.
TEST_F(SinkTest, TheAwaitedFormWaitsForTheBrokerAndOnlyLogsItsFailure) {
  MockCluster cluster("share_statistics");
  StandIn pallax("pallax", nacos_, "s4", TempPath("pallax") + ".jsonl");
  platform::Calls calls(std::make_shared<norvane::Client>(norvane::NewOptions({norvane::WithRegistry(nacos_.Registry("s4"))})),
                        {});
  shards::Runtime rt(1, 1);
  auto run = [&](asio::awaitable<void> insert) {
    auto start = std::chrono::steady_clock::now();
    asio::co_spawn(rt.At(0).Io(), std::move(insert), asio::use_future).get();
    return std::chrono::steady_clock::now() - start;
  };
  auto producer = kafka::Producer::New({.brokers = {cluster.bootstrap}, .version = kafka::kVersion, .reports = &rt.At(0)});
  ASSERT_TRUE(producer) << producer.error().Text();
  stats::Sink sink(calls, producer->get(), "share_statistics");
  run(sink.InsertSLS(stats::kTable, {{"action", "getdata"}, {"seq", "0"}}, Deadline::After(10s)));  // connected
  cluster.SetRtt(300ms);
  EXPECT_GE(run(sink.InsertSLS(stats::kTable, {{"action", "getdata"}, {"seq", "1"}}, Deadline::After(10s))), 300ms);
  EXPECT_EQ(ReadBack(cluster.bootstrap, "share_statistics", 2).size(), 2u);
  EXPECT_TRUE(log_.Lines("write kafka message failed").empty());

  auto lost = kafka::Producer::New({.brokers = {"127.0.0.1:" + std::to_string(share::testing::FreePort())},
                                    .version = kafka::kVersion,
                                    .timeout = 300ms,
                                    .reports = &rt.At(0)});
  ASSERT_TRUE(lost);
  stats::Sink broken(calls, lost->get(), "share_statistics");
  EXPECT_GE(run(broken.InsertSLS(stats::kTable, {{"action", "relation"}}, Deadline::After(10s))), 300ms);
  auto warn = log_.Lines("write kafka message failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["lv"], "warn");
  EXPECT_EQ(warn[0]["topic"], "share_statistics");
  EXPECT_EQ(warn[0]["value"], R"({"action":"relation"})");
  EXPECT_EQ(warn[0]["error"], "kafka: Local: Message timed out");
  ASSERT_TRUE(Eventually([&] { return pallax.Calls().size() == 3; }));
}

TEST_F(SinkTest, WithoutAProducerOnlyThePlatformServiceHearsOfIt) {
  StandIn pallax("pallax", nacos_, "s3", TempPath("pallax") + ".jsonl");
  platform::Calls calls(std::make_shared<norvane::Client>(norvane::NewOptions({norvane::WithRegistry(nacos_.Registry("s3"))})),
                        {});
  stats::Sink sink(calls, nullptr, "");
  sink.InsertSLS(stats::kTable, {{"action", "getdata"}});
  ASSERT_TRUE(Eventually([&] { return pallax.Calls().size() == 1; }));
  EXPECT_EQ(pallax.Calls()[0]["arg"].as_object().at("Data").as_object().at("action"), "getdata");
}

// The development pair: kafka-dev publishes its address in a file, sharectl stats prints what
// the producer sends.
TEST(KafkaDev, SharectlStatsPrintsTheRecords) {
  const std::string file = TempPath("bootstrap");
  Process dev(Tool("kafka-dev"), {"--bootstrap-file", file, "--topic", "share_statistics"});
  std::string bootstrap;
  ASSERT_TRUE(Eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(std::getline(in, bootstrap)) && !bootstrap.empty();
  })) << dev.Output();
  auto producer = kafka::Producer::New({.brokers = {bootstrap}, .version = kafka::kVersion});
  ASSERT_TRUE(producer);
  ASSERT_FALSE((*producer)->SendMessage("share_statistics", R"({"action":"getdata","openid":"o1"})"));
  ASSERT_FALSE((*producer)->SendMessage("share_statistics", R"({"action":"report","openid":"o1"})"));
  Process reader(Tool("sharectl"),
                 {"stats", "--bootstrap-file", file, "--from-beginning", "--count", "2", "--timeout", "30000"});
  EXPECT_EQ(reader.Wait(), 0) << reader.Output();
  const std::string out = reader.Output();
  EXPECT_NE(out.find(R"({"action":"getdata","openid":"o1"})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"action":"report","openid":"o1"})"), std::string::npos) << out;
}

}  // namespace
}  // namespace share::outbound_testing
