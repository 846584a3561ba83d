// apollo-lite: a small Apollo config service for development and tests.
//
// Serves the namespaces of one folder, one file per namespace: "NAME.yaml", "NAME.yml",
// "NAME.json" (namespace "NAME.yaml" ... with the file's text under the key "content") and
// "NAME.properties" (namespace "NAME", one key per line). Answers config fetches with a
// release key (304 when the caller already has it) and holds notification long polls until a
// file changes or the hold time passes. The folder is rescanned every 200 ms, so edits are
// picked up without a restart.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/utils.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The defaults named in this text are set separately in main; change both together.
const char* kUsage =
    "usage: apollo-lite --listen HOST:PORT --dir FOLDER [--hold SECONDS] [--scan-ms MS]\n"
    "\n"
    "Serves the files of FOLDER as Apollo namespaces:\n"
    "  NAME.yaml, NAME.yml, NAME.json  namespace named as the file, text under \"content\"\n"
    "  NAME.properties                 namespace NAME, one key=value per line\n"
    "\n"
    "  --listen HOST:PORT  address to serve on (default 127.0.0.1:18080; port 0 picks one)\n"
    "  --dir FOLDER        folder of namespace files (required)\n"
    "  --hold SECONDS      how long a notification long poll is held (default 60)\n"
    "  --scan-ms MS        how often the folder is rescanned (default 200)\n";

enum class Kind { Content, Properties };

// What is known of one namespace. An entry outlives its file: on removal only exists is cleared
// and a new notification id is given, so that pollers can still learn of the removal.
struct Namespace {
  fs::path path;
  Kind kind = Kind::Content;
  fs::file_time_type mtime{};
  uintmax_t size = 0;
  bool exists = false;
  std::string release_key;
  std::map<std::string, std::string> configurations;
  int64_t notification_id = 0;  // 0 until the file is seen
};

// Cuts blanks, tabs and carriage returns at both ends, the last so that lines of CRLF files lose
// their "\r". For "  a b\r" the bounds are 2 and 4, which gives "a b"; text of blanks only gives
// an empty string.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// A key that occurs twice keeps its last value. The map sorts by key, so moving lines around in
// the file changes neither the configuration nor the release key made from it.
std::map<std::string, std::string> ParseProperties(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == '!') continue;
    // The first of the two separators splits the line and later ones belong to the value: "a:b=c"
    // gives key "a" and value "b=c". A line without a separator is a key with an empty value.
    size_t sep = t.find_first_of("=:");
    if (sep == std::string::npos) {
      out[t] = "";
    } else {
      out[Trim(std::string_view(t).substr(0, sep))] = Trim(std::string_view(t).substr(sep + 1));
    }
  }
  return out;
}

