/*
 * Rewrites a wildcard listen address to carry the machine's own IPv4 address, found by walking the
 * system's interface list.
 */
#include "norvane/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>

namespace norvane {

std::pair<std::string, Error> PrepareAddress(const std::string& address) {
  if (std::count(address.begin(), address.end(), ':') != 1) return {address, ErrServeAddrInvalid()};
  auto pos = address.find(':');
  std::string host = address.substr(0, pos);
  if (host.empty() || host == "0.0.0.0") return {GetLocalIPv4() + address.substr(pos), Error()};
  return {address, Error()};
}

std::string ChooseLocalIPv4(const ifaddrs* list) {
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface with a null address.
    if (!it->ifa_addr) continue;
    in_addr a{};
    if (it->ifa_addr->sa_family == AF_INET) {
      a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
      std::copy(a6->s6_addr + 12, a6->s6_addr + 16, reinterpret_cast<unsigned char*>(&a.s_addr));
    } else {
      continue;
    }
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &a, buf, sizeof buf)) return buf;
  }
  return {};
}

std::string GetLocalIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string out = ChooseLocalIPv4(list);
  // The result is a string copy, independent of the list.
  freeifaddrs(list);
  return out;
}

}  // namespace norvane
