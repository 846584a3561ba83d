/*
 * Keeps an in-memory copy of configuration namespaces and refreshes it from a polling thread. Each
 * cycle sends the notification ids it knows, refetches the namespaces named in the answer, merges
 * the differences into the cache and hands them to a second thread, which runs the listener. With
 * the local cache enabled, updates are also dumped to disk, and Start falls back on that dump when
 * its preload fails. The lock mu_ covers the thread state and the hand-over, cache_mu_ the cache
 * and release keys; neither is held during a request, so readers never wait for the network.
 */
#include "orvetta/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "orvetta/log.h"

namespace orvetta {
namespace {

struct Notification {
  std::string NamespaceName;
  int64_t NotificationId = 0;
  template <class V>
  void Fields(V& v) {
    v("NamespaceName", R"(json:"namespaceName,omitempty")", NamespaceName);
    v("NotificationId", R"(json:"notificationId,omitempty")", NotificationId);
  }
};

// The whole content of one namespace, not a delta: UpdateNamespace treats a cached key that is
// absent here as deleted.
struct ConfigResult {
  std::string NamespaceName;
  std::map<std::string, std::string> Configurations;
  std::string ReleaseKey;
  template <class V>
  void Fields(V& v) {
    v("NamespaceName", R"(json:"namespaceName")", NamespaceName);
    v("Configurations", R"(json:"configurations")", Configurations);
    v("ReleaseKey", R"(json:"releaseKey")", ReleaseKey);
  }
};

}  // namespace

Client::Client(Conf conf, Options options)
    : conf_(std::move(conf)),
      options_(std::move(options)),
      local_ip_(LocalIPv4()),
      fetch_http_(options_.fetch_timeout),
      notify_http_(options_.notify_timeout) {
  if (conf_.TagName.empty()) conf_.TagName = kDefaultTagName;
  // Ids start at -1 rather than 0 because NotificationsText leaves out an id of 0.
  for (const auto& ns : conf_.NameSpaceNames) notifications_.emplace_back(ns, -1);
}

Client::~Client() { Stop(); }

// With an empty dump_dir, app id "shop" and cluster "default" this gives "./.shop_default".
// Clients that share all three use the same file.
std::string Client::DumpPath() const {
  std::string dir = options_.dump_dir.empty() ? "." : options_.dump_dir;
  return dir + "/." + conf_.AppID + "_" + conf_.Cluster;
}

Error Client::Start() {
  {
    std::lock_guard lock(mu_);
    // Nothing resets started_, so a client runs once: Start fails on a second call even after
    // Stop.
    if (started_) return Error("orvetta: client already started");
    started_ = true;
    // The listener's thread runs before the preload: a listener registered before Start gets
    // the preload's changes, and the preload's hand-over must find a thread to take them.
    listener_thread_ = std::thread([this] { ListenLoop(); });
  }
  Error err = NotificationCycle();
  if (err) {
    if (!conf_.EnableLocalCache) return err.Wrap("orvetta preload");
    Log(LogLevel::Warn, "preload failed, using the local dump: " + err.Message());
    {
      std::unique_lock lock(cache_mu_);
      // LoadDump replaces the cache only when it succeeds. Clearing first means that a dump which
      // can't be read leaves an empty cache, not the part of the preload that got through.
      cache_.clear();
    }
    if (Error e = LoadDump(); e) return e;
  }
  std::lock_guard lock(mu_);
  // Stop sets stopping_ under the same lock, so either the poller is created before Stop joins it
  // or it isn't created at all.
  if (stopping_) return Error("orvetta: client stopped");
  poller_ = std::thread([this] { PollLoop(); });
  return {};
}

void Client::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_ so that a thread between testing its wait condition and going to sleep can't
    // miss the notify below.
    stopping_ = true;
  }
  cv_.notify_all();
  // The poller may be blocked in a request, where cv_ can't wake it; cancelling both HTTP clients
  // lets the join below finish early.
  notify_http_.Cancel();
  fetch_http_.Cancel();
  // Stop may be called from inside the listener, and a thread can't join itself. In that case the
  // thread stays joinable for a later Stop from another thread.
  if (poller_.joinable() && poller_.get_id() != std::this_thread::get_id()) poller_.join();
  if (listener_thread_.joinable() && listener_thread_.get_id() != std::this_thread::get_id()) {
    listener_thread_.join();
  }
}

void Client::OnConfigChange(std::function<void(const ChangeEvent&)> run) {
  std::lock_guard lock(mu_);
  listener_ = std::move(run);
}

NamespaceCache Client::Snapshot() const {
  std::shared_lock lock(cache_mu_);
  return cache_;
}

