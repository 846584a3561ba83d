/*
 * Registers instances with Nacos and answers lookups from a cache with one Entry per service name.
 * GetServicesNow only reads that cache. GetServices falls through to fetch, where the caller that
 * inserts the Entry queries Nacos and subscribes while other callers wait on its condition
 * variable. After that, onPush replaces the list and reports the difference to the listener. mu_
 * guards the name map, the listener and the subscription list, while each Entry's own mutex guards
 * its list and flags; the two are never held together.
 */
#include "norvane/registry/nacos.h"

#include <algorithm>
#include <charconv>

#include "norvane/log.h"
#include "shards/runtime.h"

namespace norvane {

std::pair<std::string, uint64_t> ParseAddr(const std::string& addr) {
  if (std::count(addr.begin(), addr.end(), ':') != 1) return {"", 0};
  auto pos = addr.find(':');
  std::string host = addr.substr(0, pos);
  std::string port = addr.substr(pos + 1);
  uint64_t p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // An empty port or an overflow shows in ec; trailing characters show as ptr stopping short of
  // the end.
  if (ec != std::errc() || ptr != port.data() + port.size()) p = 0;
  return {host, p};
}

std::pair<std::shared_ptr<NacosRegistry>, Error> NacosRegistry::NewRegistry(nacos::ClientConfig cc,
                                                                            std::vector<nacos::ServerConfig> servers) {
  auto [client, err] = nacos::NamingClient::Create(std::move(cc), std::move(servers));
  if (!err.empty()) return {nullptr, Error(err)};
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<NacosRegistry> r(new NacosRegistry());
  r->client_ = std::move(client);
  return {r, Error()};
}

std::pair<std::shared_ptr<NacosRegistry>, Error> NewRegistryWithDefaultConfig(const std::string& namespace_id,
                                                                              const std::string& ip, uint64_t port,
                                                                              uint64_t poll_ms) {
  nacos::ClientConfig cc;
  cc.timeout_ms = 10000;
  cc.listen_interval_ms = 30000;
  cc.namespace_id = namespace_id;
  cc.update_thread_num = 20;
  cc.not_load_cache_at_start = true;
  cc.update_cache_when_empty = true;
  cc.subscribe_poll_interval_ms = poll_ms;
  return NacosRegistry::NewRegistry(cc, {nacos::ServerConfig{ip, port, "/nacos"}});
}

// The naming client goes first: its threads call back into this registry.
NacosRegistry::~NacosRegistry() { client_.reset(); }

Error NacosRegistry::Register(const ServiceInfo& info) {
  shards::MayBlock("nacos register");
  auto [host, port] = ParseAddr(info.Addr);
  if (port == 0) return Error("invalid service addr: " + info.Addr);
  nacos::RegisterInstanceParam p;
  p.ip = host;
  p.port = port;
  p.weight = 10;
  p.enable = true;
  p.healthy = true;
  // Nacos drops an ephemeral instance once its client stops keeping it alive, so a crashed server
  // disappears without a Deregister.
  p.ephemeral = true;
  p.service_name = info.Name;
  p.cluster_name = cluster_;
  auto [ok, err] = client_->RegisterInstance(p);
  if (!err.empty()) return Error(err);
  // The client can refuse without an error text, so the flag is checked separately.
  if (!ok) return Error("failed to register service");
  return {};
}

// Address, service name, cluster and the ephemeral flag repeat what Register sent, so that Nacos
// finds the same instance.
Error NacosRegistry::Deregister(const ServiceInfo& info) {
  shards::MayBlock("nacos deregister");
  auto [host, port] = ParseAddr(info.Addr);
  if (port == 0) return Error("invalid service addr: " + info.Addr);
  nacos::DeregisterInstanceParam p;
  p.ip = host;
  p.port = port;
  p.service_name = info.Name;
  p.cluster = cluster_;
  p.ephemeral = true;
  auto [ok, err] = client_->DeregisterInstance(p);
  if (!err.empty()) return Error(err);
  if (!ok) return Error("failed to deregister service");
  return {};
}

ServiceListPtr NacosRegistry::toList(const std::string& name, const std::vector<nacos::Instance>& instances) {
  auto list = std::make_shared<ServiceList>();
  for (const auto& in : instances) {
    if (!in.enable) continue;
    ServiceInfo s;
    s.Addr = in.ip + ":" + std::to_string(in.port);
    s.Name = name;
    s.Key = name + "@" + s.Addr;
    addr_cache_.Add(s.Key, s);
    list->push_back(std::move(s));
  }
  return list;
}

std::optional<ServiceListPtr> NacosRegistry::GetServicesNow(const std::string& name) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = name_cache_.find(name);
    if (it == name_cache_.end()) return std::nullopt;
    // Holding the Entry by shared_ptr lets mu_ go before e->mu is taken, and keeps the Entry alive
    // if GetServices erases it from the map.
    e = it->second;
  }
  std::lock_guard lock(e->mu);
  if (!e->ready) return std::nullopt;
  // A failed lookup that is due for another try goes to Nacos again.
  if (e->failed_at && std::chrono::steady_clock::now() - *e->failed_at >= kRetryAfterFailure) return std::nullopt;
  return e->list;
}

