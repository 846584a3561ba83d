/*
 * Sets up the process-wide prop client from the configuration and sends prop changes through it,
 * turning each result into an Outcome. OpDataXX and its coroutine twin take the default client,
 * have ConnPropSrv make one when there is none, and hand the reply to Judge. They share connOk,
 * which records that a connection was once seen, while Connected asks the client about its present
 * state. Exceptions are caught here and become a returned error or Unknown.
 */
#include "propconn/propconn.h"

#include <atomic>
#include <exception>

#include "base/log.h"
#include "config/config.h"
#include "prop/client.h"
#include "shards/runtime.h"

namespace share::propconn {
namespace {

// Set by ConnPropSrv and Usable and cleared nowhere. Once it is true, a grant with an existing
// client goes straight to Action, even while the line is down, and the client's own result then
// decides the Outcome.
std::atomic<bool> connOk{false};

// The amounts and extra strings as the operators' log lines have always shown them:
// map[14:-20 15:500] and [share share share3].
std::string MapText(const prop::Props& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [id, amount] : m) {
    if (!first) s += ' ';
    first = false;
    s += std::to_string(id) + ":" + std::to_string(amount);
  }
  return s + "]";
}

std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ' ';
    s += v[i];
  }
  return s + "]";
}

}  // namespace

errs::Error ConnPropSrv() {
  try {
    auto entry = config::GetPropServer();
    if (!entry) {
      log::Errorf("prop InitClient panic:%s", "no prop_server entry in the service configuration");
      return errs::Error::New("prop_server is not configured");
    }
    prop::Config cfg;
    cfg.Addr = entry->Address();
    cfg.RequestTimeout = entry->TimeOut;
    if (prop::Error err = prop::InitClient(cfg)) {
      log::Errorf("prop InitClient err:%s", err.Text());
      return errs::Error::New(err.Text());
    }
    log::Info("[connPropSrv]连接道具服务成功!");
    // Reached only when InitClient reported no error; the returns above leave the flag as it was,
    // so while it is false the next grant still passes through Usable.
    connOk = true;
    return {};
  } catch (const std::exception& e) {
    log::Errorf("prop InitClient panic:%s", e.what());
    return errs::Error::New(std::string("prop InitClient panic: ") + e.what());
  }
}

bool ConnOk() { return connOk.load(); }

bool Connected() {
  auto client = prop::DefaultClient();
  return client && !client->IsClosed();
}

namespace {

// The client to grant through, once there is one: null (and the line logged) while it has no
// connection. A client whose first connection is still being dialled in the background fails
// the grant at once.
std::shared_ptr<prop::Client> Usable(std::shared_ptr<prop::Client> client) {
  if (!client || client->IsClosed()) {
    log::Error("propClient OpDataXX failed: connect to prop server failed");
    return nullptr;
  }
  // Covers a client that connected after ConnPropSrv had already reported failure: the first grant
  // to find it open sets the flag, and later ones skip this check.
  connOk = true;
  return client;
}

void LogFailure(uint32_t userid, const std::string& optype, const prop::Props& awards,
                const std::vector<std::string>& ext, const std::string& err) {
  log::Errorf("propClient OpDataXX fali: optype:%s userid:%d awards:%s ext:%s err:%s", optype, userid,
              MapText(awards), ListText(ext), err);
}

Outcome Judge(const prop::Result& r, uint32_t userid, const std::string& optype, const prop::Props& awards,
              const std::vector<std::string>& ext) {
  if (r.IsOK()) return Outcome::Granted;
  // A result can be not OK and still carry no error, hence the fallback text.
  LogFailure(userid, optype, awards, ext, r.Err ? r.Err.Text() : std::string("<nil>"));
  switch (r.Delivered) {
    // Success has returned above, so an answer here can only be a failure code.
    case prop::Delivery::Answered: return Outcome::Refused;
    case prop::Delivery::NotSent: return Outcome::NotSent;
    case prop::Delivery::Unknown: return Outcome::Unknown;
  }
  return Outcome::Unknown;
}

}  // namespace

Outcome OpDataXX(uint32_t userid, const std::string& optype, const prop::Props& awards,
                 const std::vector<std::string>& ext, uint8_t options) {
  try {
    auto client = prop::DefaultClient();
    if (!connOk || !client) {
      // No client yet (start-up found no prop_server entry): make it now.
      if (!client) {
        (void)ConnPropSrv();
        // The dropped error was already logged by ConnPropSrv; all that matters now is whether a
        // client exists.
        client = prop::DefaultClient();
      }
      if (!(client = Usable(std::move(client)))) return Outcome::NotSent;
    }
    return Judge(client->Action(optype, userid, awards, options, ext), userid, optype, awards, ext);
  } catch (const std::exception& e) {
    LogFailure(userid, optype, awards, ext, e.what());
    // Nothing says how far it got: the operation may have left.
    return Outcome::Unknown;
  }
}

// Parameters are taken by value because the coroutine may resume after the caller's arguments are
// gone.
boost::asio::awaitable<Outcome> OpDataXXAsync(uint32_t userid, std::string optype, prop::Props awards,
                                              std::vector<std::string> ext, uint8_t options) {
  std::string failure;
  try {
    auto client = prop::DefaultClient();
    if (!connOk || !client) {
      if (!client) {
        // Dialling and fetching the client form one job, so the coroutine resumes with the client,
        // or null, in hand.
        client = co_await shards::Offload([] {
          (void)ConnPropSrv();
          return prop::DefaultClient();
        });
      }
      if (!(client = Usable(std::move(client)))) co_return Outcome::NotSent;
    }
    prop::Result r = co_await client->ActionAsync(optype, userid, awards, options, ext);
    co_return Judge(r, userid, optype, awards, ext);
  } catch (const std::exception& e) {
    // Copied because the exception does not outlive this handler and the logging happens after it.
    failure = e.what();
  }
  LogFailure(userid, optype, awards, ext, failure);
  co_return Outcome::Unknown;
}

}  // namespace share::propconn
