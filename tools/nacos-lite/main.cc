// nacos-lite: a Nacos naming server good enough for development and tests. It speaks
// the naming part of the Nacos Open API v1: register, deregister, beat and instance
// list. Ephemeral instances without beats turn unhealthy, then disappear. Namespaces
// and groups are kept apart.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/url_view.hpp>

#include "base/utils.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const char* kUsage =
    "usage: nacos-lite [--listen HOST:PORT] [--unhealthy-after SECONDS] [--remove-after SECONDS]\n"
    "                  [--check-interval SECONDS] [--beat-delay SECONDS]\n"
    "  --listen HOST:PORT        where to serve (default 127.0.0.1:8848)\n"
    "  --unhealthy-after S       ephemeral instance without beats turns unhealthy (default 15)\n"
    "  --remove-after S          ephemeral instance without beats is removed (default 30)\n"
    "  --check-interval S        how often beats are checked (default 1)\n"
    "  --beat-delay S            hold each beat that long before answering it (default 0; for\n"
    "                            tests of what a client does while a beat is in flight)\n";

// One registered address of a service. The cluster is stored with "DEFAULT" already filled in, so
// list filters and instance ids can use it directly. last_beat is set at registration and on each
// matched beat, and the expiry thread in main measures idle time from it.
struct Instance {
  std::string ip;
  uint64_t port = 0;
  double weight = 1;
  bool healthy = true;
  bool enabled = true;
  bool ephemeral = true;
  std::string cluster;
  json::value metadata = json::object();
  Clock::time_point last_beat;
};

// (namespace, group, service) -> instance key "ip#port#cluster" -> instance
using ServiceKey = std::tuple<std::string, std::string, std::string>;

// Shared by the connection threads and the expiry thread. mu guards services and the instances
// inside it; the counters are atomic because they are updated without the lock. beat_delay is set
// before any thread starts and only read afterwards, so it needs neither.
struct State {
  std::mutex mu;
  std::map<ServiceKey, std::map<std::string, Instance>> services;
  std::atomic<uint64_t> list_requests{0};
  std::atomic<uint64_t> registrations{0};
  std::atomic<uint64_t> beats{0};            // beats received
  std::atomic<int64_t> beats_in_flight{0};  // received and not answered yet
  double beat_delay = 0;
};

using Params = std::map<std::string, std::string>;

// Adds the decoded pairs of a query string or form body to out. A key that is already there is
// overwritten, so the last call wins; input that does not parse leaves out as it was.
void AddParams(std::string_view encoded, Params& out) {
  if (encoded.empty()) return;
  auto r = boost::urls::parse_query(encoded);
  if (!r) return;
  for (auto p : boost::urls::params_view(*r)) out[std::string(p.key)] = std::string(p.value);
}

// An empty value counts as absent: both "groupName=" and no groupName at all yield the default.
std::string Get(const Params& p, const std::string& k, const std::string& def = "") {
  auto it = p.find(k);
  return it == p.end() || it->second.empty() ? def : it->second;
}

// Only the exact words true and false are recognised; other text, including "1" or "True", gives
// the default.
bool ParseBool(const std::string& v, bool def) {
  if (v == "true") return true;
  if (v == "false") return false;
  return def;
}

// serviceName may carry its group as "group@@name".
void SplitService(const Params& p, std::string& group, std::string& name) {
  name = Get(p, "serviceName");
  group = Get(p, "groupName", "DEFAULT_GROUP");
  // A group inside the name beats the groupName parameter: "g1@@orders" with groupName=g2 gives
  // group g1 and name orders.
  auto pos = name.find("@@");
  if (pos != std::string::npos) {
    group = name.substr(0, pos);
    name = name.substr(pos + 2);
  }
}

// Accepts decimal digits only, from 1 to 65535. The five-character limit keeps the sum small:
// "8848" builds up as 8, 88, 884, 8848, while "99999" is computed and then refused by the range
// check. port may have been changed even when the result is false.
bool ParsePort(const std::string& s, uint64_t& port) {
  if (s.empty() || s.size() > 5) return false;
  port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<uint64_t>(c - '0');
  }
  return port > 0 && port <= 65535;
}