// Sixteen digits with leading zeros plus the closing null byte fill the 17 bytes exactly.
std::string Hex64(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  // Bytes are read as unsigned; a signed char above 127 would be extended with one bits and spoil
  // the upper half of the hash. The multiplication wraps modulo 2^64, which is defined for
  // unsigned values.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Formats the local time. The result has to fit into 63 characters, because the buffer also holds
// the closing null byte.
std::string Now(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Holds the namespaces and answers requests from them. Scans, requests and waiting polls all run
// on one io_context that main drives from a single thread, so the state needs no locks; it can
// change under a coroutine only while that one is suspended in a co_await.
class Server {
 public:
  Server(asio::io_context& io, fs::path dir, std::chrono::seconds hold, std::chrono::milliseconds scan)
      : io_(io), dir_(std::move(dir)), hold_(hold), scan_every_(scan), scan_timer_(io) {}

  // Works in two passes: the first loads new and changed files and notes each name it saw, the
  // second retires the namespaces whose name was not seen.
  void Scan() {
    std::error_code ec;
    std::set<std::string> seen;
    // Sorted, so that the notification ids a fresh start hands out depend only on the files.
    std::vector<fs::directory_entry> entries;
    // The error_code forms are used so that a folder that cannot be read ends the listing instead
    // of throwing out of the timer handler.
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      const fs::path& p = it->path();
      std::string file = p.filename().string();
      if (file.empty() || file[0] == '.') continue;
      std::string ext = p.extension().string();
      Kind kind;
      std::string name;
      if (ext == ".yaml" || ext == ".yml" || ext == ".json") {
        kind = Kind::Content;
        // Content files keep their extension in the name while properties files lose it:
        // "app.yaml" is served as "app.yaml", "app.properties" as "app".
        name = file;
      } else if (ext == ".properties") {
        kind = Kind::Properties;
        name = p.stem().string();
      } else {
        continue;
      }
      std::error_code sec;
      if (!it->is_regular_file(sec)) continue;
      auto mtime = fs::last_write_time(p, sec);
      auto size = fs::file_size(p, sec);
      // A file may vanish between the listing and these calls. It is then left out of seen, and
      // the second pass treats it as removed.
      if (sec) continue;
      // Noted before the file is opened, so a file that exists but cannot be opened right now
      // keeps its last loaded configuration.
      seen.insert(name);
      Namespace& ns = namespaces_[name];
      // Same time, size and path means the file is not read again, which keeps frequent scans
      // cheap.
      if (ns.exists && ns.mtime == mtime && ns.size == size && ns.path == p) continue;
      std::ifstream in(p, std::ios::binary);
      if (!in) continue;
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      // The stamps are stored only once the file could be opened, so a failed open is tried again
      // at the next scan. They were taken before the read: a write in between shows as a newer
      // time and leads to another load.
      ns.path = p;
      ns.kind = kind;
      ns.mtime = mtime;
      ns.size = size;
      std::map<std::string, std::string> conf;
      if (kind == Kind::Content) {
        conf["content"] = text;
      } else {
        conf = ParseProperties(text);
      }
      // The null bytes keep the borders of keys and values in the hash input. Without them the
      // pair "ab", "c" and the pair "a", "bc" would give the same text and the same release key.
      std::string key_source;
      for (const auto& [k, v] : conf) key_source += k + '\0' + v + '\0';
      // Derived from the content alone: a restart hands out the same keys, as a real release
      // store would, so callers holding them get 304.
      std::string release = Hex64(Fnv1a(name + '\0' + key_source));
      // Saving a file without changing its settings updates the stamps but gives no new id and
      // wakes no one. A file that comes back after a removal counts as changed even with its old
      // content.
      bool changed = !ns.exists || ns.configurations != conf;
      ns.exists = true;
      if (changed) {
        ns.configurations = std::move(conf);
        ns.release_key = release;
        // All namespaces share one counter: if two files start with ids 1 and 2, an edit of the
        // first gives it 3.
        ns.notification_id = ++last_id_;
        Log("namespace " + name + " loaded from " + file + ", release " + release + ", notification " +
            std::to_string(ns.notification_id));
        Wake();
      }
    }
    for (auto& [name, ns] : namespaces_) {
      if (ns.exists && !seen.contains(name)) {
        ns.exists = false;
        ns.configurations.clear();
        ns.release_key.clear();
        // A removal takes a new id as well, so waiting polls report it; the fetch that follows
        // then gets 404.
        ns.notification_id = ++last_id_;
        Log("namespace " + name + " removed");
        Wake();
      }
    }
  }

  // The timer is set again only after the scan has finished, so scans never overlap. A cancelled
  // wait arrives with an error and ends the chain.
  void StartScanning() {
    scan_timer_.expires_after(scan_every_);
    scan_timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      Scan();
      StartScanning();
    });
  }

  void StopScanning() { scan_timer_.cancel(); }

  // The request is taken by reference and is used across the suspension of a long poll, so the
  // caller must keep it alive until the response is there; Session does so with a local of its
  // loop.
  asio::awaitable<http::response<http::string_body>> Handle(const http::request<http::string_body>& req) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::server, "apollo-lite");
    auto parsed = boost::urls::parse_origin_form(req.target());
    if (req.method() != http::verb::get || !parsed) {
      co_return Error(req, http::status::bad_request, "bad request");
    }
    boost::urls::url_view u = *parsed;
    std::vector<std::string> segs;
    // The segments come percent-decoded, so an encoded character in a namespace name matches the
    // plain file name.
    for (auto s : u.segments()) segs.push_back(s);
    boost::urls::encoding_opts plus;
    plus.space_as_plus = true;
    std::map<std::string, std::string> query;
    // A parameter given twice keeps its last value. One that is absent reads as an empty string
    // below, which means no release key for a config fetch and a 400 for a notification poll.
    for (auto p : u.params(plus)) query[p.key] = p.value;

    if (segs.size() >= 4 && segs[0] == "configs") {
      co_return Config(req, segs[1], segs[2], segs[3], query["releaseKey"]);
    }
    if (segs.size() == 2 && segs[0] == "notifications" && segs[1] == "v2") {
      co_return co_await Notifications(req, query["notifications"]);
    }
    co_return Error(req, http::status::not_found, "not found");
  }

  // Writes the line in one piece and flushes it, so that it shows at once even when stdout is a
  // pipe or a file.
  static void Log(const std::string& line) {
    std::string out = Now("%Y-%m-%d %H:%M:%S") + " " + line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

 private:
  static http::response<http::string_body> Error(const http::request<http::string_body>& req, http::status status,
                                                 const std::string& message) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "application/json;charset=UTF-8");
    res.body() = json::serialize(json::object{{"status", static_cast<int>(status)}, {"message", message}});
    return res;
  }

  static http::response<http::string_body> Json(const http::request<http::string_body>& req, const json::value& v) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json;charset=UTF-8");
    res.body() = json::serialize(v);
    return res;
  }

  // The exact name goes first, then the name without ".properties", so "app" and "app.properties"
  // both find the same entry. The pointer stays good across scans, since map nodes do not move and
  // entries are not erased.
  const Namespace* Find(const std::string& name) const {
    auto it = namespaces_.find(name);
    if (it == namespaces_.end() && name.ends_with(".properties")) {
      it = namespaces_.find(name.substr(0, name.size() - std::string_view(".properties").size()));
    }
    if (it == namespaces_.end() || !it->second.exists) return nullptr;
    return &it->second;
  }

  // The app id and the cluster are only echoed: every app and cluster gets the same settings. The
  // name also goes back as the caller wrote it, with or without ".properties".
  http::response<http::string_body> Config(const http::request<http::string_body>& req, const std::string& app,
                                           const std::string& cluster, const std::string& name,
                                           const std::string& release_key) {
    const Namespace* ns = Find(name);
    if (ns == nullptr) return Error(req, http::status::not_found, "namespace " + name + " not found");
    // The caller's key still matches, so the answer is a bare 304 without a body.
    if (!release_key.empty() && release_key == ns->release_key) {
      http::response<http::string_body> res{http::status::not_modified, req.version()};
      return res;
    }
    json::object conf;
    for (const auto& [k, v] : ns->configurations) conf[k] = v;
    return Json(req, json::object{{"appId", app},
                                  {"cluster", cluster},
                                  {"namespaceName", name},
                                  {"configurations", std::move(conf)},
                                  {"releaseKey", ns->release_key}});
  }

  // Namespaces of the poll whose id differs from ours, as the caller named them.
  bool Changed(const std::vector<std::pair<std::string, int64_t>>& wanted, json::array& out) const {
    for (const auto& [name, id] : wanted) {
      auto it = namespaces_.find(name);
      if (it == namespaces_.end() && name.ends_with(".properties")) {
        it = namespaces_.find(name.substr(0, name.size() - std::string_view(".properties").size()));
      }
      // Names without an id yet are passed over, so a poll for an unknown namespace waits until
      // its file turns up. Removed ones are not skipped, unlike in Find.
      if (it == namespaces_.end() || it->second.notification_id == 0) continue;
      // Compared for inequality and not for order: ids start again at 1 after a restart, and a
      // caller that still holds 7 must hear of the current 3.
      if (it->second.notification_id != id) {
        out.emplace_back(json::object{{"namespaceName", name}, {"notificationId", it->second.notification_id}});
      }
    }
    return !out.empty();
  }

  asio::awaitable<http::response<http::string_body>> Notifications(const http::request<http::string_body>& req,
                                                                   const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_array()) co_return Error(req, http::status::bad_request, "notifications must be a JSON array");
    std::vector<std::pair<std::string, int64_t>> wanted;
    for (const auto& item : v.get_array()) {
      if (!item.is_object()) co_return Error(req, http::status::bad_request, "notification must be an object");
      const auto& o = item.get_object();
      auto name = o.if_contains("namespaceName");
      auto id = o.if_contains("notificationId");
      if (!name || !name->is_string()) co_return Error(req, http::status::bad_request, "namespaceName missing");
      // A missing id counts as 0. Loaded namespaces have ids from 1 on, so such a poll is answered
      // at once.
      int64_t n = 0;
      if (id) {
        if (id->is_int64()) {
          n = id->get_int64();
        } else if (id->is_uint64()) {
          n = static_cast<int64_t>(id->get_uint64());
        } else {
          co_return Error(req, http::status::bad_request, "notificationId must be an integer");
        }
      }
      wanted.emplace_back(std::string(name->get_string()), n);
    }
    // Fixed once for the whole poll, so being woken by changes in other namespaces does not
    // stretch the hold. With a hold of 0 the poll answers right away.
    auto deadline = std::chrono::steady_clock::now() + hold_;
    asio::steady_timer timer(io_);
    for (;;) {
      json::array changed;
      // Checked before the deadline, so a change that lands just as the hold runs out is still
      // reported and not lost in a 304.
      if (Changed(wanted, changed)) co_return Json(req, changed);
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return http::response<http::string_body>{http::status::not_modified, req.version()};
      }
      timer.expires_at(deadline);
      // The set borrows a pointer to a timer that lives in this coroutine. It has to be taken out
      // right after the wait, before the coroutine can return, or Wake would touch a dead timer.
      waiters_.insert(&timer);
      boost::system::error_code wait_ec;
      // The error goes into a variable because a cancel from Wake is a normal event here and must
      // not throw. Expiry and cancel both lead back to the checks at the top of the loop.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
      waiters_.erase(&timer);
      if (stopping_) co_return http::response<http::string_body>{http::status::not_modified, req.version()};
    }
  }

  // Cancelling only queues the waiting coroutines; none resumes inside this loop. The set
  // therefore does not change while it is walked, and a poll woken during a scan sees the finished
  // result of that scan.
  void Wake() {
    for (auto* t : waiters_) t->cancel();
  }

 public:
  void Shutdown() {
    // Set before the wake-up, so that a poll which resumes sees it and ends instead of waiting
    // again.
    stopping_ = true;
    StopScanning();
    Wake();
  }

 private:
  asio::io_context& io_;
  fs::path dir_;
  std::chrono::seconds hold_;
  std::chrono::milliseconds scan_every_;
  asio::steady_timer scan_timer_;
  std::map<std::string, Namespace> namespaces_;
  int64_t last_id_ = 0;
  std::set<asio::steady_timer*> waiters_;
  bool stopping_ = false;
};

