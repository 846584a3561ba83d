// mchsrv: the merchant service for development and tests. A norvane server that
// answers GetMchInfo from a merchants file (YAML or JSON): a map from merchant id to
// its MchInfo fields. Merchant secrets are served to callers but never logged.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "base/utils.h"
#include "norvane/registry/nacos.h"
#include "norvane/server.h"
#include "proto/mch.pb.h"

namespace {

const char* kUsage =
    "usage: mchsrv --data FILE [--listen HOST:PORT] [--nacos HOST:PORT [--namespace ID]] [--name NAME]\n"
    "  --data FILE        merchants file: a map from merchant id to its fields, e.g.\n"
    "                     m001: {id: 1, name: demo, secret: s3cret, only_success: true}\n"
    "  --listen HOST:PORT where to serve (default :9100, all interfaces)\n"
    "  --nacos HOST:PORT  register in this Nacos naming server\n"
    "  --namespace ID     Nacos namespace id (default empty: public)\n"
    "  --name NAME        service name (default mchsrv)\n";

using Merchants = std::unordered_map<std::string, pb::MchInfo>;

// Reads the merchants file; a field name that MchInfo does not have is an error so that
// a typo does not silently drop a setting.
std::string LoadMerchants(const std::string& path, Merchants& out) {
  YAML::Node root;
  try {
    root = YAML::LoadFile(path);
  } catch (const std::exception& e) {
    return std::string("cannot read merchants file: ") + e.what();
  }
  // An empty file loads as a null node and is refused here, while an empty map passes and gives a
  // service that knows no merchant.
  if (!root.IsMap()) return "merchants file must be a map from merchant id to its fields";
  // as<T>() throws when a value does not convert, for example id: abc read as int32_t, and the
  // catch below turns that into error text. Merchants stored before the failure stay in out, so a
  // caller must not use out after an error.
  try {
    for (const auto& kv : root) {
      std::string id = kv.first.as<std::string>();
      const YAML::Node& f = kv.second;
      if (!f.IsMap()) return "merchant " + id + ": fields must be a map";
      // A fresh message per merchant: fields the file leaves out keep their protobuf defaults and
      // nothing carries over from the previous entry.
      pb::MchInfo m;
      for (const auto& field : f) {
        std::string k = field.first.as<std::string>();
        const YAML::Node& v = field.second;
        if (k == "id") m.set_id(v.as<int32_t>());
        else if (k == "name") m.set_name(v.as<std::string>());
        else if (k == "secret") m.set_secret(v.as<std::string>());
        else if (k == "desc") m.set_desc(v.as<std::string>());
        else if (k == "notify_endpoint") m.set_notify_endpoint(v.as<std::string>());
        else if (k == "notify_method") m.set_notify_method(v.as<int32_t>());
        else if (k == "only_success") m.set_only_success(v.as<bool>());
        else return "merchant " + id + ": unknown field " + k;
      }
      out[id] = std::move(m);
    }
  } catch (const YAML::Exception& e) {
    return std::string("bad merchants file: ") + e.what();
  }
  // The empty string means success; main tests it with err.empty().
  return "";
}

// Holds the loaded map and answers from it without a lock. That works because nothing writes
// merchants_ after construction; a method that changed it would need locking against handlers on
// the I/O threads.
class MchService {
 public:
  explicit MchService(Merchants m) : merchants_(std::move(m)) {}
  // Matches arg.name() against the map key, which is the merchant id, not the name field. With the
  // sample in the usage text, "m001" is found and "demo" gives the not-found error. The whole
  // message is copied into reply, so the stored one stays intact.
  norvane::Error GetMchInfo(const norvane::CallContext&, const pb::ArgMch& arg, pb::MchInfo* reply) {
    auto it = merchants_.find(arg.name());
    if (it == merchants_.end()) return norvane::Error("merchant not found: " + arg.name());
    *reply = it->second;
    return {};
  }

 private:
  Merchants merchants_;
};

}  // namespace

int main(int argc, char** argv) {
  share::utils::IgnoreSigpipe();
  std::string data, listen = ":9100", nacos_addr, ns, name = "mchsrv";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it. It exits with 2
    // instead of returning when the value is absent.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "mchsrv: " << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--data") data = next();
    else if (a == "--listen") listen = next();
    else if (a == "--nacos") nacos_addr = next();
    else if (a == "--namespace") ns = next();
    else if (a == "--name") name = next();
    else {
      std::cerr << "mchsrv: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  if (data.empty()) {
    std::cerr << "mchsrv: --data is required\n" << kUsage;
    return 2;
  }
  Merchants merchants;
  if (std::string err = LoadMerchants(data, merchants); !err.empty()) {
    std::cerr << "mchsrv: " << err << "\n";
    return 2;
  }

  // Signals are taken by a thread of their own so that the server closes cleanly.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) sigaddset(&set, s);
  // Blocked before the registry, the server and the stopper are created, because new threads
  // inherit the mask. A thread started earlier would leave these signals unblocked, and their
  // default action would end the process before sigwait could take them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::shared_ptr<norvane::Registry> registry = std::make_shared<norvane::DefaultRegistry>();
  if (!nacos_addr.empty()) {
    auto [host, port] = norvane::ParseAddr(nacos_addr);
    // Port 0 is treated as a failed parse, so an explicit port 0 is refused too.
    if (port == 0) {
      std::cerr << "mchsrv: --nacos wants HOST:PORT\n";
      return 2;
    }
    auto [r, err] = norvane::NewRegistryWithDefaultConfig(ns, host, port);
    if (err) {
      std::cerr << "mchsrv: " << err.Text() << "\n";
      return 1;
    }
    registry = r;
  }
  // Answers come from memory: handlers run on the I/O threads (no hand-over to a worker).
  auto [server, err] =
      norvane::Server::NewServer(name, {norvane::WithRegistry(registry), norvane::WithInlineHandlers(true)});
  if (err) {
    std::cerr << "mchsrv: " << err.Text() << "\n";
    return 1;
  }
  // Register below gets a pointer to svc, not a copy, so svc has to stay alive while the server
  // handles calls.
  MchService svc(std::move(merchants));
  size_t count = 0;
  if (norvane::Error e = server->Register(norvane::Methods<MchService>(&svc, "MchService")
                                              .Add("GetMchInfo", &MchService::GetMchInfo));
      e) {
    std::cerr << "mchsrv: " << e.Text() << "\n";
    return 1;
  }
  (void)count;
  // Serve occupies the main thread, so this thread waits for the signal and calls Close, which
  // makes Serve return.
  std::thread stopper([&server, set] {
    int sig = 0;
    sigwait(&set, &sig);
    server->Close();
  });
  std::cout << "mchsrv: serving " << name << " on " << listen << std::endl;
  norvane::Error serr = server->Serve("tcp", listen);
  // ErrConnIsClosed is the normal result after the stopper closed the server; other errors are
  // failures.
  if (serr && serr != norvane::ErrConnIsClosed()) {
    std::cerr << "mchsrv: " << serr.Text() << std::endl;
    // The stopper may still be blocked in sigwait here. Joining it would hang, and destroying a
    // joinable std::thread calls std::terminate, so the process ends without running destructors.
    std::_Exit(1);
  }
  // Waits until Close has returned before server and svc are destroyed.
  stopper.join();
  return 0;
}
