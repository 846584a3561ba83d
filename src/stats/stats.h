#pragma once
// The statistics sink: every share operation's record goes to the platform service's statistics
// call (fire and forget, bounded by platform::Calls) and, when a producer was built at start-up,
// to the statistics topic as one JSON object of its keys (the Kafka send waits for the broker).
// Neither failure reaches the caller: they are logged and the record is dropped.
#include <map>
#include <string>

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

  // Sends one record under `table`; never fails the caller.
  void InsertSLS(const std::string& table, const Record& record);

  // The Kafka message value of a record: a JSON object of its keys and text values.
  static std::string Encode(const Record& record);

 private:
  platform::Calls& platform_;
  kafka::Producer* producer_;
  std::string topic_;
};

}  // namespace share::stats
