#pragma once
// The service's Prometheus metrics, in a registry of our own (nothing else is exposed):
//
//   <ns>_<server>_http_total       counter    server mode code method handler host
//   <ns>_<server>_RPC_total        counter    server mode method status host
//   <ns>_<server>_http_duration    histogram  server mode code method handler host
//   <ns>_<server>_RPC_duration     histogram  server mode method status host
//   <ns>_<server>_routines         gauge      live request tasks (at least 1), at scrape time
//
// The process has one registry, set up once by Init (a second Init changes nothing); the front
// doors feed it and the HTTP "/metric" route serves Exposition(). Request tasks hold a TaskGuard
// while they run so that "routines" can count them.
//
//   metrics::Init("norvane", cfg->Name, cfg->RunMode, utils::GetInternalIP());
//   metrics::TaskGuard task;
//   metrics::IncRPCTotal("ShareData", "ok");
//   metrics::ObserveRPCDuration("ShareData", "ok", 0.003);
#include <array>
#include <functional>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"
#include "metrics/recent.h"

namespace share::metrics {

// Upper bounds of both histograms, in seconds (the infinite bucket is implicit).
inline constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.002, 0.004, 0.008, 0.016, 0.032,
                                                    0.064,  0.128, 0.256, 0.512, 1.024, 2.048, 4.096};

// The content type of Exposition().
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Keeps only 0-9, A-Z and a-z, in order.
std::string valid(std::string_view text);

// Live request tasks: the front doors hold one per request while its operation runs.
class TaskGuard {
 public:
  TaskGuard();
  ~TaskGuard();
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
};
// The number of TaskGuards alive now.
int64_t LiveTasks();

// One registry with the five collectors. The process uses the one behind the free functions
// below; tests build their own.
class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Once per registry; later calls do nothing and return no error. The service name goes
  // through valid().
  errs::Error Init(std::string_view ns, std::string_view name, std::string_view mode, std::string_view host);
  bool Initialized() const { return initialized_.load(std::memory_order_acquire); }

  void IncHTTPTotal(std::string_view code, std::string_view method, std::string_view path);
  void ObserveHttpDuration(std::string_view code, std::string_view method, std::string_view path, double seconds);
  void IncRPCTotal(std::string_view method, std::string_view status);
  void ObserveRPCDuration(std::string_view method, std::string_view status, double seconds);

  // A gauge of the process's state read at scrape time (the prop-server connection, the last
  // good configuration poll). Named like the others: <ns>_<server>_<metric>, with the constant
  // labels server, mode and host. Call after Init; adding a name twice replaces the function.
  void AddGaugeFunc(std::string_view metric, const char* help, std::function<double()> value);

  // The Prometheus text format (version 0.0.4) of every collector, families sorted by name.
  std::string Exposition() const;

  // Second-by-second traffic of the last minutes, fed with the duration histograms.
  const Recent& RecentTraffic() const { return recent_; }

  const std::string& Server() const { return server_; }

 private:
  struct Counter;
  struct Histogram;
  template <class Child>
  struct Family;

  std::once_flag once_;
  std::atomic<bool> initialized_{false};
  std::string server_, mode_, host_;
  std::unique_ptr<Family<Counter>> http_total_, rpc_total_;
  std::unique_ptr<Family<Histogram>> http_dur_, rpc_dur_;
  std::string routines_name_;
  std::string ns_;
  struct GaugeFunc {
    std::string name;
    const char* help;
    std::function<double()> value;
  };
  mutable std::mutex gauges_mu_;
  std::vector<GaugeFunc> gauges_;
  Recent recent_;
};

// The process's registry.
Registry& Default();

errs::Error Init(std::string_view ns, std::string_view name, std::string_view mode, std::string_view host);
void IncHTTPTotal(std::string_view code, std::string_view method, std::string_view path);
void ObserveHttpDuration(std::string_view code, std::string_view method, std::string_view path, double seconds);
void IncRPCTotal(std::string_view method, std::string_view status);
void ObserveRPCDuration(std::string_view method, std::string_view status, double seconds);
std::string Exposition();
void AddGaugeFunc(std::string_view metric, const char* help, std::function<double()> value);

}  // namespace share::metrics
