#pragma once
// The share service's side of the prop server: the connection made at start-up from the
// service configuration's prop_server entry, and OpDataXX, the one call every award rule
// makes to change a player's props.
#include <cstdint>
#include <string>
#include <vector>

#include "base/errs.h"
#include "prop/opdata.h"

namespace share::propconn {

// Connects the process-wide prop client to prop_server (addr, port, timeout). Logs the
// outcome; a failure leaves the service running and the next OpDataXX tries again.
errs::Error ConnPropSrv();

// True once a ConnPropSrv has succeeded.
bool ConnOk();

// Applies `awards` to player `userid` under `optype` and `ext`; true when the prop server
// answered success. Connects first when start-up could not. Never throws.
bool OpDataXX(uint32_t userid, const std::string& optype, const prop::Props& awards,
              const std::vector<std::string>& ext, uint8_t options = 0);

}  // namespace share::propconn
