#pragma once
// The admin listener: the status page and its JSON on their own address, over the same small
// HTTP server as the front door but with none of its middleware (no signature: the address
// check of ParseListen is what keeps it private).
//
//   auto admin = admin::Start(shards::Runtime::Default(), "127.0.0.1:9100", /*allow_public=*/false, sources);
//   ...
//   (*admin)->Shutdown(Deadline::After(1s));
#include <memory>
#include <string_view>
#include <thread>

#include "admin/status.h"
#include "base/deadline.h"
#include "base/errs.h"

namespace shards {
class Runtime;
}
namespace share::http {
class Server;
}

namespace share::admin {

class Listener {
 public:
  ~Listener();
  // The bound port (useful with port 0).
  uint16_t Port() const { return port_; }
  // Stops the page; requests still running past `deadline` are cut.
  void Shutdown(Deadline deadline);

 private:
  friend errs::Result<std::unique_ptr<Listener>> Start(shards::Runtime&, std::string_view, bool, Sources);
  Listener() = default;
  Sources sources_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// Checks `listen` (ParseListen), binds it and serves "/" and "/status.json" on the shards of
// `runtime` (its accept loop waited for by a thread of its own). "/status.json?seconds=N" gives
// the last N seconds (default 300, at most the ring). The page's routes only read memory, so
// they answer on the shard.
errs::Result<std::unique_ptr<Listener>> Start(shards::Runtime& runtime, std::string_view listen, bool allow_public,
                                              Sources sources);

}  // namespace share::admin
