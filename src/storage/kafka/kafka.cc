#include "storage/kafka/kafka.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "shards/runtime.h"
#include "shards/sync.h"

namespace share::kafka {

namespace asio = boost::asio;
using Shot = shards::OneShot<errs::Error>;

namespace {

// librdkafka reports every message by message.timeout.ms (its timeout scan runs once a second);
// the margin covers that scan, so the wait's own bound only matters if a report never comes.
constexpr std::chrono::seconds kReportMargin{5};

asio::awaitable<errs::Error> Ready(errs::Error err) { co_return err; }

}  // namespace

// The sends waiting for their reports, by the id each message carries as its opaque. Shared with
// the waits so that a wait that resumes after the producer is gone touches nothing freed, and a
// report that comes after its wait gave up finds nothing to complete.
struct Producer::State {
  std::mutex mu;
  uint64_t last_id = 0;
  bool closed = false;
  std::unordered_map<uint64_t, std::shared_ptr<Shot>> waiting;

  // Null when the producer is closing.
  std::shared_ptr<Shot> Add(uint64_t& id) {
    auto shot = Shot::Make();
    std::lock_guard l(mu);
    if (closed) return nullptr;
    id = ++last_id;
    waiting.emplace(id, shot);
    return shot;
  }
  std::shared_ptr<Shot> Take(uint64_t id) {
    std::lock_guard l(mu);
    auto it = waiting.find(id);
    if (it == waiting.end()) return nullptr;
    auto shot = std::move(it->second);
    waiting.erase(it);
    return shot;
  }
  void Finish(uint64_t id, errs::Error err) {
    if (auto shot = Take(id)) shot->Set(std::move(err));
  }
  // Ends every wait that is left; later sends are refused.
  void Close(const errs::Error& err) {
    std::unordered_map<uint64_t, std::shared_ptr<Shot>> left;
    {
      std::lock_guard l(mu);
      closed = true;
      left.swap(waiting);
    }
    for (auto& [id, shot] : left) shot->Set(err);
  }
};

class Producer::Delivery : public RdKafka::DeliveryReportCb {
 public:
  explicit Delivery(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void dr_cb(RdKafka::Message& message) override {
    auto id = reinterpret_cast<uintptr_t>(message.msg_opaque());
    if (id == 0) return;
    state_->Finish(id, message.err() == RdKafka::ERR_NO_ERROR ? errs::Error()
                                                              : errs::Error::New("kafka: " + message.errstr()));
  }

 private:
  std::shared_ptr<State> state_;
};

// The report loop's descriptor, used on the loop's executor only.
struct Producer::Loop {
  Loop(asio::any_io_executor ex, int fd) : wake(std::move(ex), fd) {}
  asio::posix::stream_descriptor wake;
  bool stopping = false;
};

Producer::Producer(const Options& options)
    : state_(std::make_shared<State>()), delivery_(std::make_unique<Delivery>(state_)), timeout_(options.timeout) {}

errs::Result<std::unique_ptr<Producer>> Producer::New(const Options& options) {
  if (options.version.empty()) return std::unexpected(errs::Error::New("the version of kafka has not been set"));
  if (options.brokers.empty()) return std::unexpected(errs::Error::New("kafka: no brokers configured"));
  std::string servers;
  for (const auto& b : options.brokers) servers += (servers.empty() ? "" : ",") + b;

  std::unique_ptr<Producer> p(new Producer(options));
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  std::vector<std::pair<std::string, std::string>> settings = {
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
      // Every send has a request waiting for its acknowledgement, so time spent holding a
      // message back to batch it is added to that request's answer: a lone send is acknowledged
      // in about 80 us with 0, 1.2 ms with 1 and 5.2 ms with 5 (librdkafka's default). Nor does
      // lingering buy throughput here: the senders wait, so a longer delay only slows each of
      // them, and while one produce request is out the messages that arrive queue and leave
      // together in the next anyway (256 waiting senders: about 120-190k sends/s with 0, 70k with
      // 1, 30-40k with 5; bench_kafka). linger.ms and queue.buffering.max.ms are one setting;
      // only this name is set.
      {"linger.ms", "0"},
      // With Nagle a produce request that follows one still unanswered waits for the TCP ACK,
      // which the broker sends with its answer: a broker 20 ms away then served waiting sends
      // at half the rate and twice the median latency (bench_kafka). Off, requests pipeline.
      {"socket.nagle.disable", "true"},
  };
  settings.insert(settings.end(), options.overrides.begin(), options.overrides.end());
  for (const auto& [k, v] : settings) {
    if (conf->set(k, v, errstr) != RdKafka::Conf::CONF_OK) {
      return std::unexpected(errs::Error::New("kafka: " + k + ": " + errstr));
    }
  }
  if (conf->set("dr_cb", static_cast<RdKafka::DeliveryReportCb*>(p->delivery_.get()), errstr) !=
      RdKafka::Conf::CONF_OK) {
    return std::unexpected(errs::Error::New("kafka: dr_cb: " + errstr));
  }
  p->producer_.reset(RdKafka::Producer::create(conf.get(), errstr));
  if (!p->producer_) return std::unexpected(errs::Error::New("kafka: " + errstr));

  // librdkafka writes to this descriptor whenever a report (or any event) lands on its empty
  // main queue: the loop sleeps on it instead of polling at an interval, so a report is served
  // the moment it arrives and an idle producer costs nothing.
  p->event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (p->event_fd_ < 0) return std::unexpected(errs::Error::New(std::string("kafka: eventfd: ") + std::strerror(errno)));
  static const uint64_t kOne = 1;  // an eventfd takes 8-byte writes
  rd_kafka_queue_t* main_queue = rd_kafka_queue_get_main(p->producer_->c_ptr());
  rd_kafka_queue_io_event_enable(main_queue, p->event_fd_, &kOne, sizeof kOne);
  rd_kafka_queue_destroy(main_queue);

  if (options.reports) {
    p->reports_ = options.reports->Executor();
  } else {
    p->own_io_.emplace(1);
    p->reports_ = p->own_io_->get_executor();
  }
  p->loop_ = std::make_unique<Loop>(p->reports_, p->event_fd_);
  auto done = std::make_shared<std::promise<void>>();
  p->loop_done_ = done->get_future();
  asio::co_spawn(p->reports_, p->ServeReports(), [done](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::Error("kafka delivery reports stopped", "error", ex.what());
      }
    }
    done->set_value();
  });
  // Started after the loop was spawned: an io_context with nothing to do would return at once.
  if (p->own_io_) p->own_thread_ = std::thread([io = &*p->own_io_] { io->run(); });
  return p;
}

