#pragma once
// A synchronous Kafka producer over librdkafka: each SendMessage waits for the broker's
// acknowledgement. Messages go without a key to a random partition. The protocol version must
// be named (we speak 0.10.0.0 to the statistics cluster); a producer without one is refused.
//
//   auto p = kafka::Producer::New({.brokers = {"127.0.0.1:9092"}, .version = kafka::kVersion});
//   if (p) (*p)->SendMessage("statistics", R"({"action":"getdata"})");
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/errs.h"

namespace RdKafka {
class Producer;
}

namespace share::kafka {

inline constexpr const char* kVersion = "0.10.0.0";

struct Options {
  std::vector<std::string> brokers;
  // The broker protocol version to speak, e.g. "0.10.0.0"; empty is refused.
  std::string version;
  // How long one message may wait for its acknowledgement (queueing and retries included).
  std::chrono::milliseconds timeout{10000};
  std::string client_id = "share";
};

class Producer {
 public:
  // "the version of kafka has not been set" when `version` is empty; otherwise the error
  // librdkafka gives for the settings.
  static errs::Result<std::unique_ptr<Producer>> New(const Options& options);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Sends `value` without a key to `topic` and waits for the acknowledgement (or the failure,
  // at the latest after Options::timeout). Safe from any number of threads.
  errs::Error SendMessage(const std::string& topic, std::string_view value);

 private:
  class Delivery;
  explicit Producer(std::chrono::milliseconds timeout);

  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<RdKafka::Producer> producer_;
  std::chrono::milliseconds timeout_;
  std::atomic<bool> stop_{false};
  std::thread poller_;  // serves the delivery reports
};

}  // namespace share::kafka
