#include "stats/stats.h"

#include <boost/json.hpp>

#include "base/log.h"
#include "platform/platform.h"
#include "storage/kafka/kafka.h"

namespace share::stats {

Sink::Sink(platform::Calls& platform, kafka::Producer* producer, std::string topic)
    : platform_(platform), producer_(producer), topic_(std::move(topic)) {}

std::string Sink::Encode(const Record& record) {
  boost::json::object o;
  for (const auto& [k, v] : record) o[k] = v;
  return boost::json::serialize(o);
}

void Sink::InsertSLS(const std::string& table, const Record& record) {
  // The platform call is handed over and never waited for; the Kafka send waits for the broker.
  platform_.InsertSLS(table, platform::Data(record.begin(), record.end()));
  if (!producer_) return;
  std::string value = Encode(record);
  if (errs::Error err = producer_->SendMessage(topic_, value)) {
    log::Warn("write kafka message failed", "topic", topic_, "value", value, "error", err);
  }
}

}  // namespace share::stats
