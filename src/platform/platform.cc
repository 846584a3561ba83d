#include "platform/platform.h"

#include <charconv>

#include "base/log.h"
#include "config/entity.h"
#include "norvane/client.h"
#include "norvane/registry/nacos.h"
#include "proto/mch.pb.h"
#include "proto/pallax.pb.h"

namespace share::platform {
namespace {

// Drops are logged at most once per this interval, with the running total, so that a platform
// service that is down does not turn into a flood of log lines.
constexpr auto kDropLogEvery = std::chrono::seconds(1);

// How long a sender that emptied the queue waits for more before it sleeps, and how many
// queued calls one sender up is expected to take before another is woken.
constexpr auto kLinger = std::chrono::milliseconds(1);
constexpr size_t kPerSender = 64;

// The relation service's event number for a friendship made through a shared card.
constexpr int32_t kAddFriendEvent = 9;

norvane::CallContext Reach(std::chrono::milliseconds reach) {
  return norvane::CallContext::WithTimeout(reach);
}

// Sends without waiting for, or reading, the answer. Only the send itself can fail: no instance,
// no connection, an argument that does not encode. The peer is told not to answer, so that
// nothing is left pending on our side for a service that never answers.
errs::Error Send(norvane::Client& client, norvane::CallContext ctx, const std::string& method,
                 const google::protobuf::MessageLite& arg) {
  ctx.ignore_reply = true;
  auto [call, err] = client.Go(ctx, method, arg, nullptr);
  if (!err && call) err = call->error;
  return err ? errs::Error::New(err.Text()) : errs::Error{};
}

uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v & 0xffffffffu); }

}  // namespace

Options OptionsFrom(const config::EntityServer& cfg) {
  Options o;
  if (cfg.IMSdk) {
    if (!cfg.IMSdk->SrvName.empty()) o.relation_service = cfg.IMSdk->SrvName;
    o.relation_app_id = cfg.IMSdk->APPId;
  }
  return o;
}

errs::Result<std::shared_ptr<norvane::Client>> NewShareClient(const config::EntityServer& cfg) {
  if (!cfg.Nacos) return std::unexpected(errs::Error::New("nacos is not configured"));
  const auto& n = *cfg.Nacos;
  auto [registry, err] = norvane::NewRegistryWithDefaultConfig(n.NamespaceID, n.IP, static_cast<uint64_t>(n.Port));
  if (err) return std::unexpected(errs::Error::New(err.Text()));
  return std::make_shared<norvane::Client>(norvane::NewOptions({norvane::WithRegistry(registry)}));
}

Calls::Calls(std::shared_ptr<norvane::Client> client, Options options)
    : client_(std::move(client)), options_(std::move(options)), add_friend_(options_.relation_service + ".AddFriend") {
  if (options_.senders == 0) options_.senders = 1;
  if (options_.queue_capacity == 0) options_.queue_capacity = 1;
  senders_.reserve(options_.senders);
  for (size_t i = 0; i < options_.senders; ++i) senders_.emplace_back([this] { run(); });
}

Calls::~Calls() {
  size_t left = 0;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    left = queue_.size();
    queue_.clear();
  }
  cv_.notify_all();
  // A sender may be waiting for room on the connection of a service that stopped reading;
  // closing the client fails that wait so that the senders can end.
  client_->Close();
  for (auto& t : senders_) t.join();
  if (left > 0) {
    dropped_.fetch_add(left, std::memory_order_relaxed);
    log::Warn("platform call dropped", "reason", "stopping", "count", left, "dropped", Dropped());
  }
}

size_t Calls::Pending() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

void Calls::enqueue(Job job) {
  {
    std::lock_guard l(mu_);
    if (!stopping_ && queue_.size() < options_.queue_capacity) {
      queue_.push_back(std::move(job));
      // A sender that is up takes the job without being woken; another one is woken only
      // when the queue grows past what the ones up are getting through.
      if (awake_ == 0 || (queue_.size() > kPerSender * awake_ && awake_ < senders_.size())) cv_.notify_one();
      return;
    }
  }
  const uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  int64_t last = last_drop_log_ns_.load(std::memory_order_relaxed);
  const int64_t every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDropLogEvery).count();
  if ((last == 0 || now - last >= every) && last_drop_log_ns_.compare_exchange_strong(last, now)) {
    log::Warn("platform call dropped", "reason", "queue full", "capacity", options_.queue_capacity, "dropped", total);
  }
}