// Serves one connection, request after request. The socket is moved into the coroutine, while the
// server is only referred to and must outlive it.
asio::awaitable<void> Session(tcp::socket socket, Server& server) {
  beast::tcp_stream stream(std::move(socket));
  // Lives outside the loop because a read can already take in bytes of the next request, which the
  // next turn needs.
  beast::flat_buffer buffer;
  // Read once at the start, because the remote address can no longer be asked for after the peer
  // has disconnected.
  std::string peer;
  {
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  for (;;) {
    http::request<http::string_body> req;
    stream.expires_after(120s);
    boost::system::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // The read limit is lifted while the handler runs, as a notification poll may be held for
    // longer than that.
    stream.expires_never();
    auto started = std::chrono::steady_clock::now();
    http::response<http::string_body> res = co_await server.Handle(req);
    res.keep_alive(req.keep_alive());
    // Sets the content length from the body, so it must come after the handler has filled the body
    // and before the write.
    res.prepare_payload();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    Server::Log(peer + " " + std::string(req.method_string()) + " " + std::string(req.target()) + " " +
                std::to_string(res.result_int()) + " " + std::to_string(res.body().size()) + "B " +
                std::to_string(ms.count()) + "ms");
    stream.expires_after(30s);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, Server& server) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor ends the loop this way. Other errors concern a single connection
      // attempt, and accepting goes on.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), Session(std::move(socket), server), asio::detached);
  }
}

}  // namespace

