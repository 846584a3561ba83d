// The producer's awaitable send on the sharded runtime, against librdkafka's mock cluster: each
// waiting coroutine gets its own report on its own shard, a slow broker holds no thread and no
// shard, a broker that is down fails the send in time, and destroying the producer ends what is
// still waiting.
#include "storage/kafka/kafka.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "eventually.h"
#include "mock_cluster.h"
#include "shards/runtime.h"
#include "shards/sync.h"

namespace share::kafka_testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class T>
T RunOn(shards::Shard& shard, asio::awaitable<T> coro) {
  return asio::co_spawn(shard.Io(), std::move(coro), asio::use_future).get();
}

std::unique_ptr<kafka::Producer> NewProducer(const std::string& bootstrap, shards::Shard* reports,
                                             std::chrono::milliseconds timeout = 10s) {
  auto p = kafka::Producer::New(
      {.brokers = {bootstrap}, .version = kafka::kVersion, .timeout = timeout, .reports = reports});
  EXPECT_TRUE(p) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

// Awaits `sent` and keeps its outcome.
asio::awaitable<void> Collect(asio::awaitable<errs::Error> sent, std::optional<errs::Error>& slot,
                              std::atomic<int>& finished) {
  slot = co_await std::move(sent);
  ++finished;
}

// Coroutines on two shards send at once, to a topic the broker takes and to one it refuses,
// interleaved: a report handed to the wrong waiter shows as a refused send that "succeeded" or
// the other way round. Every waiter is resumed on the shard it waits on.
TEST(KafkaSend, ConcurrentSendsOnTwoShardsEachGetTheirOwnReport) {
  MockCluster cluster("stats");
  cluster.FailTopic("refused", RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART);
  shards::Runtime rt(2, 1);
  // A topic the cluster does not know fails its messages as soon as the metadata says so.
  auto producer = kafka::Producer::New({.brokers = {cluster.bootstrap},
                                        .version = kafka::kVersion,
                                        .reports = &rt.At(0),
                                        .overrides = {{"topic.metadata.propagation.max.ms", "0"}}});
  ASSERT_TRUE(producer) << producer.error().Text();

  struct Outcome {
    std::string topic, value;
    errs::Error err;
    bool own_shard = false;
  };
  constexpr int kPerShard = 64, kSendsEach = 4;
  std::vector<std::future<std::vector<Outcome>>> sent;
  for (unsigned s = 0; s < rt.Size(); ++s) {
    for (int c = 0; c < kPerShard; ++c) {
      shards::Shard& shard = rt.At(s);
      sent.push_back(asio::co_spawn(
          shard.Io(),
          [&, s, c]() -> asio::awaitable<std::vector<Outcome>> {
            std::vector<Outcome> out;
            for (int i = 0; i < kSendsEach; ++i) {
              Outcome o{(c + i) % 3 == 0 ? "refused" : "stats",
                        "{\"shard\":" + std::to_string(s) + ",\"c\":" + std::to_string(c) + ",\"i\":" +
                            std::to_string(i) + "}"};
              o.err = co_await (*producer)->Send(o.topic, o.value);
              o.own_shard = shards::Current() == &shard;
              out.push_back(std::move(o));
            }
            co_return out;
          },
          asio::use_future));
    }
  }
  std::set<std::string> acknowledged;
  size_t refused = 0;
  for (auto& f : sent) {
    for (const Outcome& o : f.get()) {
      EXPECT_TRUE(o.own_shard) << o.value;
      if (o.topic == "stats") {
        EXPECT_FALSE(o.err) << o.value << ": " << o.err.Text();
        acknowledged.insert(o.value);
      } else {
        // The broker's answer, or librdkafka's once it knows the topic is not there.
        EXPECT_NE(o.err.Text().find("Unknown topic"), std::string::npos) << o.value << ": " << o.err.Text();
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0u);
  // What was acknowledged is on the topic, each once, and nothing else is.
  auto stored = ReadBack(cluster.bootstrap, "stats", acknowledged.size());
  EXPECT_EQ(std::multiset<std::string>(stored.begin(), stored.end()),
            std::multiset<std::string>(acknowledged.begin(), acknowledged.end()));
}

// A broker 500 ms away. A send that held a thread (or its shard) until the acknowledgement would
// take 256 round trips on one thread, a quarter of that on 64 threads, or freeze the shard for a
// round trip; awaited, the 256 sends leave together and come back together, and a timer on the
// same shard goes on ticking meanwhile.
TEST(KafkaSend, ASlowBrokerTakes256SendsInAboutOneRoundTripWhileTheShardKeepsServing) {
  MockCluster cluster("stats");
  shards::Runtime rt(1, 1);
  shards::Shard& shard = rt.At(0);
  auto producer = NewProducer(cluster.bootstrap, &shard);
  ASSERT_TRUE(producer);
  // Connection and metadata first, so that what is timed below is the sends alone.
  ASSERT_FALSE(RunOn(shard, producer->Send("stats", "{\"warm\":1}")));
  // Long enough that a shard held for one round trip stands out from a busy machine's scheduling
  // hiccups (seen: 164 ms on two loaded cores).
  constexpr auto kRtt = 500ms;
  cluster.SetRtt(kRtt);

  struct Figures {
    Clock::duration elapsed{};
    Clock::duration longest_gap{};
    int acknowledged = 0;
  };
  constexpr int kSends = 256;
  Figures f = RunOn(shard, [&]() -> asio::awaitable<Figures> {
    auto ex = co_await asio::this_coro::executor;
    Figures out;
    bool ticking = true;
    auto stopped = shards::OneShot<bool>::Make();
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto last = Clock::now();
          while (ticking) {
            asio::steady_timer t(ex, 5ms);
            co_await t.async_wait(asio::use_awaitable);
            out.longest_gap = std::max(out.longest_gap, Clock::now() - last);
            last = Clock::now();
          }
          stopped->Set(true);
        },
        asio::detached);
    auto all = shards::OneShot<bool>::Make();
    int left = kSends;
    const auto start = Clock::now();
    for (int i = 0; i < kSends; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            const std::string value = "{\"n\":" + std::to_string(i) + "}";
            errs::Error err = co_await producer->Send("stats", value);
            if (!err) ++out.acknowledged;
            if (--left == 0) all->Set(true);
          },
          asio::detached);
    }
    co_await all->Wait(Clock::now() + 60s);
    out.elapsed = Clock::now() - start;
    ticking = false;
    co_await stopped->Wait();  // it uses this frame
    co_return out;
  }());
  EXPECT_EQ(f.acknowledged, kSends);
  EXPECT_GE(f.elapsed, kRtt);  // the broker's delay is real
  EXPECT_LT(f.elapsed, 3 * kRtt) << "256 sends took " << std::chrono::duration_cast<std::chrono::milliseconds>(f.elapsed).count() << " ms";
  EXPECT_LT(f.longest_gap, kRtt / 2) << "the shard stood still for "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(f.longest_gap).count() << " ms";
}

