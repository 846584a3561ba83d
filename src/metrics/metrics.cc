/*
 * Collects request counts and durations in memory and renders them as Prometheus text. Init must
 * come first: it builds the metric families, and an update without it aborts the process. An
 * update finds or creates the child for its label values and changes it with relaxed atomics, and
 * the duration updates also feed recent_ for the status page. Exposition gathers the families, the
 * live-task gauge and the registered gauge callbacks, sorts them by name and lets each append its
 * own text. The free functions at the end forward to one process-wide Registry.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace share::metrics {
namespace {

// Shared by the whole process, not kept per Registry, so two registries would report the same
// number.
std::atomic<int64_t> g_live_tasks{0};

const char* const kHTTPTotalHelp =
    "http 请求总数量; server-服务名称, mode-运行模式, code-http code, handler-请求名, host-主机ip";
const char* const kRPCTotalHelp =
    "RPC 请求总数量; server-服务名称, mode-运行模式, method-方法名, status-处理结果, host-主机ip";
const char* const kHTTPDurationHelp =
    "请求延迟，单位s; server-服务名称, mode-运行模式, method-方法名, handler-请求名, host-主机ip";
const char* const kRPCDurationHelp =
    "请求延迟，单位s; server-服务名称, mode-运行模式, method-方法名, status-处理结果, host-主机ip";
const char* const kRoutinesHelp = "当前task 数量; server-服务名称, mode-运行模式, host-主机ip";

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Name parts joined with "_", empty parts skipped.
std::string BuildName(std::string_view ns, std::string_view sub, std::string_view name) {
  // The separator goes in only once something has been written, so an empty namespace leaves no
  // leading underscore: "", "api" and "http_total" give "api_http_total".
  std::string out;
  for (std::string_view part : {ns, sub, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

// Label values stand between quotes and need the quote escaped as well; HELP text is unquoted and
// passes false. A raw newline would end the line early in either place.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
}

// Go's strconv 'g' shortest form is what the scrapers expect; %.17g round-trips and is accepted
// too, but the shortest form keeps the bucket bounds readable ("0.0005", not "0.00050000000000000001").
void AppendFloat(std::string& out, double v) {
  // printf would write "inf" and "nan", while the exposition format spells them "+Inf", "-Inf" and
  // "NaN".
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  char buf[32];
  // Takes the first precision whose text parses back to the same double: 0.25 fails with one digit
  // and stops at "0.25" with two. Seventeen digits are enough for any finite double, so buf always
  // ends up exact. Round numbers may come out in exponent form, as 100 does with "1e+02".
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  out += buf;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// Label pairs in name order, the way the exposition lists them.
void AppendLabels(std::string& out, const Labels& sorted, const std::pair<std::string, std::string>* extra = nullptr) {
  // Without labels the braces are left out altogether.
  if (sorted.empty() && !extra) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    AppendEscaped(out, v, true);
    out += '"';
  }
  // The extra pair is written last, outside the name order. Histograms use it for "le", which
  // differs from line to line while the sorted labels stay the same.
  if (extra) {
    if (!first) out += ',';
    out += extra->first;
    out += "=\"";
    AppendEscaped(out, extra->second, true);
    out += '"';
  }
  out += '}';
}

void AppendHeader(std::string& out, const std::string& name, const char* help, const char* type) {
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Adds by compare-and-swap. A failed exchange reloads cur with the current value, so the empty
// loop body retries with a fresh sum and no concurrent addition is lost.
void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

}  // namespace

// Works on bytes and keeps ASCII letters and digits only, so "share-srv_1" becomes "sharesrv1" and
// each byte of a multi-byte character is dropped. Text with nothing to keep gives an empty string,
// which BuildName then skips.
std::string valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += static_cast<char>(c);
  }
  return out;
}

// A task counts as live for as long as its guard object exists. Relaxed order is enough because no
// other data is published through this number.
TaskGuard::TaskGuard() { g_live_tasks.fetch_add(1, std::memory_order_relaxed); }
TaskGuard::~TaskGuard() { g_live_tasks.fetch_sub(1, std::memory_order_relaxed); }
int64_t LiveTasks() { return g_live_tasks.load(std::memory_order_relaxed); }

struct Registry::Counter {
  std::atomic<double> value{0};
  void Append(std::string& out, const std::string& name, const Labels& labels) const {
    out += name;
    AppendLabels(out, labels);
    out += ' ';
    AppendFloat(out, value.load(std::memory_order_relaxed));
    out += '\n';
  }
};

// Each observation raises at most one bucket, which keeps Observe cheap; Append does the summing
// that the format asks for. The three fields are updated separately, so a scrape may see an
// observation half recorded.
struct Registry::Histogram {
  std::array<std::atomic<uint64_t>, kBuckets.size()> buckets{};  // not cumulative
  std::atomic<uint64_t> count{0};
  std::atomic<double> sum{0};
  void Observe(double v) {
    // A value on a bound belongs to that bucket (le: less than or equal).
    auto it = std::lower_bound(kBuckets.begin(), kBuckets.end(), v);
    // A value above the last bound has no bucket of its own. It shows only in the sum, the count
    // and the +Inf line.
    if (it != kBuckets.end()) buckets[it - kBuckets.begin()].fetch_add(1, std::memory_order_relaxed);
    AtomicAdd(sum, v);
    count.fetch_add(1, std::memory_order_relaxed);
  }
  void Append(std::string& out, const std::string& name, const Labels& labels) const {
    // Count first, so that a racing Observe never makes a bucket exceed the +Inf line.
    const uint64_t total = count.load(std::memory_order_relaxed);
    const double s = sum.load(std::memory_order_relaxed);
    // Turns separate buckets into running totals: stored counts 2, 3, 0 are written as 2, 5, 5.
    uint64_t cumulative = 0;
    const std::string bucket = name + "_bucket";
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += buckets[i].load(std::memory_order_relaxed);
      std::string le;
      AppendFloat(le, kBuckets[i]);
      std::pair<std::string, std::string> extra{"le", le};
      out += bucket;
      AppendLabels(out, labels, &extra);
      out += ' ';
      // Observe raises the bucket before the count, and total was read before the buckets, so the
      // running sum can be ahead of total during a race. The clamp keeps the series from falling
      // at +Inf.
      out += std::to_string(std::min(cumulative, total));
      out += '\n';
    }
    std::pair<std::string, std::string> inf{"le", "+Inf"};
    out += bucket;
    AppendLabels(out, labels, &inf);
    out += ' ' + std::to_string(total) + '\n';
    out += name + "_sum";
    AppendLabels(out, labels);
    out += ' ';
    AppendFloat(out, s);
    out += '\n';
    out += name + "_count";
    AppendLabels(out, labels);
    out += ' ' + std::to_string(total) + '\n';
  }
};

// A vector of one metric kind with fixed label names; children are created on first use and
// live as long as the registry.
template <class Child>
struct Registry::Family {
  std::string name;
  const char* help;
  const char* type;
  std::vector<std::string> label_names;

  mutable std::shared_mutex mu;
  // Keyed by the label values in declaration order.
  std::map<std::vector<std::string>, std::unique_ptr<Child>> children;

  // The values must come in the order of label_names, since Append pairs them by index. The
  // returned reference stays valid after the lock is released because children are held by pointer
  // and not erased.
  Child& With(std::vector<std::string> values) {
    {
      // The usual case is a child that exists already, so updates share this lock and do not hold
      // each other up.
      std::shared_lock l(mu);
      auto it = children.find(values);
      if (it != children.end()) return *it->second;
    }
    std::unique_lock l(mu);
    auto& slot = children[std::move(values)];
    // Another thread may have created the child between the two locks. Replacing it would lose its
    // counts and leave that thread with a dangling reference.
    if (!slot) slot = std::make_unique<Child>();
    return *slot;
  }

  void Append(std::string& out) const {
    std::shared_lock l(mu);
    if (children.empty()) return;  // a vector with no children is not listed
    AppendHeader(out, name, help, type);
    for (const auto& [values, child] : children) {
      Labels labels;
      for (size_t i = 0; i < label_names.size(); ++i) labels.emplace_back(label_names[i], values[i]);
      // AppendLabels expects sorted pairs, while label_names keeps declaration order: server,
      // mode, code becomes code, mode, server.
      std::sort(labels.begin(), labels.end());
      child->Append(out, name, labels);
    }
  }
};

// Defined here because destroying the families needs the full Counter, Histogram and Family types,
// which are completed above.
Registry::Registry() = default;
Registry::~Registry() = default;

// Only the first call has an effect. Later ones return the same empty error and change nothing,
// even with other arguments.
errs::Error Registry::Init(std::string_view ns, std::string_view name, std::string_view mode, std::string_view host) {
  std::call_once(once_, [&] {
    server_ = valid(name);
    mode_ = std::string(mode);
    host_ = std::string(host);
    // The child type C is deduced from the pointer passed in, so one lambda builds both counter
    // and histogram families. With namespace "share" and name "api-v2", "http_total" becomes
    // "share_apiv2_http_total".
    auto make = [&]<class C>(std::unique_ptr<Family<C>>& f, const char* metric, const char* help, const char* type,
                             std::vector<std::string> labels) {
      f = std::make_unique<Family<C>>();
      f->name = BuildName(ns, server_, metric);
      f->help = help;
      f->type = type;
      f->label_names = std::move(labels);
    };
    make(http_total_, "http_total", kHTTPTotalHelp, "counter",
         {"server", "mode", "code", "method", "handler", "host"});
    make(rpc_total_, "RPC_total", kRPCTotalHelp, "counter", {"server", "mode", "method", "status", "host"});
    make(http_dur_, "http_duration", kHTTPDurationHelp, "histogram",
         {"server", "mode", "code", "method", "handler", "host"});
    make(rpc_dur_, "RPC_duration", kRPCDurationHelp, "histogram", {"server", "mode", "method", "status", "host"});
    routines_name_ = BuildName(ns, server_, "routines");
    ns_ = std::string(ns);
    // Must stay last: the release store pairs with the acquire load in the update check, so a
    // thread that sees true also sees the finished families and label strings.
    initialized_.store(true, std::memory_order_release);
  });
  return {};
}

// Updates before Init are a programming error: there is nothing to count into yet.
#define SHARE_METRICS_REQUIRE_INIT()                                                  \
  do {                                                                                \
    if (!initialized_.load(std::memory_order_acquire)) {                              \
      std::fprintf(stderr, "metrics: update before Init\n");                          \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

// The values follow the label order given in Init, with path filling "handler". Swapping two would
// compile and mislabel the series.
void Registry::IncHTTPTotal(std::string_view code, std::string_view method, std::string_view path) {
  SHARE_METRICS_REQUIRE_INIT();
  AtomicAdd(http_total_
                ->With({server_, mode_, std::string(code), std::string(method), std::string(path), host_})
                .value,
            1);
}

// Records the duration only; http_total moves through IncHTTPTotal, so a caller that wants both
// makes both calls.
void Registry::ObserveHttpDuration(std::string_view code, std::string_view method, std::string_view path,
                                   double seconds) {
  SHARE_METRICS_REQUIRE_INIT();
  http_dur_->With({server_, mode_, std::string(code), std::string(method), std::string(path), host_})
      .Observe(seconds);
  // For the status page a 4xx or 5xx answer is an error; the operations' own errors travel in
  // the JSON envelope and are not seen here.
  bool failed = code.empty() || code[0] == '4' || code[0] == '5';
  recent_.Observe("http", std::string(method) + " " + std::string(path), failed, seconds, NowUnix());
}

void Registry::IncRPCTotal(std::string_view method, std::string_view status) {
  SHARE_METRICS_REQUIRE_INIT();
  AtomicAdd(rpc_total_->With({server_, mode_, std::string(method), std::string(status), host_}).value, 1);
}

// Every status other than exactly "ok" counts as failed on the status page. A call without a
// method still enters the histogram.
void Registry::ObserveRPCDuration(std::string_view method, std::string_view status, double seconds) {
  SHARE_METRICS_REQUIRE_INIT();
  rpc_dur_->With({server_, mode_, std::string(method), std::string(status), host_}).Observe(seconds);
  // Heartbeats (no method) would only crowd the page.
  if (!method.empty()) recent_.Observe("rpc", method, status != "ok", seconds, NowUnix());
}

// Registering a name again swaps the callback and keeps the first help text. The help pointer is
// stored, not copied, so the text must live as long as the registry.
void Registry::AddGaugeFunc(std::string_view metric, const char* help, std::function<double()> value) {
  SHARE_METRICS_REQUIRE_INIT();
  std::string name = BuildName(ns_, server_, metric);
  std::lock_guard l(gauges_mu_);
  for (auto& g : gauges_) {
    if (g.name == name) {
      g.value = std::move(value);
      return;
    }
  }
  gauges_.push_back(GaugeFunc{std::move(name), help, std::move(value)});
}

std::string Registry::Exposition() const {
  std::string out;
  // Unlike an update, a scrape before Init does not abort and gets empty text.
  if (!Initialized()) return out;
  // Families in name order (byte order: the upper-case RPC names come first).
  struct Entry {
    const std::string* name;
    std::function<void(std::string&)> append;
  };
  std::vector<Entry> entries = {
      {&http_total_->name, [this](std::string& o) { http_total_->Append(o); }},
      {&rpc_total_->name, [this](std::string& o) { rpc_total_->Append(o); }},
      {&http_dur_->name, [this](std::string& o) { http_dur_->Append(o); }},
      {&rpc_dur_->name, [this](std::string& o) { rpc_dur_->Append(o); }},
      {&routines_name_,
       [this](std::string& o) {
         AppendHeader(o, routines_name_, kRoutinesHelp, "gauge");
         // Written in name order by hand, because AppendLabels does not sort.
         Labels labels = {{"host", host_}, {"mode", mode_}, {"server", server_}};
         o += routines_name_;
         AppendLabels(o, labels);
         o += ' ';
         // Computed now; the scrape itself runs in a request task, so never below 1.
         o += std::to_string(std::max<int64_t>(1, LiveTasks()));
         o += '\n';
       }},
  };
  // Held until the text is complete: the entries point at gauge names and capture the gauges by
  // reference. The callbacks therefore run under this lock, so they should be quick and must not
  // call AddGaugeFunc.
  std::lock_guard gl(gauges_mu_);
  for (const auto& g : gauges_) {
    entries.push_back({&g.name, [this, &g](std::string& o) {
                         AppendHeader(o, g.name, g.help, "gauge");
                         Labels labels = {{"host", host_}, {"mode", mode_}, {"server", server_}};
                         o += g.name;
                         AppendLabels(o, labels);
                         o += ' ';
                         AppendFloat(o, g.value());
                         o += '\n';
                       }});
  }
  // Sorting the entries together places registered gauges among the built-in families.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return *a.name < *b.name; });
  for (auto& e : entries) e.append(out);
  return out;
}

Registry& Default() {
  static Registry* r = new Registry();  // never destroyed: request tasks may outlive main's locals
  return *r;
}

// Has to run before the update functions below are used, as they share this registry and its
// abort.
errs::Error Init(std::string_view ns, std::string_view name, std::string_view mode, std::string_view host) {
  return Default().Init(ns, name, mode, host);
}
void IncHTTPTotal(std::string_view code, std::string_view method, std::string_view path) {
  Default().IncHTTPTotal(code, method, path);
}
void ObserveHttpDuration(std::string_view code, std::string_view method, std::string_view path, double seconds) {
  Default().ObserveHttpDuration(code, method, path, seconds);
}
void IncRPCTotal(std::string_view method, std::string_view status) { Default().IncRPCTotal(method, status); }
void ObserveRPCDuration(std::string_view method, std::string_view status, double seconds) {
  Default().ObserveRPCDuration(method, status, seconds);
}
std::string Exposition() { return Default().Exposition(); }
void AddGaugeFunc(std::string_view metric, const char* help, std::function<double()> value) {
  Default().AddGaugeFunc(metric, help, std::move(value));
}

}  // namespace share::metrics
