/*
 * Sends a record by two routes: the platform call first, then, with a producer, one JSON message
 * to the topic. Both InsertSLS overloads begin in Hand; the one with a deadline leaves the pending
 * send to Logged, the other blocks in SendMessage.
 */
#include "stats/stats.h"

#include <boost/json.hpp>

#include "base/log.h"
#include "platform/platform.h"
#include "storage/kafka/kafka.h"

namespace share::stats {
namespace {

void LogFailure(const errs::Error& err, const std::string& topic, const std::string& value) {
  log::Warn("write kafka message failed", "topic", topic, "value", value, "error", err);
}

boost::asio::awaitable<void> Nothing() { co_return; }

}  // namespace

Sink::Sink(platform::Calls& platform, kafka::Producer* producer, std::string topic)
    : platform_(platform), producer_(producer), topic_(std::move(topic)) {}

std::string Sink::Encode(const Record& record) {
  boost::json::object o;
  for (const auto& [k, v] : record) o[k] = v;
  return boost::json::serialize(o);
}

std::string Sink::Hand(const std::string& table, const Record& record) {
  // The platform call is handed over and never waited for; the Kafka send waits for the broker.
  platform_.InsertSLS(table, record);
  return producer_ ? Encode(record) : std::string();
}

// Deliberately not a coroutine itself: Hand and Send are called at once, while `table` and
// `record` are still valid, so the returned coroutine holds neither reference.
boost::asio::awaitable<void> Sink::InsertSLS(const std::string& table, const Record& record, Deadline deadline) {
  std::string value = Hand(table, record);
  if (!producer_) return Nothing();
  auto sent = producer_->Send(topic_, value, deadline);
  return Logged(std::move(sent), topic_, std::move(value));
}

// Owns `topic` and `value` in its coroutine frame, since the caller's local value is gone before a
// failure can be logged.
boost::asio::awaitable<void> Sink::Logged(boost::asio::awaitable<errs::Error> sent, std::string topic,
                                          std::string value) {
  errs::Error err = co_await std::move(sent);
  if (err) LogFailure(err, topic, value);
}

void Sink::InsertSLS(const std::string& table, const Record& record) {
  std::string value = Hand(table, record);
  if (!producer_) return;
  if (errs::Error err = producer_->SendMessage(topic_, value)) LogFailure(err, topic_, value);
}

}  // namespace share::stats
