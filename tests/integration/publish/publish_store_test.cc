// The change-event Store against a real Redis: what a watch accepts and drops, how it ends, and
// how it comes back after the server is killed and restarted. Channels start with "it:pub:<pid>:".
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "eventually.h"
#include "publish/redis_store.h"
#include "redis_server.h"
#include "storage/redis/redis.h"
#include "test_env.h"

namespace share::publish {
namespace {

using namespace std::chrono_literals;

std::string Channel(const std::string& name) { return "it:pub:" + std::to_string(::getpid()) + ":" + name; }

std::string Encoded(int type, const std::string& key, const std::string& value) {
  pb::Event ev;
  ev.set_type(static_cast<pb::EvType>(type));
  ev.set_key(key);
  ev.set_value(value);
  return ev.SerializeAsString();
}

// What a handler was given, in order.
class Recorder {
 public:
  struct Call {
    std::shared_ptr<const pb::Event> ev;
    errs::Error err;
  };
  WatchHandler Handler() {
    return [this](std::shared_ptr<const pb::Event> ev, errs::Error err) {
      std::lock_guard lk(mu_);
      calls_.push_back({std::move(ev), std::move(err)});
      cv_.notify_all();
    };
  }
  // Waits until at least n calls arrived; the calls so far either way.
  std::vector<Call> WaitFor(size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

class PublishStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_path_ = std::filesystem::temp_directory_path() / ("publish_store_test_" + std::to_string(::getpid()) + ".log");
    std::filesystem::remove(log_path_);  // left by an earlier process of the same id: the log appends
    log::Reset();
    ASSERT_FALSE(log::Init(log_path_.string(), "info"));
  }
  static void TearDownTestSuite() {
    log::Reset();
    std::filesystem::remove(log_path_);
  }
  void SetUp() override {
    store_ = std::make_unique<RedisStore>(RedisStoreOptions{.retry_interval = 300ms});
    ASSERT_FALSE(store_->Dial({testing::RedisAddr().Text()}, "", {MaxConn(2), TimeOut(2s)}));
    raw_ = redis::Client::New({.addr = testing::RedisAddr().Text(), .pool_size = 2, .pool_timeout_s = 1});
  }
  void TearDown() override {
    store_->Stop();
    for (auto& t : threads_) t.join();
  }

