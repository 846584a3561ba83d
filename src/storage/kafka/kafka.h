#pragma once
// A Kafka producer over librdkafka whose sends wait for the broker's acknowledgement. Messages
// go without a key to a random partition. The protocol version must be named (we speak 0.10.0.0
// to the statistics cluster); a producer without one is refused.
//
// A request's coroutine awaits its acknowledgement without holding a thread:
//
//   auto p = kafka::Producer::New({.brokers = {"127.0.0.1:9092"}, .version = kafka::kVersion,
//                                  .reports = &runtime.At(0)});
//   errs::Error err = co_await (*p)->Send("statistics", R"({"action":"getdata"})", deadline);
//
// The delivery reports are served by one coroutine on the `reports` shard, woken by librdkafka's
// queue event descriptor (an eventfd of ours); each report completes its sender's wait, and the
// sender resumes on its own shard. Without a shard (tools) the producer keeps one thread of its
// own for that loop. SendMessage is the blocking form of the same send, for tools and tests.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/deadline.h"
#include "base/errs.h"

namespace RdKafka {
class Producer;
}
namespace shards {
class Shard;
template <class T>
class OneShot;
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
  // The shard whose loop serves the delivery reports. Null: a thread of the producer's own.
  // The shard's runtime must outlive the producer.
  shards::Shard* reports = nullptr;
  // librdkafka settings applied after ours (benchmarks and tests compare batching settings).
  std::vector<std::pair<std::string, std::string>> overrides;
};

class Producer {
 public:
  // "the version of kafka has not been set" when `version` is empty; otherwise the error
  // librdkafka gives for the settings.
  static errs::Result<std::unique_ptr<Producer>> New(const Options& options);
  // Gives the messages still queued or in flight up to Options::timeout to be acknowledged, then
  // ends every wait that is left with an error and stops the report loop. Blocks: never call it
  // on a shard.
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Hands `value` (without a key) for `topic` to librdkafka at once, when called, and returns the
  // wait for its acknowledgement: no error once the broker has it, else librdkafka's reason. The
  // wait ends at the latest at `deadline` or shortly after Options::timeout, on the awaiting
  // coroutine's own executor; the message itself is not withdrawn when the wait gives up. The
  // arguments are copied before Send returns. Safe from any thread and any number of shards.
  boost::asio::awaitable<errs::Error> Send(const std::string& topic, std::string_view value,
                                           Deadline deadline = {});

  // The same send, blocking the calling thread until the acknowledgement (or the failure). For
  // tools and tests: never on a shard.
  errs::Error SendMessage(const std::string& topic, std::string_view value);

 private:
  struct State;
  class Delivery;
  explicit Producer(const Options& options);
  boost::asio::awaitable<void> ServeReports();
  static boost::asio::awaitable<errs::Error> AwaitReport(std::shared_ptr<State> state, uint64_t id,
                                                         std::shared_ptr<shards::OneShot<errs::Error>> shot,
                                                         Deadline until, bool cut);

  std::shared_ptr<State> state_;  // shared with the waits, which may outlive the producer
  std::unique_ptr<Delivery> delivery_;
  std::unique_ptr<RdKafka::Producer> producer_;
  std::chrono::milliseconds timeout_;
  int event_fd_ = -1;  // librdkafka writes to it when a report arrives on an empty queue
  // Where the report loop runs: the given shard, or own_io_ on own_thread_.
  std::optional<boost::asio::io_context> own_io_;
  std::thread own_thread_;
  boost::asio::any_io_executor reports_;
  struct Loop;
  std::unique_ptr<Loop> loop_;  // touched only on reports_
  std::future<void> loop_done_;
};

}  // namespace share::kafka
