// The statistics sink and the Kafka producer against librdkafka's mock cluster (a real Kafka
// protocol peer), read back by a consumer; and kafka-dev with sharectl stats as programs.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include "norvane/client.h"
#include "platform/platform.h"
#include "stack.h"
#include "stats/stats.h"
#include "storage/kafka/kafka.h"

namespace share::outbound_testing {
namespace {

// A mock cluster in this process with one topic of three partitions.
class MockCluster {
 public:
  explicit MockCluster(const std::string& topic) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(rk_, 1);
    EXPECT_EQ(rd_kafka_mock_topic_create(cluster_, topic.c_str(), 3, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    bootstrap = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(rk_);
  }
  std::string bootstrap;

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// Every record of every partition of `topic`, from the start, until `want` arrived or time is up.
std::vector<std::string> ReadBack(const std::string& bootstrap, const std::string& topic, size_t want) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstrap, err);
  conf->set("group.id", "stats-test", err);
  conf->set("log_level", "3", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  EXPECT_TRUE(c) << err;
  std::vector<RdKafka::TopicPartition*> parts;
  for (int p = 0; p < 3; ++p) parts.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  std::vector<std::string> out;
  auto end = std::chrono::steady_clock::now() + 30s;
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    if (m->err() == RdKafka::ERR_NO_ERROR) out.emplace_back(static_cast<const char*>(m->payload()), m->len());
  }
  c->close();
  return out;
}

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
                        {.senders = 1});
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