asio::awaitable<void> Producer::ServeReports() {
  Loop& loop = *loop_;
  for (;;) {
    // Drain before serving. A report that lands after the read either is served by this poll or
    // writes the descriptor again (librdkafka writes on an empty queue, and the poll empties
    // it); and that write cannot slip past us: the reactor only collects it on a later turn of
    // this thread, when the wait below is already queued.
    uint64_t n;
    while (::read(event_fd_, &n, sizeof n) > 0) {
    }
    producer_->poll(0);
    std::tuple<boost::system::error_code> woken =
        co_await loop.wake.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(woken);
    if (loop.stopping) co_return;
    if (ec) {
      // Not expected of an eventfd; keep serving at a slow pace rather than leave every
      // sender to its deadline.
      log::Error("kafka delivery reports: wait failed", "error", ec.message());
      asio::any_io_executor ex = co_await asio::this_coro::executor;
      asio::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

Producer::~Producer() {
  shards::MayBlock("kafka::Producer::~Producer flushes");
  if (producer_) {
    // What is still on its way gets the producer's timeout to be acknowledged; whatever is left
    // then is withdrawn, and its reports end those waits.
    producer_->flush(static_cast<int>(timeout_.count()));
    producer_->purge(RdKafka::Producer::PURGE_QUEUE | RdKafka::Producer::PURGE_INFLIGHT);
    producer_->poll(0);
  }
  if (loop_) {
    asio::post(reports_, [loop = loop_.get()] {
      loop->stopping = true;
      loop->wake.cancel();
    });
    loop_done_.wait();
  }
  // A wait whose report was not served by now (it came after the flush, or librdkafka drops it
  // with the handle) ends here rather than at its deadline.
  state_->Close(errs::Error::New("kafka: producer closed"));
  if (own_thread_.joinable()) own_thread_.join();
  if (producer_) {
    rd_kafka_queue_t* main_queue = rd_kafka_queue_get_main(producer_->c_ptr());
    rd_kafka_queue_io_event_enable(main_queue, -1, nullptr, 0);
    rd_kafka_queue_destroy(main_queue);
  }
  if (loop_) loop_->wake.release();  // closed below, once librdkafka can no longer write to it
  loop_.reset();
  producer_.reset();
  if (event_fd_ >= 0) ::close(event_fd_);
}

asio::awaitable<errs::Error> Producer::Send(const std::string& topic, std::string_view value, Deadline deadline) {
  uint64_t id = 0;
  std::shared_ptr<Shot> shot = state_->Add(id);
  if (!shot) return Ready(errs::Error::New("kafka: producer closed"));
  RdKafka::ErrorCode rc =
      producer_->produce(topic, RdKafka::Topic::PARTITION_UA, RdKafka::Producer::RK_MSG_COPY,
                         const_cast<char*>(value.data()), value.size(), nullptr, 0, 0, reinterpret_cast<void*>(id));
  if (rc != RdKafka::ERR_NO_ERROR) {
    state_->Take(id);
    return Ready(errs::Error::New("kafka: " + RdKafka::err2str(rc)));
  }
  const Deadline own = Deadline::After(timeout_ + kReportMargin);
  const bool cut = deadline.IsSet() && deadline.When() < own.When();
  return AwaitReport(state_, id, std::move(shot), cut ? deadline : own, cut);
}

// A coroutine of its own, holding only what it owns: the caller's arguments are done with, and
// the producer may be gone by the time it resumes.
asio::awaitable<errs::Error> Producer::AwaitReport(std::shared_ptr<State> state, uint64_t id, std::shared_ptr<Shot> shot,
                                                   Deadline until, bool cut) {
  std::optional<errs::Error> got = co_await shot->Wait(until.When());
  if (got) co_return std::move(*got);
  state->Take(id);  // a report that comes now has no one to tell
  co_return errs::Error::New(cut ? "kafka: not acknowledged before the deadline" : "kafka: no delivery report");
}

errs::Error Producer::SendMessage(const std::string& topic, std::string_view value) {
  shards::MayBlock("kafka::Producer::SendMessage waits for the acknowledgement");
  return asio::co_spawn(reports_, Send(topic, value), asio::use_future).get();
}

}  // namespace share::kafka
