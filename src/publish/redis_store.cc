#include "publish/redis_store.h"

#include <charconv>
#include <utility>

#include "base/deadline.h"
#include "base/log.h"
#include "storage/redis/redis.h"

namespace share::publish {

namespace {

// Bounds on one dial, one SUBSCRIBE and one PUBLISH: a server that hangs is treated like one that
// is down, so the retry loop keeps going instead of waiting on it forever.
constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kPublishTimeout = std::chrono::seconds(3);
// How long one Receive waits before the loop looks at its stop conditions again. Stop and the
// watch's token also close the connection, which wakes it at once; this is only a backstop.
constexpr auto kReceiveSlice = std::chrono::milliseconds(1000);

const errs::Error ErrNotDialled = errs::Error::New("publish: store is not connected");

int ParseDB(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

RedisStore::RedisStore(RedisStoreOptions options) : options_(options) {}

RedisStore::~RedisStore() { Stop(); }

errs::Error RedisStore::Dial(const std::vector<std::string>& hosts, const std::string& password,
                             const std::vector<Option>& options) {
  for (const auto& o : options) {
    if (o) o(opt_);
  }
  if (hosts.empty() || hosts.front().empty()) return ErrNoHost;
  addr_ = hosts.front();
  password_ = password;
  db_ = ParseDB(opt_.DB);
  redis::Options ro;
  ro.addr = addr_;
  ro.password = password_;
  ro.db = db_;
  ro.pool_size = opt_.MaxPoolSize > 1000 ? 1000 : static_cast<int>(opt_.MaxPoolSize);
  ro.pool_timeout_s = static_cast<int>(opt_.TimeOut.count());
  client_ = redis::Client::New(ro);
  return client_->Ping(Deadline::After(kDialTimeout));
}

errs::Error RedisStore::Put(const std::string& key, pb::EvType type, std::string_view value) {
  if (!client_) return ErrNotDialled;
  pb::Event ev;
  ev.set_type(type);
  ev.set_key(key);
  ev.set_value(std::string(value));
  std::string bytes;
  if (!ev.SerializeToString(&bytes)) return errs::Error::New("publish: cannot encode the event");
  auto r = client_->Publish(Deadline::After(kPublishTimeout), key, bytes);
  return r ? errs::Error{} : r.error();
}

void RedisStore::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
    // Closing wakes a Receive blocked on the socket; each Watch frees its own connection.
    for (auto& [id, sub] : subs_) sub->Close();
    subs_.clear();
  }
  cv_.notify_all();
  if (client_) client_->Close();
}

void RedisStore::pause(const std::stop_token& ctx) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, ctx, options_.retry_interval, [this] { return stopped(); });
}

errs::Error RedisStore::Watch(std::stop_token ctx, const std::string& key, WatchHandler handler,
                              const std::vector<WatchOption>& options) {
  WOpt w;
  for (const auto& o : options) {
    if (o) o(w);
  }
  if (!client_) return ErrNotDialled;
  redis::Options ro;
  ro.addr = addr_;
  ro.password = password_;
  ro.db = db_;
  ro.dial_timeout_ms = static_cast<int>(std::chrono::milliseconds(kDialTimeout).count());

  uint64_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = ++next_id_;
  }
  auto unregister = [&] {
    std::lock_guard lk(mu_);
    subs_.erase(id);
  };
  auto canceled = [&] {
    if (handler) handler(nullptr, ErrCanceled);
    return ErrCanceled;
  };
  // A triggered token closes the live connection so that a waiting Receive returns at once.
  std::stop_callback on_cancel(ctx, [&] {
    std::lock_guard lk(mu_);
    if (auto it = subs_.find(id); it != subs_.end()) it->second->Close();
  });

  for (;;) {
    // Subscribe and wait for the server's confirmation; while the server cannot be reached, try
    // again after the retry interval, for as long as it takes.
    std::unique_ptr<redis::Subscriber> sub;
    for (;;) {
      if (stopped()) return {};
      if (ctx.stop_requested()) return canceled();
      auto dialed = redis::Subscriber::Dial(ro, Deadline::After(kDialTimeout));
      errs::Error err = dialed ? (*dialed)->Subscribe(Deadline::After(kDialTimeout), {key}) : dialed.error();
      if (!err) {
        sub = std::move(*dialed);
        break;
      }
      log::Warn("subscribe receive failed, and will retry in 10 sec later", "error", err);
      pause(ctx);
    }
    {
      std::lock_guard lk(mu_);
      if (stopped()) return {};
      subs_[id] = sub.get();
    }
    if (ctx.stop_requested()) {
      unregister();
      return canceled();
    }

    errs::Error closed;
    for (;;) {
      auto m = sub->Receive(kReceiveSlice);
      if (stopped()) {
        unregister();
        return {};
      }
      if (ctx.stop_requested()) {
        unregister();
        return canceled();
      }
      if (!m) {
        closed = m.error();
        break;
      }
      if (!*m) continue;
      const auto& msg = **m;
      log::Info("收到后台配置变动:Message<" + msg.channel + ": " + msg.payload + ">");
      auto ev = DecodeEvent(msg.payload);
      if (!ev) {
        if (handler) handler(nullptr, ev.error());
        continue;
      }
      switch (ev->type()) {
        case pb::PUT:
          if (w.IgnorePut) continue;
          break;
        case pb::DELETE:
          if (w.IgnoreDel) continue;
          break;
        default:
          continue;
      }
      if (ev->key() != key && !w.WithPrefix) continue;
      if (handler) handler(std::make_shared<const pb::Event>(std::move(*ev)), {});
    }
    // The server went away (or dropped us): subscribe again on a fresh connection.
    unregister();
    sub.reset();
    log::Warn("订阅Channel被关闭", "channel", key, "error", closed);
  }
}

}  // namespace share::publish