// Waits for a fetch already in progress, or starts one. An Entry whose failure is old enough is
// removed first, so that fetch sees an unknown name and asks Nacos again.
ServiceListPtr NacosRegistry::GetServices(const std::string& name) {
  if (auto now = GetServicesNow(name)) return *now;
  shards::MayBlock("nacos instance lookup");
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = name_cache_.find(name);
    if (it != name_cache_.end()) e = it->second;
  }
  if (e) {
    std::unique_lock lock(e->mu);
    e->cv.wait(lock, [&] { return e->ready; });
    // Covers a success as well as a failure too recent to retry; the latter answers with the empty
    // list.
    if (!e->failed_at || std::chrono::steady_clock::now() - *e->failed_at < kRetryAfterFailure) return e->list;
    lock.unlock();
    std::lock_guard glock(mu_);
    auto it = name_cache_.find(name);
    // Another caller may have replaced the expired Entry already. Erasing by name alone would
    // throw away its newer fetch and start a second one.
    if (it != name_cache_.end() && it->second == e) name_cache_.erase(it);
  }
  auto [list, err] = fetch(name);
  if (err) {
    Errorf("norvane.registry.nacos: failed to select instances, service: {}, error: {}", name, err.Text());
  }
  return list;
}

// Inserting the Entry under mu_ makes one caller its owner. The owner sets ready and notifies on
// both the failure and the success path, since waiters have no time-out.
std::pair<ServiceListPtr, Error> NacosRegistry::fetch(const std::string& name) {
  static const ServiceListPtr kEmpty = std::make_shared<const ServiceList>();
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    auto it = name_cache_.find(name);
    if (it != name_cache_.end()) {
      e = it->second;
    } else {
      e = std::make_shared<Entry>();
      name_cache_[name] = e;
      e->ready = false;
      e->list = nullptr;
      // Leaving the block releases mu_, so lookups of other names go on during the request to
      // Nacos.
      goto owner;
    }
  }
  {
    std::unique_lock lock(e->mu);
    e->cv.wait(lock, [&] { return e->ready; });
    // Waiters get no error even when the owner failed, so a failure is logged once, by the owner's
    // GetServices.
    return {e->list, Error()};
  }
