#pragma once
// The statistics sink: every share operation's record goes to the platform service's statistics
// call (fire and forget, bounded by platform::Calls) and, when a producer was built at start-up,
// to the statistics topic as one JSON object of its keys (the Kafka send waits for the broker).
// Neither failure reaches the caller: they are logged and the record is dropped.
//
//   co_await sink.InsertSLS(stats::kTable, record, deadline);   // a request's coroutine
//   sink.InsertSLS(stats::kTable, record);                      // a thread that may block
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"

namespace share::platform {
class Calls;
}
namespace share::kafka {
class Producer;
}

namespace share::stats {

using Record = std::map<std::string, std::string>;

inline constexpr const char* kTable = "share";

class Sink {
 public:
  // `producer` may be null (no `kafka` section, or it could not be built); both must outlive
  // the sink.
  Sink(platform::Calls& platform, kafka::Producer* producer, std::string topic);

  // Sends one record under `table`: the platform call and the Kafka message leave when this is
  // called; the returned coroutine waits for the broker's acknowledgement (at most until
  // `deadline`, or the producer's timeout) without holding the thread. Never fails the caller.
  boost::asio::awaitable<void> InsertSLS(const std::string& table, const Record& record, Deadline deadline);

  // The same, blocking the calling thread until the acknowledgement. Not on a shard.
  void InsertSLS(const std::string& table, const Record& record);

  // The Kafka message value of a record: a JSON object of its keys and text values.
  static std::string Encode(const Record& record);

 private:
  static boost::asio::awaitable<void> Logged(boost::asio::awaitable<errs::Error> sent, std::string topic,
                                             std::string value);
  // Hands the record to the platform service; the Kafka value, or empty without a producer.
  std::string Hand(const std::string& table, const Record& record);

  platform::Calls& platform_;
  kafka::Producer* producer_;
  std::string topic_;
};

}  // namespace share::stats