  // Starts a watch on its own thread; returns once the server counts its subscription.
  void StartWatch(const std::string& channel, Recorder& rec, std::vector<WatchOption> opts = {}) {
    threads_.emplace_back([this, channel, h = rec.Handler(), opts] { store_->Watch({}, channel, h, opts); });
    WaitSubscribed(channel);
  }
  void WaitSubscribed(const std::string& channel) {
    ASSERT_TRUE(share::testing::Eventually([&] {
      auto r = raw_->Do(Deadline::After(2s), {"PUBSUB", "NUMSUB", channel});
      return r && r->elements.size() == 2 && r->elements[1].integer >= 1;
    })) << "no subscriber on " << channel;
  }
  static std::string LogText() {
    log::Flush();
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static inline std::filesystem::path log_path_;
  std::unique_ptr<RedisStore> store_;
  std::shared_ptr<redis::Client> raw_;
  std::vector<std::thread> threads_;
};

TEST_F(PublishStoreTest, AcceptsOnlyEventsMeantForTheWatch) {
  const std::string ch = Channel("filter");
  Recorder rec;
  StartWatch(ch, rec, {IgnoreDelete()});
  // Dropped: another key, a DELETE under IgnoreDelete, an unknown type. Each published raw, as
  // another publisher might.
  ASSERT_TRUE(raw_->Publish(Deadline::After(2s), ch, Encoded(pb::PUT, Channel("other"), "a")));
  ASSERT_TRUE(raw_->Publish(Deadline::After(2s), ch, Encoded(pb::DELETE, ch, "b")));
  ASSERT_TRUE(raw_->Publish(Deadline::After(2s), ch, Encoded(2, ch, "c")));
  // Handed over as an error: bytes that are no event.
  ASSERT_TRUE(raw_->Publish(Deadline::After(2s), ch, std::string("\xff\xff\xff", 3)));
  // Delivered: a PUT with an empty payload, then one with a payload, through Put.
  ASSERT_FALSE(store_->Put(ch, pb::PUT, ""));
  ASSERT_FALSE(store_->Put(ch, pb::PUT, "{\"mch_id\":\"m1\"}"));

  auto calls = rec.WaitFor(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_FALSE(calls[0].ev);
  EXPECT_EQ(calls[0].err, ErrBadEvent);
  ASSERT_TRUE(calls[1].ev);
  EXPECT_EQ(calls[1].ev->type(), pb::PUT);
  EXPECT_EQ(calls[1].ev->key(), ch);
  EXPECT_EQ(calls[1].ev->value(), "");
  ASSERT_TRUE(calls[2].ev);
  EXPECT_EQ(calls[2].ev->value(), "{\"mch_id\":\"m1\"}");
  // Every message is logged as it arrives, dropped or not.
  EXPECT_NE(LogText().find("收到后台配置变动:Message<" + ch + ": "), std::string::npos);
}

TEST_F(PublishStoreTest, WatchOptionsBelongToTheirOwnSubscription) {
  const std::string a = Channel("opts-a"), b = Channel("opts-b"), p = Channel("opts-p");
  Recorder ra, rb, rp;
  StartWatch(a, ra, {IgnoreDelete()});
  StartWatch(b, rb);
  StartWatch(p, rp, {[](WOpt& o) { o.WithPrefix = true; o.IgnorePut = true; }});
  ASSERT_FALSE(store_->Put(a, pb::DELETE, "x"));
  ASSERT_FALSE(store_->Put(a, pb::PUT, "a-put"));
  ASSERT_FALSE(store_->Put(b, pb::DELETE, "b-del"));
  ASSERT_TRUE(raw_->Publish(Deadline::After(2s), p, Encoded(pb::PUT, p, "p-put")));
  ASSERT_TRUE(raw_->Publish(Deadline::After(2s), p, Encoded(pb::DELETE, Channel("elsewhere"), "p-del")));

  auto ca = ra.WaitFor(1), cb = rb.WaitFor(1), cp = rp.WaitFor(1);
  ASSERT_EQ(ca.size(), 1u);
  EXPECT_EQ(ca[0].ev->value(), "a-put");
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0].ev->type(), pb::DELETE);
  ASSERT_EQ(cp.size(), 1u);
  EXPECT_EQ(cp[0].ev->value(), "p-del");
}

TEST_F(PublishStoreTest, StopAndCancelEndTheWatch) {
  Recorder stopped, canceled;
  errs::Error stop_result = errs::Error::New("not returned"), cancel_result;
  std::stop_source src;
  std::thread t1([&] { stop_result = store_->Watch({}, Channel("stop"), stopped.Handler()); });
  std::thread t2([&] { cancel_result = store_->Watch(src.get_token(), Channel("cancel"), canceled.Handler()); });
  WaitSubscribed(Channel("stop"));
  WaitSubscribed(Channel("cancel"));

  src.request_stop();
  t2.join();
  EXPECT_EQ(cancel_result, ErrCanceled);
  auto calls = canceled.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].err, ErrCanceled);

  store_->Stop();
  t1.join();
  EXPECT_FALSE(stop_result);
  EXPECT_TRUE(stopped.WaitFor(0).empty());
  // The client is closed with the store, and a watch started afterwards returns at once.
  EXPECT_TRUE(store_->Put(Channel("stop"), pb::PUT, "late"));
  EXPECT_FALSE(store_->Watch({}, Channel("stop"), stopped.Handler()));
}

TEST_F(PublishStoreTest, DialNeedsAReachableServer) {
  RedisStore s;
  EXPECT_EQ(s.Dial({}, ""), ErrNoHost);
  RedisStore down;
  EXPECT_TRUE(down.Dial({"127.0.0.1:" + std::to_string(testing::FreePort())}, ""));
}

// Kills the shared server: the watch logs the closed stream, retries with a warning while the
// server is away, and receives again once it is back. What was published meanwhile is lost.
TEST_F(PublishStoreTest, ResubscribesAfterTheServerRestarts) {
  const std::string ch = Channel("restart");
  Recorder rec;
  StartWatch(ch, rec);
  ASSERT_FALSE(store_->Put(ch, pb::PUT, "before"));
  ASSERT_EQ(rec.WaitFor(1).size(), 1u);

  testing::KillRedis();
  EXPECT_TRUE(store_->Put(ch, pb::PUT, "while-down"));
  // Let at least one retry fail, so that the warning shows, before the server returns.
  ASSERT_TRUE(share::testing::Eventually(
      [&] { return LogText().find("subscribe receive failed, and will retry in 10 sec later") != std::string::npos; },
      20s, 50ms))
      << LogText();
  testing::RestartRedis();
  WaitSubscribed(ch);
  ASSERT_FALSE(store_->Put(ch, pb::PUT, "after"));

  auto calls = rec.WaitFor(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ev->value(), "before");
  EXPECT_EQ(calls[1].ev->value(), "after");
  std::string log = LogText();
  EXPECT_NE(log.find("订阅Channel被关闭"), std::string::npos);
  EXPECT_NE(log.find("subscribe receive failed, and will retry in 10 sec later"), std::string::npos);
}

}  // namespace
}  // namespace share::publish
