#pragma once
// What the norvane stand-ins for outside services share: the common command line, Nacos
// registration, a JSON-lines journal of every call, and serving until a stop signal.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "norvane/registry/nacos.h"
#include "norvane/server.h"

namespace standin {

struct Flags {
  std::string data;
  std::string listen;
  std::string nacos;
  std::string ns;
  std::string name;
};

// Parses --data, --listen, --nacos, --namespace and --name; exits on --help or a bad argument.
inline Flags Parse(int argc, char** argv, const std::string& tool, const std::string& usage, Flags defaults) {
  Flags f = std::move(defaults);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << tool << ": " << a << " needs a value\n" << usage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      std::exit(0);
    } else if (a == "--data") f.data = next();
    else if (a == "--listen") f.listen = next();
    else if (a == "--nacos") f.nacos = next();
    else if (a == "--namespace") f.ns = next();
    else if (a == "--name") f.name = next();
    else {
      std::cerr << tool << ": unknown argument " << a << "\n" << usage;
      std::exit(2);
    }
  }
  if (f.data.empty()) {
    std::cerr << tool << ": --data is required\n" << usage;
    std::exit(2);
  }
  return f;
}

// Appends one JSON object per call to a file, flushed per line so that readers (tests, people
// with tail -f) see each call as soon as it was served.
class Journal {
 public:
  explicit Journal(const std::string& path) : out_(path, std::ios::app) {}
  bool Ok() const { return out_.good(); }
  void Append(const std::string& method, const norvane::CallContext& ctx, const google::protobuf::Message& arg) {
    boost::json::object line;
    line["time"] = Now();
    line["method"] = method;
    boost::json::object meta;
    if (ctx.meta) {
      for (const auto& [k, v] : *ctx.meta) meta[k] = v;
    }
    line["meta"] = std::move(meta);
    std::string json;
    google::protobuf::util::JsonPrintOptions o;
    o.preserve_proto_field_names = true;
    o.always_print_primitive_fields = true;
    if (google::protobuf::util::MessageToJsonString(arg, &json, o).ok()) {
      line["arg"] = boost::json::parse(json);
    }
    std::string text = boost::json::serialize(line);
    std::lock_guard l(mu_);
    out_ << text << '\n';
    out_.flush();
  }

 private:
  static std::string Now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }
  std::mutex mu_;
  std::ofstream out_;
};

// Registers `table` under f.name (in Nacos when --nacos is given) and serves on f.listen until
// SIGTERM, SIGINT, SIGQUIT or SIGHUP. Returns the process's exit status.
template <class T>
int Serve(const std::string& tool, const Flags& f, const norvane::Methods<T>& table) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<norvane::Registry> registry = std::make_shared<norvane::DefaultRegistry>();
  if (!f.nacos.empty()) {
    auto [host, port] = norvane::ParseAddr(f.nacos);
    if (port == 0) {
      std::cerr << tool << ": --nacos wants HOST:PORT\n";
      return 2;
    }
    auto [r, err] = norvane::NewRegistryWithDefaultConfig(f.ns, host, port);
    if (err) {
      std::cerr << tool << ": " << err.Text() << "\n";
      return 1;
    }
    registry = r;
  }
  // Every stand-in answers from memory (and a line appended to its journal): its handlers run
  // on the I/O threads, so that on a shared machine it costs the service under test little.
  auto [server, err] =
      norvane::Server::NewServer(f.name, {norvane::WithRegistry(registry), norvane::WithInlineHandlers(true)});
  if (err) {
    std::cerr << tool << ": " << err.Text() << "\n";
    return 1;
  }
  if (norvane::Error e = server->Register(table); e) {
    std::cerr << tool << ": " << e.Text() << "\n";
    return 1;
  }
  std::thread stopper([&server, set] {
    int sig = 0;
    sigwait(&set, &sig);
    server->Close();
  });
  std::cout << tool << ": serving " << f.name << " on " << f.listen << std::endl;
  norvane::Error serr = server->Serve("tcp", f.listen);
  if (serr && serr != norvane::ErrConnIsClosed()) {
    std::cerr << tool << ": " << serr.Text() << std::endl;
    std::_Exit(1);
  }
  stopper.join();
  return 0;
}

}  // namespace standin