// Returns a copy taken under the lock, so a later update can't change it. An unknown namespace or
// key gives nullopt, which keeps it apart from a key whose value is empty.
std::optional<std::string> Client::Get(const std::string& ns, const std::string& key) const {
  std::shared_lock lock(cache_mu_);
  auto n = cache_.find(ns);
  if (n == cache_.end()) return std::nullopt;
  auto k = n->second.find(key);
  if (k == n->second.end()) return std::nullopt;
  return k->second;
}

std::string Client::ReleaseKey(const std::string& ns) const {
  std::shared_lock lock(cache_mu_);
  auto it = release_keys_.find(ns);
  return it == release_keys_.end() ? std::string() : it->second;
}

// One namespace "a" not yet fetched gives [{"namespaceName":"a","notificationId":-1}]. No lock is
// taken: notifications_ is used by the constructor, then by the preload, and by the poller only
// after the preload has ended.
std::string Client::NotificationsText() {
  boost::json::array a;
  for (const auto& [ns, id] : notifications_) {
    boost::json::object o;
    if (!ns.empty()) o["namespaceName"] = ns;
    if (id != 0) o["notificationId"] = id;
    a.emplace_back(std::move(o));
  }
  return boost::json::serialize(a);
}

Error Client::NotificationCycle() {
  std::string url = "http://" + conf_.IP + "/notifications/v2?appId=" + QueryEscape(conf_.AppID) +
                    "&cluster=" + QueryEscape(conf_.Cluster) + "&notifications=" + QueryEscape(NotificationsText());
  auto resp = notify_http_.Get(url);
  if (!resp) return resp.error();
  // Any status but 200, such as 304 for no change, ends the cycle without an error and leaves the
  // ids as they were.
  if (resp->status != 200 || resp->body.empty()) return {};

  auto node = ParseJson(resp->body);
  if (!node) return node.error().Wrap("notifications");
  if (!node->IsNull() && node->kind() != Node::Kind::List) return Error("notifications: body is not a JSON array");
  std::vector<Notification> list;
  if (Error e = Decoder("json").Decode(*node, list, "notifications"); e) return e;

  Error last;
  for (const auto& n : list) {
    if (Error e = UpdateNamespace(n.NamespaceName); e) {
      // The id stays where it was, so the namespace is reported again next cycle.
      last = e;
      // One failing namespace doesn't hold up the others; the cycle goes on and returns the last
      // error.
      continue;
    }
    bool found = false;
    for (auto& [ns, id] : notifications_) {
      if (ns == n.NamespaceName) {
        id = n.NotificationId;
        found = true;
      }
    }
    if (!found) notifications_.emplace_back(n.NamespaceName, n.NotificationId);
  }
  return last;
}

Error Client::UpdateNamespace(const std::string& ns) {
  // The release key came from the config service; it is escaped like every other query value
  // so that a key holding "+" or "&" reaches the service as it was sent.
  std::string url = "http://" + conf_.IP + "/configs/" + QueryEscape(conf_.AppID) + "/" + QueryEscape(conf_.Cluster) +
                    "/" + QueryEscape(ns) + "?releaseKey=" + QueryEscape(ReleaseKey(ns)) +
                    "&ip=" + QueryEscape(local_ip_);
  auto resp = fetch_http_.Get(url);
  if (!resp) return resp.error();
  if (resp->status != 200 || resp->body.empty()) return {};

  auto node = ParseJson(resp->body);
  if (!node) return node.error().Wrap("config of namespace " + ns);
  if (node->kind() != Node::Kind::Map) return Error("config of namespace " + ns + ": body is not a JSON object");
  ConfigResult result;
  if (Error e = Decoder("json").Decode(*node, result); e) return e.Wrap("config of namespace " + ns);
  // The cache entry goes under the name in the answer; the requested name is used only when the
  // answer has none.
  if (result.NamespaceName.empty()) result.NamespaceName = ns;

  ChangeEvent ev;
  ev.Namespace = result.NamespaceName;
  {
    // One exclusive lock spans the whole merge, so a reader sees the namespace entirely before or
    // entirely after it. With a=1, b=2 cached and b=3, c=4 received, a is reported Deleted, b
    // Modified from 2 to 3 and c Added.
    std::unique_lock lock(cache_mu_);
    auto& store = cache_[result.NamespaceName];
    std::map<std::string, std::string> snapshot = store;
    for (const auto& [k, old] : snapshot) {
      if (!result.Configurations.contains(k)) {
        store.erase(k);
        ev.Changes[k] = Change{old, "", ConfigChangeType::Deleted};
      }
    }
    for (const auto& [k, v] : result.Configurations) {
      store[k] = v;
      auto it = snapshot.find(k);
      if (it == snapshot.end()) {
        ev.Changes[k] = Change{"", v, ConfigChangeType::Added};
      } else if (it->second != v) {
        ev.Changes[k] = Change{it->second, v, ConfigChangeType::Modified};
      }
    }
    release_keys_[result.NamespaceName] = result.ReleaseKey;
  }
  // Runs after the exclusive lock is released, because WriteDump takes cache_mu_ itself and would
  // otherwise block on its own thread.
  if (conf_.EnableLocalCache) {
    if (Error e = WriteDump(); e) Log(LogLevel::Warn, e.Message());
  }
  if (!ev.Changes.empty()) Deliver(std::move(ev));
  return {};
}

