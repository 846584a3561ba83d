#pragma once
#include <string>
#include <utility>

#include "norvane/error.h"

namespace norvane {

// "host:port" as it should be announced: an empty or 0.0.0.0 host becomes the first
// non-loopback IPv4 address of the machine. Anything but exactly one ":" gives the
// address back unchanged with ErrServeAddrInvalid.
std::pair<std::string, Error> PrepareAddress(const std::string& address);

// The first non-loopback IPv4 address in the order the system lists interfaces; empty
// when there is none.
std::string GetLocalIPv4();

}  // namespace norvane
