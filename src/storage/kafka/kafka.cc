#include "storage/kafka/kafka.h"

#include <librdkafka/rdkafkacpp.h>

#include <condition_variable>
#include <mutex>

namespace share::kafka {
namespace {

// One message waiting for its delivery report. Shared between the sender and the report, so
// that a sender that gives up early leaves nothing dangling for a late report.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;  // empty: acknowledged
};

}  // namespace

class Producer::Delivery : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    auto* holder = static_cast<std::shared_ptr<Waiter>*>(message.msg_opaque());
    if (!holder) return;
    {
      std::lock_guard l((*holder)->mu);
      (*holder)->done = true;
      if (message.err() != RdKafka::ERR_NO_ERROR) (*holder)->error = message.errstr();
    }
    (*holder)->cv.notify_all();
    delete holder;
  }
};

Producer::Producer(std::chrono::milliseconds timeout) : delivery_(std::make_unique<Delivery>()), timeout_(timeout) {}

errs::Result<std::unique_ptr<Producer>> Producer::New(const Options& options) {
  if (options.version.empty()) return std::unexpected(errs::Error::New("the version of kafka has not been set"));
  if (options.brokers.empty()) return std::unexpected(errs::Error::New("kafka: no brokers configured"));
  std::string servers;
  for (const auto& b : options.brokers) servers += (servers.empty() ? "" : ",") + b;

  std::unique_ptr<Producer> p(new Producer(options.timeout));
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", servers},
      {"client.id", options.client_id},
      // Speak exactly the named version rather than negotiate: the statistics cluster is
      // pinned to it, and the message format must stay what its consumers read.
      {"api.version.request", "false"},
      {"broker.version.fallback", options.version},
      // The leader's acknowledgement is what we wait for.
      {"acks", "1"},
      {"partitioner", "random"},
      {"message.timeout.ms", std::to_string(options.timeout.count())},
      // Synchronous sends: do not hold messages back to batch them.
      {"linger.ms", "0"},
  };
  for (const auto& [k, v] : settings) {
    if (conf->set(k, v, errstr) != RdKafka::Conf::CONF_OK) {
      return std::unexpected(errs::Error::New("kafka: " + std::string(k) + ": " + errstr));
    }
  }
  if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(p->delivery_.get()), errstr) !=
      RdKafka::Conf::CONF_OK) {
    return std::unexpected(errs::Error::New("kafka: dr_cb: " + errstr));
  }
  p->producer_.reset(RdKafka::Producer::create(conf.get(), errstr));
  if (!p->producer_) return std::unexpected(errs::Error::New("kafka: " + errstr));
  Producer* raw = p.get();
  p->poller_ = std::thread([raw] {
    while (!raw->stop_.load(std::memory_order_relaxed)) raw->producer_->poll(100);
  });
  return p;
}

Producer::~Producer() {
  if (producer_) producer_->flush(static_cast<int>(timeout_.count()));
  stop_.store(true);
  if (poller_.joinable()) poller_.join();
  if (producer_) producer_->poll(0);  // reports that came in during the last round
  producer_.reset();
}

errs::Error Producer::SendMessage(const std::string& topic, std::string_view value) {
  auto waiter = std::make_shared<Waiter>();
  auto* holder = new std::shared_ptr<Waiter>(waiter);
  RdKafka::ErrorCode rc = producer_->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                                             const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, holder);
  if (rc != RdKafka::ERR_NO_ERROR) {
    delete holder;
    return errs::Error::New("kafka: " + RdKafka::err2str(rc));
  }
  // librdkafka reports every message by message.timeout.ms; the margin covers the poller's
  // own round, so this bound only matters if the report never comes at all.
  std::unique_lock l(waiter->mu);
  if (!waiter->cv.wait_for(l, timeout_ + std::chrono::seconds(5), [&] { return waiter->done; })) {
    return errs::Error::New("kafka: no delivery report");
  }
  if (!waiter->error.empty()) return errs::Error::New("kafka: " + waiter->error);
  return {};
}

}  // namespace share::kafka