owner:
  nacos::SelectInstancesParam sp;
  sp.service_name = name;
  sp.clusters = {cluster_};
  sp.healthy_only = true;
  auto [instances, nerr] = client_->SelectInstances(sp);
  // The client reports an empty result as this exact text. It counts as success here, so the name
  // is still subscribed and instances that appear later arrive by push.
  if (!nerr.empty() && nerr != "instance list is empty!") {
    // The name stays cached empty: later lookups do not ask Nacos again.
    {
      std::lock_guard lock(e->mu);
      e->list = kEmpty;
      e->ready = true;
      e->failed_at = std::chrono::steady_clock::now();
    }
    e->cv.notify_all();
    // Returns before subscribing; it is the later retry through a new Entry that sets up the
    // subscription.
    return {kEmpty, Error("failed to select instance: " + nerr)};
  }
  ServiceListPtr list = toList(name, instances);
  {
    std::lock_guard lock(e->mu);
    e->list = list;
    e->ready = true;
  }
  e->cv.notify_all();
  nacos::SubscribeParam sub;
  sub.service_name = name;
  sub.clusters = {cluster_};
  // Captures name by value because the callback outlives this call.
  sub.callback = [this, name](const std::vector<nacos::Instance>& instances, const std::string& err) {
    // A push that carries an error is ignored, which keeps the last good list.
    if (err.empty()) onPush(name, instances);
  };
  // Comes after the list is published, so waiters are not held up by the subscription. A failure
  // here is only logged and the fetched list is still returned.
  if (std::string serr = client_->Subscribe(sub); !serr.empty()) {
    Errorf("norvane.registry.nacos: failed to subscribe serivce {}: {}", name, serr);
  } else {
    std::lock_guard lock(mu_);
    subscribe_params_.push_back(sub);
  }
  return {list, Error()};
}

// Swaps in a whole new list, so readers holding the previous one are undisturbed. A push for a
// name without an Entry changes no list and reaches no listener.
void NacosRegistry::onPush(const std::string& name, const std::vector<nacos::Instance>& instances) {
  ServiceListPtr next = instances.empty() ? std::make_shared<const ServiceList>() : toList(name, instances);
  std::shared_ptr<Entry> e;
  ChangeListener listener;
  {
    std::lock_guard lock(mu_);
    auto it = name_cache_.find(name);
    if (it != name_cache_.end()) e = it->second;
    // Copied under mu_ and called later with neither mutex held, so the listener may itself use
    // this registry.
    listener = on_change_;
  }
  if (!e) return;
  ServiceListPtr old;
  {
    std::lock_guard lock(e->mu);
    old = e->list;
    e->list = next;
    e->ready = true;
  }
  if (listener) {
    // old is null when the first fetch has not finished; each pushed instance then counts as
    // joined.
    auto changes = ServicesDiffSet(old ? *old : ServiceList{}, *next);
    if (!changes.empty()) listener(changes);
  }
}

// Does not ask Nacos: an address missing from the LRU gets a record made from the arguments,
// without metadata, so the result always has a value.
std::optional<ServiceInfo> NacosRegistry::GetService(const std::string& name, const std::string& addr) {
  std::string key = name + "@" + addr;
  if (auto s = addr_cache_.Get(key)) return s;
  ServiceInfo s{key, name, addr, {}};
  addr_cache_.Add(key, s);
  return s;
}

void NacosRegistry::OnChange(ChangeListener listener) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(listener);
}

// Works on a snapshot of the entries, so visit runs without a lock and may call back into the
// registry.
void NacosRegistry::Range(const std::function<bool(const ServiceInfo&)>& visit) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    for (auto& [n, e] : name_cache_) entries.push_back(e);
  }
  for (auto& e : entries) {
    ServiceListPtr list;
    {
      std::lock_guard lock(e->mu);
      list = e->list;
    }
    // The first fetch of this name is still in progress.
    if (!list) continue;
    for (const auto& s : *list) {
      if (!visit(s)) return;
    }
  }
}

void NacosRegistry::Stop() {
  std::vector<nacos::SubscribeParam> subs;
  {
    std::lock_guard lock(mu_);
    // Taking the whole list keeps the Unsubscribe calls outside mu_ and leaves a second Stop
    // nothing to do. Cached lists go on answering.
    subs.swap(subscribe_params_);
  }
  for (const auto& s : subs) {
    if (std::string err = client_->Unsubscribe(s); !err.empty()) {
      Errorf("norvane.registry.nacos: failed to unsubscribe serivce {}: {}", s.service_name, err);
    }
  }
}

}  // namespace norvane