// Registration, removal and beats must build the same key to meet the same instance. An empty
// cluster becomes "DEFAULT", so port 8080 without a cluster gives "ip#8080#DEFAULT", and a beat
// that omits the cluster still finds it.
std::string InstanceKey(const std::string& ip, uint64_t port, const std::string& cluster) {
  return ip + "#" + std::to_string(port) + "#" + (cluster.empty() ? "DEFAULT" : cluster);
}

struct Reply {
  http::status status = http::status::ok;
  std::string body;
  std::string type = "text/plain";
};

// Routes on path and verb and turns parameters into a reply; it does no socket work. It runs on
// the thread of each connection, so every branch that touches st.services takes st.mu first, after
// the parameter checks that need no lock.
Reply Handle(State& st, http::verb verb, const std::string& path, const Params& p) {
  const std::string ns = Get(p, "namespaceId", "public");
  if (path == "/nacos/v1/ns/instance" && (verb == http::verb::post || verb == http::verb::delete_)) {
    std::string group, name;
    SplitService(p, group, name);
    uint64_t port = 0;
    std::string ip = Get(p, "ip");
    if (name.empty()) return {http::status::bad_request, "caused: Param 'serviceName' is required"};
    if (ip.empty()) return {http::status::bad_request, "caused: Param 'ip' is required"};
    if (!ParsePort(Get(p, "port"), port)) return {http::status::bad_request, "caused: Param 'port' is invalid"};
    std::string cluster = Get(p, "clusterName");
    std::lock_guard lock(st.mu);
    // Creates the service on first use. The reference is valid only while the lock is held.
    auto& svc = st.services[{ns, group, name}];
    if (verb == http::verb::delete_) {
      // Removing an instance that is not there does nothing and still answers ok, so a repeated
      // deregistration succeeds.
      svc.erase(InstanceKey(ip, port, cluster));
      return {http::status::ok, "ok"};
    }
    Instance in;
    in.ip = ip;
    in.port = port;
    try {
      in.weight = std::stod(Get(p, "weight", "1"));
    } catch (...) {
      return {http::status::bad_request, "caused: Param 'weight' is invalid"};
    }
    in.healthy = ParseBool(Get(p, "healthy"), true);
    in.enabled = ParseBool(Get(p, "enable"), true);
    in.ephemeral = ParseBool(Get(p, "ephemeral"), true);
    in.cluster = cluster.empty() ? "DEFAULT" : cluster;
    boost::system::error_code ec;
    json::value meta = json::parse(Get(p, "metadata", "{}"), ec);
    // Metadata that is not a JSON object is replaced by an empty one, whereas a weight that does
    // not parse refuses the registration.
    in.metadata = (!ec && meta.is_object()) ? meta : json::object();
    in.last_beat = Clock::now();
    // Registering the same key again replaces the whole instance, health and last_beat included,
    // rather than adding a second one.
    svc[InstanceKey(ip, port, cluster)] = std::move(in);
    st.registrations++;
    return {http::status::ok, "ok"};
  }
  if (path == "/nacos/v1/ns/instance/beat" && verb == http::verb::put) {
    st.beats++;
    if (st.beat_delay > 0) {
      // The answer reflects the registry as it is after the delay, as a slow server's would.
      st.beats_in_flight++;
      // Sleeps before the lock is taken, so a held beat blocks its own connection and not the
      // other requests.
      std::this_thread::sleep_for(std::chrono::duration<double>(st.beat_delay));
    }
    // Undoes the increment above on every way out, including the early bad-request return. Both
    // sides test the same beat_delay, so the count stays balanced.
    struct Done {
      State& st;
      ~Done() {
        if (st.beat_delay > 0) st.beats_in_flight--;
      }
    } done{st};
    boost::system::error_code ec;
    json::value beat = json::parse(Get(p, "beat", "{}"), ec);
    if (ec || !beat.is_object()) return {http::status::bad_request, "caused: Param 'beat' is invalid"};
    Params bp = p;
    const auto& bo = beat.as_object();
    std::string ip, cluster;
    uint64_t port = 0;
    if (auto* x = bo.if_contains("ip"); x && x->is_string()) ip = std::string(x->as_string());
    // A port that is missing or does not convert leaves 0, which ParsePort never admits at
    // registration, so the lookup below finds nothing and the answer carries 20404.
    if (auto* x = bo.if_contains("port"); x && x->is_number()) port = x->to_number<uint64_t>(ec);
    if (auto* x = bo.if_contains("cluster"); x && x->is_string()) cluster = std::string(x->as_string());
    std::string group, name;
    SplitService(bp, group, name);
    std::lock_guard lock(st.mu);
    // A beat does not create an instance. The HTTP status is ok either way, and the code field
    // tells the client whether its instance was known: 10200 if found, 20404 if not. The service
    // comes from the request parameters, while ip, port and cluster come from the beat JSON.
    int code = 20404;
    auto it = st.services.find({ns, group, name});
    if (it != st.services.end()) {
      auto in = it->second.find(InstanceKey(ip, port, cluster));
      if (in != it->second.end()) {
        in->second.last_beat = Clock::now();
        in->second.healthy = true;
        code = 10200;
      }
    }
    json::object out{{"clientBeatInterval", 5000}, {"code", code}, {"lightBeatEnabled", false}};
    return {http::status::ok, json::serialize(out), "application/json"};
  }
  if (path == "/nacos/v1/ns/instance/list" && verb == http::verb::get) {
    st.list_requests++;
    std::string group, name;
    SplitService(p, group, name);
    if (name.empty()) return {http::status::bad_request, "caused: Param 'serviceName' is required"};
    bool healthy_only = ParseBool(Get(p, "healthyOnly"), false);
    std::string clusters = Get(p, "clusters");
    std::vector<std::string> wanted;
    // Splits on commas and skips empty parts: "a,,b" gives a and b. With "a," the start reaches 2,
    // the size of the string, where substr still returns an empty string and the loop then ends.
    // An empty list means no cluster filter.
    for (size_t start = 0; !clusters.empty() && start <= clusters.size();) {
      size_t comma = clusters.find(',', start);
      std::string c = clusters.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!c.empty()) wanted.push_back(c);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    json::array hosts;
    std::lock_guard lock(st.mu);
    auto it = st.services.find({ns, group, name});
    // An unknown service is not an error: it gets a normal reply with no hosts.
    if (it != st.services.end()) {
      for (const auto& [key, in] : it->second) {
        if (healthy_only && !in.healthy) continue;
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), in.cluster) == wanted.end()) continue;
        hosts.push_back(json::object{{"instanceId", in.ip + "#" + std::to_string(in.port) + "#" + in.cluster + "#" +
                                                        group + "@@" + name},
                                     {"ip", in.ip},
                                     {"port", in.port},
                                     {"weight", in.weight},
                                     {"healthy", in.healthy},
                                     {"enabled", in.enabled},
                                     {"ephemeral", in.ephemeral},
                                     {"clusterName", in.cluster},
                                     {"serviceName", group + "@@" + name},
                                     {"metadata", in.metadata}});
      }
    }
    json::object out{{"name", group + "@@" + name}, {"groupName", group},     {"clusters", clusters},
                     {"cacheMillis", 10000},        {"hosts", std::move(hosts)}, {"valid", true}};
    return {http::status::ok, json::serialize(out), "application/json"};
  }
  if (path == "/nacos/v1/ns/operator/metrics" && verb == http::verb::get) {
    std::lock_guard lock(st.mu);
    // Services stay in the map after their last instance is gone, so serviceCount includes empty
    // ones and can exceed instanceCount.
    size_t instances = 0;
    for (auto& [k, v] : st.services) instances += v.size();
    json::object out{{"status", "UP"},
                     {"serviceCount", st.services.size()},
                     {"instanceCount", instances},
                     {"listRequests", st.list_requests.load()},
                     {"registrations", st.registrations.load()},
                     {"beats", st.beats.load()},
                     {"beatsInFlight", st.beats_in_flight.load()}};
    return {http::status::ok, json::serialize(out), "application/json"};
  }
  return {http::status::not_found, "no such endpoint"};
}

