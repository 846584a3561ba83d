/*
 * Keeps service instances in two in-memory maps, one by service name and one by address, and
 * computes the difference between two instance lists. Changes update both maps under one write
 * lock. A published list is never modified: addService copies it, appends and swaps the pointer,
 * so a list returned by GetServices stays valid after the lock is gone.
 */
#include "norvane/registry/registry.h"

#include <unordered_map>

namespace norvane {

std::string ToString(ServiceChangedType t) {
  switch (t) {
    case ServiceChangedType::JOIN: return "JOIN";
    case ServiceChangedType::LEAVE: return "LEAVE";
  }
  return std::to_string(static_cast<unsigned>(t));
}

DefaultRegistry::DefaultRegistry(const ServiceList& instances) {
  // addService expects its caller to hold mu_; here no other thread can reach the object yet.
  for (const auto& s : instances) addService(s.Key, s.Name, s.Addr, s.Meta);
}

// Looks up by address alone; the service name plays no part.
std::optional<ServiceInfo> DefaultRegistry::GetService(const std::string&, const std::string& addr) {
  std::shared_lock lock(mu_);
  auto it = services_addr_.find(addr);
  if (it == services_addr_.end()) return std::nullopt;
  return it->second;
}

ServiceListPtr DefaultRegistry::GetServices(const std::string& name) {
  static const ServiceListPtr kEmpty = std::make_shared<const ServiceList>();
  std::shared_lock lock(mu_);
  auto it = services_.find(name);
  return it == services_.end() ? kEmpty : it->second;
}

void DefaultRegistry::OnChange(ChangeListener listener) {
  std::unique_lock lock(mu_);
  on_change_ = std::move(listener);
}

// The shared lock is held during the visits, so visit must not call anything that takes the write
// lock, such as AddService.
void DefaultRegistry::Range(const std::function<bool(const ServiceInfo&)>& visit) {
  std::shared_lock lock(mu_);
  for (const auto& [name, list] : services_) {
    for (const auto& s : *list) {
      if (!visit(s)) return;
    }
  }
}

void DefaultRegistry::Stop() {
  std::unique_lock lock(mu_);
  services_.clear();
  services_addr_.clear();
}

void DefaultRegistry::AddService(const std::string& name, const std::string& addr,
                                 const std::map<std::string, std::string>& meta) {
  std::unique_lock lock(mu_);
  addService("", name, addr, meta);
}

void DefaultRegistry::addService(const std::string& key, const std::string& name, const std::string& addr,
                                 const std::map<std::string, std::string>& meta) {
  // Incomplete instances are dropped silently, without an event.
  if (name.empty() || addr.empty()) return;
  ServiceInfo info{key.empty() ? name + "@" + addr : key, name, addr, meta};
  auto& slot = services_[name];
  auto list = slot ? std::make_shared<ServiceList>(*slot) : std::make_shared<ServiceList>();
  list->push_back(info);
  slot = std::move(list);
  services_addr_[addr] = info;
  if (on_change_) {
    on_change_({ServiceChanged{ServiceChangedType::JOIN, {name, {info}}}});
  }
}

// Replaces the whole content without telling the listener. Instances are stored as given, so their
// keys must be filled in already.
void DefaultRegistry::SetServices(const std::map<std::string, ServiceList>& services) {
  std::unique_lock lock(mu_);
  services_.clear();
  services_addr_.clear();
  for (const auto& [name, list] : services) {
    services_[name] = std::make_shared<const ServiceList>(list);
    for (const auto& s : list) services_addr_[s.Addr] = s;
  }
}

void DefaultRegistry::DelServices(const std::string& name) {
  std::unique_lock lock(mu_);
  ServiceList removed;
  auto it = services_.find(name);
  if (it != services_.end()) {
    // Copied because the published list is const and may still be in a reader's hands; the copy
    // then moves into the event.
    removed = *it->second;
    for (const auto& s : removed) services_addr_.erase(s.Addr);
    services_.erase(it);
  }
  if (on_change_) {
    on_change_({ServiceChanged{ServiceChangedType::LEAVE, {name, std::move(removed)}}});
  }
}

// Compares by Key only, so changed metadata is not reported. Old {a, b} against new {b, c} gives
// JOIN {c}, then LEAVE {a}.
std::vector<ServiceChanged> ServicesDiffSet(const ServiceList& old_list, const ServiceList& new_list) {
  std::unordered_map<std::string, const ServiceInfo*> index;
  for (const auto& s : old_list) index[s.Key] = &s;
  ServiceList joined;
  for (const auto& s : new_list) {
    auto it = index.find(s.Key);
    if (it != index.end()) {
      // Matched entries leave the index, so what remains at the end is what left.
      index.erase(it);
    } else {
      joined.push_back(s);
    }
  }
  std::vector<ServiceChanged> out;
  if (!joined.empty()) {
    std::string key = joined.front().Name;
    out.push_back({ServiceChangedType::JOIN, {std::move(key), std::move(joined)}});
  }
  if (!index.empty()) {
    ServiceList left;
    // The index is unordered, so the order of the LEAVE instances is unspecified.
    for (const auto& [k, s] : index) left.push_back(*s);
    std::string key = left.front().Name;
    out.push_back({ServiceChangedType::LEAVE, {std::move(key), std::move(left)}});
  }
  return out;
}

}  // namespace norvane