Error Client::WriteDump() {
  boost::json::object root;
  {
    std::shared_lock lock(cache_mu_);
    for (const auto& [ns, kv] : cache_) {
      boost::json::object o;
      for (const auto& [k, v] : kv) o[k] = v;
      root[ns] = std::move(o);
    }
  }
  std::string text = boost::json::serialize(root);
  // The dump holds every key, passwords included: readable by this user only. It is written
  // beside its final name and renamed, so a crash never leaves a half-written fallback.
  std::string path = DumpPath();
  std::string tmp = path + ".tmp";
  // The mode given to open counts only when the file is created; the fchmod gives a leftover
  // temporary file the same 0600.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error("write local dump " + tmp + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < text.size()) {
    // write may take only part of the text, so the loop continues from off until everything is
    // written.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and unlink can overwrite errno, so it is saved for the message.
      int saved = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error("write local dump " + tmp + ": " + std::strerror(saved));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return Error("write local dump " + path + ": " + std::strerror(saved));
  }
  return {};
}

Error Client::LoadDump() {
  std::string path = DumpPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("load local dump " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  auto node = ParseJsonMap(ss.str());
  if (!node) return node.error().Wrap("load local dump " + path);
  NamespaceCache cache;
  if (Error e = Decoder("json").Decode(*node, cache); e) return e.Wrap("load local dump " + path);
  // Locked only after the dump has been parsed and decoded, so a bad file leaves the cache
  // untouched.
  std::unique_lock lock(cache_mu_);
  cache_ = std::move(cache);
  return {};
}

void Client::Deliver(ChangeEvent ev) {
  std::unique_lock lock(mu_);
  if (!listener_ || stopping_) return;
  // Hand-over without a queue: the poller goes on only once the listener's thread has taken
  // the event, so events reach the listener one at a time and in order.
  pending_ = std::move(ev);
  cv_.notify_all();
  // Stop also ends this wait, otherwise the poller could hang here while Stop joins it.
  cv_.wait(lock, [this] { return !pending_ || stopping_; });
}

void Client::ListenLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return pending_.has_value() || stopping_; });
    if (stopping_) return;
    ChangeEvent ev = std::move(*pending_);
    pending_.reset();
    // The listener is copied and run without mu_, so it may call OnConfigChange or Stop itself; a
    // replacement takes effect with the next event.
    auto run = listener_;
    cv_.notify_all();
    lock.unlock();
    try {
      if (run) run(ev);
    } catch (const std::exception& e) {
      Log(LogLevel::Error, std::string("config change listener failed: ") + e.what());
    } catch (...) {
      Log(LogLevel::Error, "config change listener failed");
    }
    lock.lock();
  }
}

void Client::PollLoop() {
  auto pause = [this] {
    std::unique_lock lock(mu_);
    // True once the interval has passed, false when stopping. Deliver and ListenLoop notify the
    // same cv_, and the predicate keeps those wake-ups from cutting the pause short.
    return !cv_.wait_for(lock, options_.poll_interval, [this] { return stopping_; });
  };
  while (pause()) {
    Error e = NotificationCycle();
    // A failed cycle is retried on the next round; its error is reported once, not every
    // two seconds while the config service is away.
    std::string text = e ? e.Message() : std::string();
    // A first failure logs a warning, the same text again logs nothing, a different text warns
    // anew, and the first success after a failure logs the recovery.
    if (text != last_poll_error_) {
      if (e) {
        // Stop cancels requests in flight, so this ending is expected at shutdown and isn't
        // logged.
        bool canceled = text.ends_with(": canceled");
        if (!canceled) Log(LogLevel::Warn, "poll config service: " + text);
      } else {
        Log(LogLevel::Info, "poll config service: recovered");
      }
      last_poll_error_ = text;
    }
  }
}

Result<std::unique_ptr<Client>> StartWithConf(Conf conf, Options options) {
  if (conf.TagName.empty()) conf.TagName = kDefaultTagName;
  auto client = std::make_unique<Client>(std::move(conf), std::move(options));
  // A failed Start may leave the listener thread running; destroying the client on return stops
  // and joins it.
  if (Error e = client->Start(); e) return std::unexpected(e);
  return client;
}

Result<std::unique_ptr<Client>> Start(Options options) {
  // The environment comes first and the settings file is read only if that fails. When both fail,
  // the caller gets the file's error.
  auto conf = NewConfWithENV();
  if (!conf) {
    conf = NewConf(kSettingsFile);
    if (!conf) return std::unexpected(conf.error());
  }
  return StartWithConf(std::move(*conf), std::move(options));
}

}  // namespace orvetta