// Returns 2 for bad arguments, 1 when the address cannot be listened on and 0 after help or a stop
// by signal.
int main(int argc, char** argv) {
  share::utils::IgnoreSigpipe();
  std::string listen = "127.0.0.1:18080";
  std::string dir;
  long hold = 60;
  long scan_ms = 200;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's value, so the loop does not read that value as an option. At the
    // end of the arguments it leaves the program at once.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "apollo-lite: " << name << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return 0;
      } else if (a == "--listen") {
        listen = value("--listen");
      } else if (a == "--dir") {
        dir = value("--dir");
      } else if (a == "--hold") {
        hold = std::stol(value("--hold"));
      } else if (a == "--scan-ms") {
        scan_ms = std::stol(value("--scan-ms"));
      } else {
        std::cerr << "apollo-lite: unknown argument " << a << "\n" << kUsage;
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "apollo-lite: bad number for " << a << "\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "apollo-lite: --dir is required\n" << kUsage;
    return 2;
  }
  if (hold < 0 || scan_ms <= 0) {
    std::cerr << "apollo-lite: --hold and --scan-ms must be positive\n";
    return 2;
  }
  std::error_code fec;
  if (!fs::is_directory(dir, fec)) {
    std::cerr << "apollo-lite: " << dir << " is not a folder\n";
    return 2;
  }
  // The last colon splits host and port, so an IPv6 address such as "[::1]:8080" keeps its own
  // colons; its brackets are taken off below.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::cerr << "apollo-lite: --listen wants HOST:PORT\n";
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    port = std::stoul(listen.substr(colon + 1));
  } catch (const std::exception&) {
    // One above the highest port, so that an unreadable port fails the same range check as one
    // that is too large.
    port = 65536;
  }
  boost::system::error_code ec;
  // An empty host, as in ":8080", means all IPv4 interfaces. Only numeric addresses are accepted;
  // a host name is not resolved and gives the error below.
  auto address = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec || port > 65535) {
    std::cerr << "apollo-lite: bad --listen address " << listen << "\n";
    return 2;
  }

  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(address, static_cast<unsigned short>(port));
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
  // message. The reuse option has to be set before bind to have an effect on it.
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "apollo-lite: cannot listen on " << listen << ": " << ec.message() << "\n";
    return 1;
  }

  Server server(io, dir, std::chrono::seconds(hold), std::chrono::milliseconds(scan_ms));
  // The first scan runs before any connection is accepted, so the first request already finds the
  // namespaces loaded.
  server.Scan();
  server.StartScanning();
  // Asked from the socket and not taken from the argument, because with port 0 only the system
  // knows the port it picked.
  auto local = acceptor.local_endpoint();
  Server::Log("apollo-lite serving " + fs::absolute(dir).string() + " on " + local.address().to_string() + ":" +
              std::to_string(local.port()));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int sig) {
    Server::Log("apollo-lite stopping on signal " + std::to_string(sig));
    acceptor.close();
    server.Shutdown();
    // Makes run return without waiting for open sessions, so idle connections do not hold up the
    // exit.
    io.stop();
  });
  asio::co_spawn(io, Accept(acceptor, server), asio::detached);
  io.run();
  return 0;
}
