#include "platform/platform.h"

#include <atomic>
#include <charconv>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.h"
#include "config/entity.h"
#include "norvane/client.h"
#include "norvane/registry/nacos.h"
#include "proto/mch.pb.h"
#include "proto/pallax.pb.h"
#include "shards/runtime.h"

namespace share::platform {
namespace {

namespace asio = boost::asio;

// Drops are logged at most once per this interval, with the running total, so that a platform
// service that is down does not turn into a flood of log lines.
constexpr auto kDropLogEvery = std::chrono::seconds(1);

// The relation service's event number for a friendship made through a shared card.
constexpr int32_t kAddFriendEvent = 9;

norvane::CallContext Reach(std::chrono::milliseconds reach) {
  auto ctx = norvane::CallContext::WithTimeout(reach);
  // The peer is told not to answer, so that nothing is left pending on our side for a service
  // that never answers.
  ctx.ignore_reply = true;
  return ctx;
}

uint32_t Low32(uint64_t v) { return static_cast<uint32_t>(v & 0xffffffffu); }

// Protobuf's wire format, as much of it as a message of strings needs.
constexpr char kField1 = 0x0a;  // field 1, length-delimited
constexpr char kField2 = 0x12;  // field 2, length-delimited

size_t VarintSize(size_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

void PutVarint(std::string& out, size_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
}

void PutString(std::string& out, char tag, std::string_view s) {
  out.push_back(tag);
  PutVarint(out, s.size());
  out.append(s);
}

}  // namespace

std::string EncodeSLS(std::string_view table, const Data& data) {
  // A map field is a repeated entry message {key = 1, value = 2}.
  auto entrySize = [](const std::string& k, const std::string& v) {
    return 2 + VarintSize(k.size()) + k.size() + VarintSize(v.size()) + v.size();
  };
  size_t size = table.empty() ? 0 : 1 + VarintSize(table.size()) + table.size();
  for (const auto& [k, v] : data) {
    const size_t e = entrySize(k, v);
    size += 1 + VarintSize(e) + e;
  }
  std::string out;
  out.reserve(size);
  if (!table.empty()) PutString(out, kField1, table);  // proto3 leaves an empty string out
  for (const auto& [k, v] : data) {
    out.push_back(kField2);
    PutVarint(out, entrySize(k, v));
    PutString(out, kField1, k);
    PutString(out, kField2, v);
  }
  return out;
}

struct Calls::State {
  std::shared_ptr<norvane::Client> client;
  Options options;
  std::string add_friend;
  std::atomic<int> relation_switch{0};
  std::atomic<size_t> pending{0};
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> dropped{0};
  std::atomic<int64_t> last_drop_log_ns{0};

  // Only the send itself can fail: no instance, no connection, an argument that does not encode.
  template <class Message>
  asio::awaitable<errs::Error> Send(norvane::CallContext ctx, std::string method, const Message& arg) {
    norvane::Error err = co_await client->CallAsync(std::move(ctx), std::move(method), arg, nullptr);
    co_return err ? errs::Error::New(err.Text()) : errs::Error{};
  }

  // One call that did not fit.
  void Drop() {
    const uint64_t total = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    int64_t last = last_drop_log_ns.load(std::memory_order_relaxed);
    const int64_t every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDropLogEvery).count();
    if ((last == 0 || now - last >= every) && last_drop_log_ns.compare_exchange_strong(last, now)) {
      log::Warn("platform call dropped", "reason", "queue full", "capacity", options.queue_capacity, "dropped", total);
    }
  }
};

namespace {

using State = Calls::State;

// A call's whole life once handed over; the pending count goes down when it has been sent or
// has failed. A failure while the client closes is one of the drops counted then.
asio::awaitable<void> Tracked(std::shared_ptr<State> s, asio::awaitable<void> send) {
  co_await std::move(send);
  s->pending.fetch_sub(1, std::memory_order_relaxed);
}

asio::awaitable<void> SendSLS(std::shared_ptr<State> s, norvane::CallContext ctx, norvane::BroadcastArg arg) {
  std::string method = kInsertSLS;
  errs::Error err = co_await s->Send(std::move(ctx), std::move(method), arg);
  if (err && !s->stopping) log::Error("call pallax.InsertSLS failed", "error", err);
}

asio::awaitable<void> SendPromotion(std::shared_ptr<State> s, pb::ArgPromotionUpdateData arg) {
  std::string method = kUpdatePromotionData;
  norvane::CallContext ctx = Reach(kReach);
  errs::Error err = co_await s->Send(std::move(ctx), std::move(method), arg);
  if (err && !s->stopping) {
    pb::ReplyCommon reply;  // never read: the call was not sent
    log::Error("上报统计失败", "error", err, "reply code", reply.status(), "replay msg", reply.msg());
  }
}

asio::awaitable<errs::Error> SendAddFriend(std::shared_ptr<State> s, uint64_t user_id, uint64_t friend_id) {
  pb::UserFriend arg;
  arg.set_uid(user_id);
  arg.add_friend_ids(friend_id);
  arg.set_event(kAddFriendEvent);
  norvane::CallContext ctx = norvane::SetMeta(Reach(kReach), "appid", s->options.relation_app_id);
  std::string method = s->add_friend;
  co_return co_await s->Send(std::move(ctx), std::move(method), arg);
}

asio::awaitable<errs::Error> SendAddUserRelation(std::shared_ptr<State> s, uint64_t user_id, uint64_t friend_id,
                                                 std::string event) {
  pb::ArgAddUserRelation arg;
  arg.set_userid(Low32(user_id));
  arg.set_friendid(Low32(friend_id));
  arg.set_event(event);
  std::string method = kAddUserRelation;
  norvane::CallContext ctx = Reach(kReach);
  co_return co_await s->Send(std::move(ctx), std::move(method), arg);
}

// Two ways to record a relation; the switch remembers which one failed last so that later
// relations try the other first. At most two attempts.
asio::awaitable<void> SendRelation(std::shared_ptr<State> s, uint64_t user_id, uint64_t friend_id,
                                   std::string event) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s->relation_switch.load(std::memory_order_relaxed) == 0) {
      errs::Error err = co_await SendAddFriend(s, user_id, friend_id);
      if (!err) co_return;
      s->relation_switch.store(1, std::memory_order_relaxed);
      if (!s->stopping) log::Error("call " + s->add_friend + " failed", "error", err);
    } else {
      errs::Error err = co_await SendAddUserRelation(s, user_id, friend_id, event);
      if (!err) co_return;
      s->relation_switch.store(0, std::memory_order_relaxed);
      if (!s->stopping) log::Error("call pallax.AddUserRelation failed", "error", err);
    }
  }
}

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