// Serves one connection on its own thread, one request after another: read, collect parameters,
// Handle, write. It returns, closing the socket, on a read or write error or when the client does
// not want keep-alive.
void Session(State& st, tcp::socket sock) {
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // round must find here.
  beast::flat_buffer buf;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    // Bodies over 1 << 20 = 1048576 bytes make the read fail, which ends the session.
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    Params params;
    std::string target(req.target());
    std::string path = target;
    auto q = target.find('?');
    if (q != std::string::npos) {
      path = target.substr(0, q);
      AddParams(std::string_view(target).substr(q + 1), params);
    }
    // A POST body is read as a form whatever its content type; other verbs, such as the PUT of a
    // beat, need the form type. The query went in first, so a body value overrides a query value
    // of the same name.
    if (req[http::field::content_type].starts_with("application/x-www-form-urlencoded") ||
        req.method() == http::verb::post) {
      AddParams(req.body(), params);
    }
    Reply r = Handle(st, req.method(), path, params);
    http::response<http::string_body> res{r.status, req.version()};
    res.set(http::field::content_type, r.type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(r.body);
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

// Returns a positive number or ends the process with 2. Zero, negative values and NaN all fail d >
// 0 and reach the same message as text that does not parse.
double ParseSeconds(const char* v, const char* flag) {
  try {
    double d = std::stod(v);
    if (d > 0) return d;
  } catch (...) {
  }
  std::cerr << "nacos-lite: invalid " << flag << ": " << v << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  share::utils::IgnoreSigpipe();
  std::string listen = "127.0.0.1:8848";
  double unhealthy_after = 15, remove_after = 30, check_interval = 1, beat_delay = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << "nacos-lite: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--listen") {
      listen = next();
    } else if (a == "--unhealthy-after") {
      unhealthy_after = ParseSeconds(next(), "--unhealthy-after");
    } else if (a == "--remove-after") {
      remove_after = ParseSeconds(next(), "--remove-after");
    } else if (a == "--check-interval") {
      check_interval = ParseSeconds(next(), "--check-interval");
    } else if (a == "--beat-delay") {
      beat_delay = ParseSeconds(next(), "--beat-delay");
    } else {
      std::cerr << "nacos-lite: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  // Splits at the last colon, so colons inside the host part stay with the host.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "nacos-lite: --listen wants HOST:PORT\n";
    return 2;
  }
  State st;
  st.beat_delay = beat_delay;
  asio::io_context io;
  tcp::acceptor acceptor(io);
  try {
    std::string host = listen.substr(0, colon);
    // An empty host, as in ":8848", listens on all IPv4 interfaces. A host name is not resolved:
    // make_address throws on it, and the catch below reports that and exits with 1.
    tcp::endpoint ep(asio::ip::make_address(host.empty() ? "0.0.0.0" : host),
                     static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
    acceptor.open(ep.protocol());
    // Set between open and bind, so that a restart can take the port again while old connections
    // linger in TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  } catch (const std::exception& e) {
    std::cerr << "nacos-lite: cannot listen on " << listen << ": " << e.what() << "\n";
    return 1;
  }
  // Expires ephemeral instances. With the defaults, an instance that falls silent turns unhealthy
  // at the first check after 15 seconds and is erased at the first one after 30. The lock is
  // released at the end of each pass, before the next sleep. The thread is detached and uses st by
  // reference, which holds because main stays in the accept loop below.
  std::thread([&st, unhealthy_after, remove_after, check_interval] {
    using namespace std::chrono;
    for (;;) {
      std::this_thread::sleep_for(duration<double>(check_interval));
      // Taken before the lock: a beat that arrives during the wait gives a negative idle time,
      // which passes neither limit.
      auto now = Clock::now();
      std::lock_guard lock(st.mu);
      for (auto& [key, svc] : st.services) {
        for (auto it = svc.begin(); it != svc.end();) {
          auto idle = duration<double>(now - it->second.last_beat).count();
          // Removal is tested first, since an instance past both limits should go at once. erase
          // returns the next element, so the loop must not advance again.
          if (it->second.ephemeral && idle > remove_after) {
            it = svc.erase(it);
            continue;
          }
          // Health comes back only through a beat or a new registration; this thread just clears
          // it.
          if (it->second.ephemeral && idle > unhealthy_after) it->second.healthy = false;
          ++it;
        }
      }
    }
  }).detach();
  std::cout << "nacos-lite listening on " << listen << std::endl;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) continue;
    // One detached thread per connection, so a slow client or a held beat does not stop accepting.
    // The lambda is mutable because the socket it owns is moved on into Session.
    std::thread([&st, s = std::move(sock)]() mutable { Session(st, std::move(s)); }).detach();
  }
}
