#pragma once
// The configuration-center client: fetches the configured namespaces once at start, then
// long-polls the config service for notifications, refetches a namespace when it changes and
// hands the key-level differences to one listener, in the order they were found.
//
// The client owns its background threads (the poller and the listener's thread); Stop() or
// the destructor ends them, cutting short a long poll in flight.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orvetta/conf.h"
#include "orvetta/decode.h"
#include "orvetta/error.h"
#include "orvetta/http.h"

namespace orvetta {

enum class ConfigChangeType { Added = 0, Modified = 1, Deleted = 2 };

struct Change {
  std::string OldValue;
  std::string NewValue;
  ConfigChangeType ChangeType = ConfigChangeType::Added;
};

struct ChangeEvent {
  std::string Namespace;
  std::map<std::string, Change> Changes;
};

struct Options {
  std::chrono::milliseconds poll_interval{2000};   // pause before and after each poll
  std::chrono::milliseconds fetch_timeout{2000};   // one config fetch
  std::chrono::milliseconds notify_timeout{90000};  // one notification long poll
  std::string dump_dir = ".";                      // where the local cache dump lives
};

class Client {
 public:
  explicit Client(Conf conf, Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Preloads every namespace (falling back to the local dump when that is enabled), then
  // starts the poller. Called once.
  Error Start();
  // Ends the poller and the listener's thread; idempotent.
  void Stop();

  // Registers the listener. Changes found before a listener exists update the cache only.
  void OnConfigChange(std::function<void(const ChangeEvent&)> run);

  // Decodes the current cache into `v` with the client's one-namespace mode and tag name.
  template <class T>
  Error Unmarshal(T& v) const {
    return Decode(Snapshot(), conf_.OneNamespaceMode, conf_.TagName, v);
  }

  NamespaceCache Snapshot() const;
  std::optional<std::string> Get(const std::string& ns, const std::string& key) const;
  std::string ReleaseKey(const std::string& ns) const;
  // Unix seconds of the last poll cycle the config service answered without error (a long poll
  // that ended with no change counts); 0 before the first. For monitoring a stale configuration.
  int64_t LastSuccessUnix() const noexcept { return last_success_.load(std::memory_order_relaxed); }
  const Conf& conf() const noexcept { return conf_; }
  // ".<appid>_<cluster>" in the dump folder.
  std::string DumpPath() const;

  // One notification cycle: long-poll, then refetch what was reported. The poller runs it;
  // exposed so that a caller can force a refresh.
  Error NotificationCycle();

 private:
  Error UpdateNamespace(const std::string& ns);
  Error WriteDump();
  Error LoadDump();
  void Deliver(ChangeEvent ev);
  void PollLoop();
  void ListenLoop();
  std::string NotificationsText();

  Conf conf_;
  Options options_;
  std::string local_ip_;
  HttpGetter fetch_http_;
  HttpGetter notify_http_;

  mutable std::shared_mutex cache_mu_;
  NamespaceCache cache_;
  std::map<std::string, std::string> release_keys_;

  // Only the thread running a cycle touches the notification ids (the caller during the
  // preload, then the poller), in the order the namespaces were configured.
  std::vector<std::pair<std::string, int64_t>> notifications_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  std::function<void(const ChangeEvent&)> listener_;
  std::optional<ChangeEvent> pending_;
  std::thread poller_;
  std::thread listener_thread_;
  std::string last_poll_error_;
  std::atomic<int64_t> last_success_{0};
  void NoteSuccess();
};

// Settings from the environment, else from "orvetta.json", then StartWithConf.
Result<std::unique_ptr<Client>> Start(Options options = {});
// Defaults the tag name to "config", builds the client and starts it.
Result<std::unique_ptr<Client>> StartWithConf(Conf conf, Options options = {});

// Start, then decode the namespaces into `v`.
template <class T>
Result<std::unique_ptr<Client>> StartAndUnmarshal(T& v, Options options = {}) {
  auto client = Start(std::move(options));
  if (!client) return client;
  if (Error e = (*client)->Unmarshal(v); e) return std::unexpected(e);
  return client;
}

}  // namespace orvetta
