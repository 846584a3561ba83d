#pragma once
// The change watchers: one thread per channel, each watching its channel through the change-event
// Store and applying what arrives to the merchant caches, so that the requests that follow read
// the new configuration without a restart.
//
//   publish::RedisStore store;
//   if (auto err = event::Connect(store, config::GetRedis())) log::Fatal(err.Text());
//   event::Watchers w(store, event::ChannelsFrom(config::GetKeys()),
//                     {limits, funcs, catalogue, domains, reloadAwards});
//   w.WatchEvent();   // returns at once
//   ...
//   w.Stop();         // (or the destructor) ends the watches and joins their threads
//
// A watcher whose Watch fails logs its channel's message and stays down: its channel's changes
// are no longer applied until the process restarts.
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/errs.h"
#include "config/entity.h"
#include "event/event.h"
#include "publish/publish.h"

namespace share::content {
class Catalogue;
}
namespace share::domain {
class Rotation;
}

namespace share::event {

// Connects the store with the service's Redis settings.
errs::Error Connect(publish::Store& store, const config::EntityRedis& redis);

// The caches the handlers refresh. `reload_awards` runs after every applied function-point
// change (the function awards follow the points); empty means nothing to reload.
struct Targets {
  limit::Store& limits;
  funcpoint::Store& funcs;
  content::Catalogue& catalogue;
  domain::Rotation& domains;
  std::function<void()> reload_awards;
};

// The five handlers. Each ignores a call that carries an error instead of an event.
class Handlers {
 public:
  explicit Handlers(Targets targets) : t_(std::move(targets)) {}

  void OnFuncChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err);
  void OnLimitChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err);
  void OnDomainChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err);
  void OnContentChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err);
  void OnSpecialChannelChange(const std::shared_ptr<const pb::Event>& ev, const errs::Error& err);

 private:
  Targets t_;
};

class Watchers {
 public:
  Watchers(publish::Store& store, Channels channels, Targets targets);
  ~Watchers();
  Watchers(const Watchers&) = delete;
  Watchers& operator=(const Watchers&) = delete;

  const Channels& channels() const { return channels_; }

  // Starts the five watchers, once; returns at once.
  void WatchEvent();
  // Stops the store (every watch returns) and joins the watcher threads. Idempotent.
  void Stop();

 private:
  publish::Store& store_;
  Channels channels_;
  Handlers handlers_;
  std::vector<std::jthread> threads_;
};

}  // namespace share::event