// A broker that is down: the send fails once the producer's timeout has passed (librdkafka looks
// for expired messages once a second), or at the caller's deadline when that comes first.
TEST(KafkaSend, ASendToABrokerThatIsDownFailsByTheTimeoutOrTheCallersDeadline) {
  MockCluster cluster("stats");
  cluster.SetDown();
  shards::Runtime rt(1, 1);
  constexpr auto kTimeout = 500ms;
  auto producer = NewProducer(cluster.bootstrap, &rt.At(0), kTimeout);
  ASSERT_TRUE(producer);
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline;
    std::chrono::milliseconds at_least, below;
    std::string error;
  };
  const Case cases[] = {
      {"own timeout", std::nullopt, kTimeout - 50ms, kTimeout + 1500ms, "kafka: Local: Message timed out"},
      {"caller's deadline", 100ms, 90ms, 400ms, "kafka: not acknowledged before the deadline"},
  };
  for (const Case& c : cases) {
    auto [err, took] = RunOn(rt.At(0), [&]() -> asio::awaitable<std::pair<errs::Error, Clock::duration>> {
      const auto start = Clock::now();
      Deadline d = c.deadline ? Deadline::After(*c.deadline) : Deadline::None();
      errs::Error e = co_await producer->Send("stats", "{}", d);
      co_return std::pair{e, Clock::now() - start};
    }());
    EXPECT_EQ(err.Text(), c.error) << c.name;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, c.below) << c.name;
  }
}

// Sends wait on a broker that answers after 30 s; the producer is destroyed meanwhile. Its
// flush gives them the producer's timeout, then every one of them ends with an error, long
// before its own deadline. Their shard is held up until the producer is gone, so each waiter
// resumes after the destruction and must find nothing of the producer in use.
TEST(KafkaSend, DestroyingTheProducerEndsTheSendsStillWaiting) {
  MockCluster cluster("stats");
  shards::Runtime rt(2, 1);
  constexpr auto kTimeout = 1500ms;
  auto producer = NewProducer(cluster.bootstrap, &rt.At(0), kTimeout);
  ASSERT_TRUE(producer);
  ASSERT_FALSE(RunOn(rt.At(1), producer->Send("stats", "{\"warm\":1}")));
  cluster.SetRtt(30s);

  constexpr int kSends = 32;
  std::vector<std::optional<errs::Error>> results(kSends);
  std::atomic<int> finished{0};
  RunOn(rt.At(1), [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kSends; ++i) {
      asio::co_spawn(ex, Collect(producer->Send("stats", "{}"), results[i], finished), asio::detached);
    }
    co_return 0;
  }());

  std::promise<void> destroyed;
  asio::post(rt.At(1).Io(), [gone = destroyed.get_future()]() mutable { gone.wait(); });
  const auto start = Clock::now();
  producer.reset();
  const auto took = Clock::now() - start;
  destroyed.set_value();
  EXPECT_LT(took, kTimeout + 2s);
  // Well before their own deadline (the timeout and a 5 s margin).
  ASSERT_TRUE(share::testing::Eventually([&] { return finished == kSends; }, 2s));
  for (int i = 0; i < kSends; ++i) EXPECT_TRUE(results[i].value()) << "send " << i << " reported delivered";
}

}  // namespace
}  // namespace share::kafka_testing