void Calls::run() {
  std::unique_lock l(mu_);
  ++awake_;
  for (;;) {
    if (queue_.empty() && !stopping_) {
      // Sends come in streams, one or more per request: a sender that ran dry stays up a
      // moment for the next ones, which then need no wake-up each and leave on the
      // connection together. Only then does it sleep until woken.
      cv_.wait_for(l, kLinger, [this] { return stopping_ || queue_.size() >= kPerSender; });
      if (queue_.empty() && !stopping_) {
        --awake_;
        cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
        ++awake_;
      }
    }
    if (stopping_) {
      --awake_;
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    job();
    l.lock();
  }
}

void Calls::InsertSLS(std::string table, Data data, std::chrono::milliseconds reach) {
  enqueue([this, table = std::move(table), data = std::move(data), reach] {
    pb::ArgSLS arg;
    arg.set_table(table);
    arg.mutable_data()->insert(data.begin(), data.end());
    if (errs::Error err = Send(*client_, Reach(reach), kInsertSLS, arg)) {
      log::Error("call pallax.InsertSLS failed", "error", err);
    }
  });
}

void Calls::UpdatePromotionData(const std::string& open_id, Data data) {
  uint64_t id = 0;
  // Open ids that are not decimal numbers (or overflow) count as user 0.
  auto [p, ec] = std::from_chars(open_id.data(), open_id.data() + open_id.size(), id);
  if (ec != std::errc() || p != open_id.data() + open_id.size()) {
    int64_t signed_id = 0;
    auto [p2, ec2] = std::from_chars(open_id.data(), open_id.data() + open_id.size(), signed_id);
    id = (ec2 == std::errc() && p2 == open_id.data() + open_id.size()) ? static_cast<uint64_t>(signed_id) : 0;
  }
  enqueue([this, user = Low32(id), data = std::move(data)] {
    pb::ArgPromotionUpdateData arg;
    arg.set_userid(user);
    arg.mutable_data()->insert(data.begin(), data.end());
    if (errs::Error err = Send(*client_, Reach(kReach), kUpdatePromotionData, arg)) {
      pb::ReplyCommon reply;  // never read: the call was not sent
      log::Error("上报统计失败", "error", err, "reply code", reply.status(), "replay msg", reply.msg());
    }
  });
}

void Calls::AddUserRelation(uint64_t user_id, uint64_t friend_id, std::string event) {
  enqueue([this, user_id, friend_id, event = std::move(event)] { addUserRelation(user_id, friend_id, event); });
}

errs::Error Calls::sendAddFriend(uint64_t user_id, uint64_t friend_id) {
  pb::UserFriend arg;
  arg.set_uid(user_id);
  arg.add_friend_ids(friend_id);
  arg.set_event(kAddFriendEvent);
  norvane::CallContext ctx = norvane::SetMeta(Reach(kReach), "appid", options_.relation_app_id);
  return Send(*client_, ctx, add_friend_, arg);
}

errs::Error Calls::sendAddUserRelation(uint64_t user_id, uint64_t friend_id, const std::string& event) {
  pb::ArgAddUserRelation arg;
  arg.set_userid(Low32(user_id));
  arg.set_friendid(Low32(friend_id));
  arg.set_event(event);
  return Send(*client_, Reach(kReach), kAddUserRelation, arg);
}

// Two ways to record a relation; the switch remembers which one failed last so that later
// relations try the other first. At most two attempts.
void Calls::addUserRelation(uint64_t user_id, uint64_t friend_id, const std::string& event) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (relation_switch_.load(std::memory_order_relaxed) == 0) {
      errs::Error err = sendAddFriend(user_id, friend_id);
      if (!err) return;
      relation_switch_.store(1, std::memory_order_relaxed);
      log::Error("call " + add_friend_ + " failed", "error", err);
    } else {
      errs::Error err = sendAddUserRelation(user_id, friend_id, event);
      if (!err) return;
      relation_switch_.store(0, std::memory_order_relaxed);
      log::Error("call pallax.AddUserRelation failed", "error", err);
    }
  }
}

}  // namespace share::platform
