// sharectl call: call any RPC method with a JSON argument and print the JSON reply.
#include <chrono>
#include <iostream>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "commands.h"
#include "methods.h"
#include "norvane/client.h"
#include "norvane/registry/nacos.h"
#include "proto/mch.pb.h"

namespace sharectl {
namespace {

const char* kCallUsage =
    "usage: sharectl call [--nacos HOST:PORT [--namespace ID] | --addr HOST:PORT] [--timeout MS]\n"
    "                     [--show-secrets] SERVICE.METHOD 'JSON'\n"
    "  --nacos HOST:PORT  find the service in this Nacos naming server\n"
    "  --namespace ID     Nacos namespace id\n"
    "  --addr HOST:PORT   call this instance directly\n"
    "  --timeout MS       give up after this many milliseconds (default 5000)\n"
    "  --show-secrets     print merchant secrets instead of masking them\n";

}  // namespace

// Arguments, method name and JSON are checked before the client is built, so a typing mistake
// costs no RPC. Exit status 2 means bad input, and 1 means that the registry, the call or the
// printing of the reply failed.
int CmdCall(int argc, char** argv) {
  std::string nacos_addr, ns, addr;
  long timeout_ms = 5000;
  bool show_secrets = false;
  std::vector<std::string> pos;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "sharectl call: " << a << " needs a value\n" << kCallUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kCallUsage;
      return 0;
    } else if (a == "--nacos") nacos_addr = next();
    else if (a == "--namespace") ns = next();
    else if (a == "--addr") addr = next();
    else if (a == "--show-secrets") show_secrets = true;
    else if (a == "--timeout") {
      // stol throws on text without a number and on one too large; both become -1 and share the
      // error message for zero and negative values. A missing value exits inside next() and does
      // not reach the catch.
      try {
        timeout_ms = std::stol(next());
      } catch (...) {
        timeout_ms = -1;
      }
      if (timeout_ms <= 0) {
        std::cerr << "sharectl call: --timeout wants a positive number of milliseconds\n";
        return 2;
      }
    } else if (a.starts_with("--")) {
      std::cerr << "sharectl call: unknown option " << a << "\n" << kCallUsage;
      return 2;
    } else {
      pos.push_back(a);
    }
  }
  // The two emptiness tests are equal when neither address is given and when both are, so exactly
  // one of --nacos and --addr is accepted.
  if (pos.size() != 2 || (nacos_addr.empty() == addr.empty())) {
    std::cerr << kCallUsage;
    return 2;
  }
  const std::string& sm = pos[0];
  // Splits at the last dot, so a service name may contain dots itself: "a.b.Get" becomes service
  // "a.b" and method "Get". A leading dot would leave the service empty and is refused.
  auto dot = sm.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    std::cerr << "sharectl call: want SERVICE.METHOD, got " << sm << "\n";
    return 2;
  }
  std::string service = sm.substr(0, dot), method = sm.substr(dot + 1);
  // The lookup goes by method name alone. It supplies the message types for argument and reply,
  // which the JSON conversion needs, so a method outside this table cannot be called.
  const MethodTypes* types = FindMethod(method);
  if (!types) {
    std::cerr << "sharectl call: unknown method " << method << " (known: " << KnownMethods() << ")\n";
    return 2;
  }
  auto arg = types->new_arg();
  auto reply = types->new_reply();
  google::protobuf::util::JsonParseOptions popt;
  // With the default options protobuf rejects unknown fields, so a misspelled field name stops
  // here instead of being dropped silently.
  if (auto st = google::protobuf::util::JsonStringToMessage(pos[1], arg.get(), popt); !st.ok()) {
    std::cerr << "sharectl call: bad JSON argument for " << arg->GetTypeName() << ": " << st.message() << "\n";
    return 2;
  }

  std::shared_ptr<norvane::Registry> registry;
  if (!addr.empty()) {
    // A registry holding just this one address lets the client take the same path as with Nacos.
    auto r = std::make_shared<norvane::DefaultRegistry>();
    r->AddService(service, addr);
    registry = r;
  } else {
    auto [host, port] = norvane::ParseAddr(nacos_addr);
    if (port == 0) {
      std::cerr << "sharectl call: --nacos wants HOST:PORT\n";
      return 2;
    }
    auto [r, err] = norvane::NewRegistryWithDefaultConfig(ns, host, port);
    if (err) {
      std::cerr << "sharectl call: " << err.Text() << "\n";
      return 1;
    }
    registry = r;
  }
  norvane::Client client(norvane::NewOptions({norvane::WithRegistry(registry), norvane::WithHeartbeatInterval(0)}));
  // The clock starts after the registry has been set up, so --timeout covers the call but not the
  // work above.
  auto ctx = norvane::CallContext::WithTimeout(std::chrono::milliseconds(timeout_ms));
  if (norvane::Error err = client.Call(ctx, sm, *arg, reply.get()); err) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  // The cast gives null for other reply types, which are printed unchanged. An empty secret is
  // left empty, so the operator can tell a missing secret from a masked one.
  if (auto* m = dynamic_cast<pb::MchInfo*>(reply.get()); m && !show_secrets && !m->secret().empty()) {
    m->set_secret("******");
  }
  google::protobuf::util::JsonPrintOptions opt;
  // Keeps the names of the .proto definition; by default foo_bar would print as fooBar. Fields
  // without presence that hold their default value are left out of the output.
  opt.preserve_proto_field_names = true;
  std::string out;
  if (auto st = google::protobuf::util::MessageToJsonString(*reply, &out, opt); !st.ok()) {
    std::cerr << "sharectl call: cannot print reply: " << st.message() << "\n";
    return 1;
  }
  std::cout << out << "\n";
  return 0;
}

}  // namespace sharectl
