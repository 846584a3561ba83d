#pragma once
// The share service's side of the prop server: the connection made at start-up from the
// service configuration's prop_server entry, and OpDataXX, the one call every award rule
// makes to change a player's props.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/errs.h"
#include "prop/opdata.h"

namespace share::propconn {

// Connects the process-wide prop client to prop_server (addr, port, timeout). Logs the
// outcome; a failure leaves the service running. When the server could not be dialled the
// client stays and keeps dialling in the background; without a prop_server entry there is
// no client and the next OpDataXX tries again.
errs::Error ConnPropSrv();

// True once the prop client has been connected (by ConnPropSrv, or seen by OpDataXX after a
// background dial succeeded).
bool ConnOk();
// True while the prop client has a live connection (false before the first one and while it
// reconnects after a loss); for the status page and the prop_connected gauge.
bool Connected();

// What became of one grant.
enum class Outcome : uint8_t {
  Granted,  // the prop server answered success
  Refused,  // it answered a failure code: nothing was applied
  NotSent,  // it never saw the operation (no connection yet, line down, queue full)
  Unknown,  // the operation was sent and no answer came: it may have been applied
};

// Applies `awards` to player `userid` under `optype` and `ext`. Makes the client first when
// start-up could not; while the connection is down it fails at once (NotSent) rather than
// wait for a dial. Never throws.
Outcome OpDataXX(uint32_t userid, const std::string& optype, const prop::Props& awards,
                 const std::vector<std::string>& ext, uint8_t options = 0);
// The same for a request's coroutine: the same decisions and log lines, and no thread waits.
// Making the client when start-up could not (it dials) runs on the blocking pool.
boost::asio::awaitable<Outcome> OpDataXXAsync(uint32_t userid, std::string optype, prop::Props awards,
                                              std::vector<std::string> ext, uint8_t options = 0);

}  // namespace share::propconn
