#pragma once
#include <string>
#include <utility>

#include "norvane/error.h"

struct ifaddrs;  // <ifaddrs.h>

namespace norvane {

// "host:port" as it should be announced: an empty or 0.0.0.0 host becomes the first
// non-loopback IPv4 address of the machine. Anything but exactly one ":" gives the
// address back unchanged with ErrServeAddrInvalid.
std::pair<std::string, Error> PrepareAddress(const std::string& address);

// The first non-loopback IPv4 address in the order the system lists interfaces; empty
// when there is none.
std::string GetLocalIPv4();
// The choice GetLocalIPv4 makes, over a given interface list (as getifaddrs returns it): the
// first IPv4 or IPv4-mapped IPv6 address outside 127.0.0.0/8, or empty.
std::string ChooseLocalIPv4(const ifaddrs* list);

}  // namespace norvane
