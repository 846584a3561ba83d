/*
 * Registers, withdraws, lists and watches service instances over the Nacos HTTP API, with libcurl
 * for transport and Boost.JSON for the bodies. Calls from outside run on the caller's thread; one
 * background thread sends heartbeats for the registered ephemeral instances and another polls the
 * subscribed services and reports changes. mu_ guards the beat and subscription tables and the
 * stop flag and is not held during a request. beat_send_mu_ is held across a beat's request, and
 * where both are needed it is taken before mu_.
 */
#include "nacos/naming_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/json.hpp>
#include <sstream>

namespace nacos {
namespace json = boost::json;

namespace {

constexpr const char* kDefaultGroup = "DEFAULT_GROUP";

std::string GroupOrDefault(const std::string& g) { return g.empty() ? kDefaultGroup : g; }

std::string Join(const std::vector<std::string>& v, char sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// libcurl takes any return value other than the number of bytes it passed as a write error and
// aborts the transfer.
size_t WriteBody(char* ptr, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

// The result is copied because libcurl owns the escaped buffer, which must go back through
// curl_free. A failed escape yields an empty string.
std::string Escape(CURL* h, const std::string& s) {
  char* e = curl_easy_escape(h, s.c_str(), static_cast<int>(s.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

std::string MetadataJson(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return json::serialize(o);
}

}  // namespace

// An empty group and the service "orders" give "DEFAULT_GROUP@@orders", so leaving the group out
// and naming the default one lead to the same beat key.
std::string ServiceFullName(const std::string& group, const std::string& service) {
  return GroupOrDefault(group) + "@@" + service;
}

// Checks the servers before constructing, because the constructor already starts the threads. On
// failure the pointer is null and the string says why.
std::pair<std::unique_ptr<NamingClient>, std::string> NamingClient::Create(ClientConfig cc,
                                                                           std::vector<ServerConfig> servers) {
  if (servers.empty()) return {nullptr, "server configs not found in properties"};
  for (const auto& s : servers) {
    if (s.ip.empty() || s.port == 0 || s.port > 65535) return {nullptr, "invalid server config: " + s.ip};
  }
  static std::once_flag once;
  // Global set-up has to come before the first handle, and the new client's threads may soon
  // create one.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return {std::unique_ptr<NamingClient>(new NamingClient(std::move(cc), std::move(servers))), ""};
}

NamingClient::NamingClient(ClientConfig cc, std::vector<ServerConfig> servers)
    : cc_(std::move(cc)), servers_(std::move(servers)) {
  // Started in the body, when the members the loops read have been initialised.
  beat_thread_ = std::thread([this] { beatLoop(); });
  poll_thread_ = std::thread([this] { pollLoop(); });
}

NamingClient::~NamingClient() {
  {
    // Set under mu_ so that a loop between testing the flag and going to sleep cannot miss the
    // notification.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // A loop in the middle of a request finishes it first, so the joins can last as long as that
  // request.
  beat_thread_.join();
  poll_thread_.join();
}

// True after the full interval, false as soon as the client is stopping, which ends the calling
// loop.
bool NamingClient::sleepFor(uint64_t ms) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

// Tries the servers in order until one answers. Only a transport failure moves on to the next; if
// all fail, the last failure is returned with status 0. The timeout applies to each server, so
// with three servers and 2000 ms a call can take about 6 seconds.
NamingClient::Response NamingClient::request(const std::string& method, const std::string& path,
                                             const std::vector<std::pair<std::string, std::string>>& params) {
  Response last;
  for (const auto& srv : servers_) {
    CURL* h = curl_easy_init();
    if (!h) return {0, "", "curl init failed"};
    std::string query;
    for (const auto& [k, v] : params) {
      if (!query.empty()) query += '&';
      query += Escape(h, k) + "=" + Escape(h, v);
    }
    std::string url = "http://" + srv.ip + ":" + std::to_string(srv.port) + srv.context_path + path;
    std::string body;
    if (method == "GET" || method == "DELETE" || method == "PUT") {
      url += "?" + query;
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      // libcurl does not copy this data, so query must live until the transfer is done.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, query.c_str());
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(cc_.timeout_ms));
    // Keeps libcurl from using signals for timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
      last = {0, "", std::string("request ") + method + " " + path + " failed: " + curl_easy_strerror(rc)};
      continue;  // try the next server
    }
    // The server was reached, so its refusal is final and the others are not asked.
    if (status != 200) {
      return {status, body, "request " + method + " " + path + " failed: status " + std::to_string(status) + ", " + body};
    }
    return {status, std::move(body), ""};
  }
  return last;
}

std::pair<bool, std::string> NamingClient::RegisterInstance(const RegisterInstanceParam& p) {
  auto r = request("POST", "/v1/ns/instance",
                   {{"namespaceId", cc_.namespace_id},
                    {"serviceName", p.service_name},
                    {"groupName", GroupOrDefault(p.group_name)},
                    {"clusterName", p.cluster_name},
                    {"ip", p.ip},
                    {"port", std::to_string(p.port)},
                    {"weight", std::to_string(p.weight)},
                    {"enable", p.enable ? "true" : "false"},
                    {"healthy", p.healthy ? "true" : "false"},
                    {"ephemeral", p.ephemeral ? "true" : "false"},
                    {"metadata", MetadataJson(p.metadata)}});
  if (!r.err.empty()) return {false, r.err};
  // An answer other than "ok" is reported as false with an empty error, so callers must check both
  // values.
  if (r.body != "ok") return {false, ""};
  if (p.ephemeral) {
    std::lock_guard lock(mu_);
    // The key must be built exactly as in DeregisterInstance, or the beats would go on after a
    // withdrawal. Registering the same key again replaces the stored parameters.
    beats_[ServiceFullName(p.group_name, p.service_name) + "#" + p.ip + ":" + std::to_string(p.port)] = {p};
  }
  return {true, ""};
}

std::pair<bool, std::string> NamingClient::DeregisterInstance(const DeregisterInstanceParam& p) {
  {
    // Waits for a beat in flight: once this returns, the beat loop can no longer send a beat for
    // the instance, nor announce it again on the 20404 that the withdrawal would earn it.
    std::lock_guard send(beat_send_mu_);
    std::lock_guard lock(mu_);
    beats_.erase(ServiceFullName(p.group_name, p.service_name) + "#" + p.ip + ":" + std::to_string(p.port));
  }
  // Both locks are released by now, so a slow server does not hold up other beats. The entry is
  // already gone, so beats stay off even if this request fails.
  auto r = request("DELETE", "/v1/ns/instance",
                   {{"namespaceId", cc_.namespace_id},
                    {"serviceName", p.service_name},
                    {"groupName", GroupOrDefault(p.group_name)},
                    {"clusterName", p.cluster},
                    {"ip", p.ip},
                    {"port", std::to_string(p.port)},
                    {"ephemeral", p.ephemeral ? "true" : "false"}});
  if (!r.err.empty()) return {false, r.err};
  return {r.body == "ok", ""};
}

std::pair<std::vector<Instance>, std::string> NamingClient::list(const std::string& service, const std::string& group,
                                                                 const std::vector<std::string>& clusters,
                                                                 bool healthy_only) {
  auto r = request("GET", "/v1/ns/instance/list",
                   {{"namespaceId", cc_.namespace_id},
                    {"serviceName", service},
                    {"groupName", GroupOrDefault(group)},
                    {"clusters", Join(clusters, ',')},
                    {"healthyOnly", healthy_only ? "true" : "false"}});
  if (!r.err.empty()) return {{}, r.err};
  std::vector<Instance> out;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return {{}, "invalid instance list answer"};
  const json::value* hosts = v.as_object().if_contains("hosts");
  // An object without a hosts array counts as an empty list, not as an error.
  if (!hosts || !hosts->is_array()) return {out, ""};
  for (const auto& h : hosts->as_array()) {
    if (!h.is_object()) continue;
    const auto& o = h.as_object();
    Instance in;
    // A missing field or one of another type becomes an empty string, and false in the helper
    // below, so one odd field does not reject the whole list.
    auto str = [&](const char* k) {
      auto* x = o.if_contains(k);
      return x && x->is_string() ? std::string(x->as_string()) : std::string();
    };
    auto boolean = [&](const char* k) {
      auto* x = o.if_contains(k);
      return x && x->is_bool() && x->as_bool();
    };
    in.instance_id = str("instanceId");
    in.ip = str("ip");
    if (auto* x = o.if_contains("port"); x && x->is_number()) in.port = x->to_number<uint64_t>(ec);
    if (auto* x = o.if_contains("weight"); x && x->is_number()) in.weight = x->to_number<double>(ec);
    in.healthy = boolean("healthy");
    // The list answer spells this key "enabled", while registration sends "enable".
    in.enable = boolean("enabled");
    in.ephemeral = boolean("ephemeral");
    in.cluster_name = str("clusterName");
    in.service_name = str("serviceName");
    if (auto* m = o.if_contains("metadata"); m && m->is_object()) {
      for (const auto& [k, mv] : m->as_object()) {
        if (mv.is_string()) in.metadata[std::string(k)] = std::string(mv.as_string());
      }
    }
    out.push_back(std::move(in));
  }
  return {out, ""};
}

// Treats an empty result as an error. The poll loop calls list() directly because it has to tell
// an empty service from a failed request.
std::pair<std::vector<Instance>, std::string> NamingClient::SelectInstances(const SelectInstancesParam& p) {
  auto [instances, err] = list(p.service_name, p.group_name, p.clusters, p.healthy_only);
  if (!err.empty()) return {{}, err};
  if (instances.empty()) return {{}, "instance list is empty!"};
  return {instances, ""};
}

namespace {
// Sorted, so the server's order does not matter. An enabled but unhealthy instance on port 80 adds
// "ip:80+-,". Weight and metadata are left out, so a change in those alone triggers no callback.
std::string Fingerprint(const std::vector<Instance>& list) {
  std::vector<std::string> parts;
  for (const auto& i : list) {
    parts.push_back(i.ip + ":" + std::to_string(i.port) + (i.enable ? "+" : "-") + (i.healthy ? "+" : "-"));
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (auto& p : parts) out += p + ",";
  return out;
}
}  // namespace

// The subscription starts knowing nothing: the caller holds a list fetched before this call,
// and a change between that fetch and now must still be pushed. So the first poll always hands
// its list to the callback, which compares it with what the caller actually has.
std::string NamingClient::Subscribe(SubscribeParam& p) {
  std::lock_guard lock(mu_);
  // Written back into the caller's parameter, which Unsubscribe needs to find the entry.
  p.id = next_sub_id_++;
  // nullopt differs from every fingerprint, even the empty string of an empty list.
  subs_[p.id] = Sub{p, std::nullopt};
  return "";
}

// Goes by the id alone. The callback runs outside mu_, so one that has already passed the poll
// loop's check may still run after this returns.
std::string NamingClient::Unsubscribe(const SubscribeParam& p) {
  std::lock_guard lock(mu_);
  if (!subs_.erase(p.id)) return "subscription not found: " + p.service_name;
  return "";
}

void NamingClient::beatLoop() {
  bool unreached = false;
  // After a failed beat the next round comes sooner: with an interval of 5000 ms and a retry of
  // 1000 ms it waits 1000 ms.
  while (sleepFor(unreached ? std::min(cc_.beat_retry_ms, cc_.beat_interval_ms) : cc_.beat_interval_ms)) {
    unreached = false;
    std::vector<std::pair<std::string, RegisterInstanceParam>> todo;
    {
      std::lock_guard lock(mu_);
      // Copied so that mu_ is free during the requests below.
      for (auto& [k, b] : beats_) todo.emplace_back(k, b.param);
    }
    for (const auto& [key, p] : todo) {
      // Each beat, and the re-registration it may lead to, runs under beat_send_mu_ and only
      // while the instance is still wanted: a deregistration between the copy above and the
      // send must win.
      std::lock_guard send(beat_send_mu_);
      {
        std::lock_guard lock(mu_);
        if (stop_ || !beats_.contains(key)) continue;
      }
      // The service name carries the group prefix here, whereas RegisterInstance sends the bare
      // name.
      json::object beat{{"ip", p.ip},
                        {"port", p.port},
                        {"serviceName", ServiceFullName(p.group_name, p.service_name)},
                        {"cluster", p.cluster_name},
                        {"weight", p.weight},
                        {"metadata", json::parse(MetadataJson(p.metadata))}};
      auto r = request("PUT", "/v1/ns/instance/beat",
                       {{"namespaceId", cc_.namespace_id},
                        {"serviceName", ServiceFullName(p.group_name, p.service_name)},
                        {"groupName", GroupOrDefault(p.group_name)},
                        {"beat", json::serialize(beat)}});
      if (!r.err.empty()) {
        unreached = true;
        continue;
      }
      boost::system::error_code ec;
      json::value v = json::parse(r.body, ec);
      if (!ec && v.is_object()) {
        auto* code = v.as_object().if_contains("code");
        // RegisterInstance takes mu_ but must not take beat_send_mu_, which this thread already
        // holds. Its result can be dropped: the entry stays in beats_, so the next beat gets
        // another chance.
        if (code && code->is_int64() && code->as_int64() == 20404) {
          // The server forgot us (e.g. it restarted): announce the instance again.
          RegisterInstance(p);
        }
      }
    }
  }
}

void NamingClient::pollLoop() {
  while (sleepFor(cc_.subscribe_poll_interval_ms)) {
    std::vector<std::pair<uint64_t, SubscribeParam>> todo;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, s] : subs_) todo.emplace_back(id, s.param);
    }
    for (auto& [id, p] : todo) {
      auto [instances, err] = list(p.service_name, p.group_name, p.clusters, true);
      // A failed poll leaves the last fingerprint alone, so subscribers keep the list they have.
      if (!err.empty()) continue;
      // Since last is not touched either, instances that vanish and return unchanged cause no
      // callback at all.
      if (instances.empty() && !cc_.update_cache_when_empty) continue;
      std::string fp = Fingerprint(instances);
      {
        std::lock_guard lock(mu_);
        // Looked up again because the subscription may have been removed while the request ran.
        auto it = subs_.find(id);
        if (it == subs_.end() || it->second.last == fp) continue;
        it->second.last = fp;
      }
      // Called without mu_, so the callback may itself subscribe or unsubscribe. It runs on the
      // poll thread, so a slow one delays the other subscriptions.
      if (p.callback) p.callback(instances, "");
    }
  }
}

}  // namespace nacos