Calls::Calls(std::shared_ptr<norvane::Client> client, Options options) : state_(std::make_shared<State>()) {
  state_->client = std::move(client);
  state_->options = std::move(options);
  if (state_->options.queue_capacity == 0) state_->options.queue_capacity = 1;
  state_->add_friend = state_->options.relation_service + ".AddFriend";
}

Calls::~Calls() {
  state_->stopping = true;
  // What is still pending is dropped: closing the client fails the sends that wait for a
  // connection or for room on one (a service that stopped reading), so none outlives the process.
  if (const size_t left = state_->pending.load(); left > 0) {
    const uint64_t total = state_->dropped.fetch_add(left, std::memory_order_relaxed) + left;
    log::Warn("platform call dropped", "reason", "stopping", "count", left, "dropped", total);
  }
  state_->client->Close();
}

uint64_t Calls::Dropped() const { return state_->dropped.load(std::memory_order_relaxed); }
size_t Calls::Pending() const { return state_->pending.load(std::memory_order_relaxed); }
int Calls::RelationSwitch() const { return state_->relation_switch.load(std::memory_order_relaxed); }
const std::string& Calls::AddFriendMethod() const { return state_->add_friend; }

void Calls::spawn(asio::awaitable<void> send) {
  State& s = *state_;
  if (s.stopping) return s.Drop();
  if (s.pending.fetch_add(1, std::memory_order_relaxed) >= s.options.queue_capacity) {
    s.pending.fetch_sub(1, std::memory_order_relaxed);
    return s.Drop();
  }
  // On the caller's shard: no other thread is involved, and the sends of one loop turn leave
  // on the shard's connection together. A thread that is not a shard hands it to the client's.
  shards::Shard* here = shards::Current();
  asio::any_io_executor ex = here ? here->Executor() : s.client->GetOptions().Runtime().Next().Executor();
  asio::co_spawn(ex, Tracked(state_, std::move(send)), asio::detached);
}

void Calls::InsertSLS(std::string_view table, const Data& data, std::chrono::milliseconds reach) {
  spawn(SendSLS(state_, Reach(reach), norvane::BroadcastArg{EncodeSLS(table, data)}));
}

void Calls::UpdatePromotionData(const std::string& open_id, const Data& data) {
  uint64_t id = 0;
  // Open ids that are not decimal numbers (or overflow) count as user 0.
  auto [p, ec] = std::from_chars(open_id.data(), open_id.data() + open_id.size(), id);
  if (ec != std::errc() || p != open_id.data() + open_id.size()) {
    int64_t signed_id = 0;
    auto [p2, ec2] = std::from_chars(open_id.data(), open_id.data() + open_id.size(), signed_id);
    id = (ec2 == std::errc() && p2 == open_id.data() + open_id.size()) ? static_cast<uint64_t>(signed_id) : 0;
  }
  pb::ArgPromotionUpdateData arg;
  arg.set_userid(Low32(id));
  arg.mutable_data()->insert(data.begin(), data.end());
  spawn(SendPromotion(state_, std::move(arg)));
}

void Calls::AddUserRelation(uint64_t user_id, uint64_t friend_id, std::string event) {
  spawn(SendRelation(state_, user_id, friend_id, std::move(event)));
}

}  // namespace share::platform
