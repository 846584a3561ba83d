#pragma once
// librdkafka's mock cluster in the test's own process (a real Kafka protocol peer on loopback),
// and a consumer that reads a topic back from the start.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <librdkafka/rdkafkacpp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace share::kafka_testing {

// One broker (id 1) and `topic` with `partitions` partitions.
class MockCluster {
 public:
  explicit MockCluster(const std::string& topic, int partitions = 3) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
    rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
    cluster_ = rd_kafka_mock_cluster_new(rk_, 1);
    EXPECT_EQ(rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    bootstrap = rd_kafka_mock_cluster_bootstraps(cluster_);
  }
  ~MockCluster() {
    rd_kafka_mock_cluster_destroy(cluster_);
    rd_kafka_destroy(rk_);
  }
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // Every response of the broker is held back this long.
  void SetRtt(std::chrono::milliseconds rtt) {
    EXPECT_EQ(rd_kafka_mock_broker_set_rtt(cluster_, 1, static_cast<int>(rtt.count())), RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  // Connections are dropped and refused until further notice.
  void SetDown() { EXPECT_EQ(rd_kafka_mock_broker_set_down(cluster_, 1), RD_KAFKA_RESP_ERR_NO_ERROR); }
  // Metadata answers `err` for `topic`.
  void FailTopic(const std::string& topic, rd_kafka_resp_err_t err) {
    rd_kafka_mock_topic_set_error(cluster_, topic.c_str(), err);
  }

  std::string bootstrap;

 private:
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_mock_cluster_t* cluster_ = nullptr;
};

// Every record of every partition of `topic`, from the start, until `want` arrived or time is up.
inline std::vector<std::string> ReadBack(const std::string& bootstrap, const std::string& topic, size_t want,
                                         int partitions = 3) {
  std::string err;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  conf->set("bootstrap.servers", bootstrap, err);
  conf->set("group.id", "stats-test", err);
  conf->set("log_level", "3", err);
  std::unique_ptr<RdKafka::KafkaConsumer> c(RdKafka::KafkaConsumer::create(conf.get(), err));
  EXPECT_TRUE(c) << err;
  if (!c) return {};
  std::vector<RdKafka::TopicPartition*> parts;
  for (int p = 0; p < partitions; ++p) {
    parts.push_back(RdKafka::TopicPartition::create(topic, p, RdKafka::Topic::OFFSET_BEGINNING));
  }
  c->assign(parts);
  RdKafka::TopicPartition::destroy(parts);
  std::vector<std::string> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    std::unique_ptr<RdKafka::Message> m(c->consume(100));
    if (m->err() == RdKafka::ERR_NO_ERROR) out.emplace_back(static_cast<const char*>(m->payload()), m->len());
  }
  c->close();
  return out;
}

}  // namespace share::kafka_testing
