#pragma once
// An interface list built by hand, in the shape getifaddrs returns, so that the choice of the
// host's address can be checked against lists this machine does not have.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

namespace share::testing {

class IfaceList {
 public:
  // Each entry is an address: dotted IPv4, IPv6 text (with ':'), "packet" for a link-layer
  // entry, or "-" for an interface without an address. Kept in the given order.
  explicit IfaceList(const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      auto& n = nodes_.emplace_back();
      auto& sa = addrs_.emplace_back();
      std::memset(&sa, 0, sizeof sa);
      n.ifa_name = const_cast<char*>("test0");
      if (e == "-") {
        n.ifa_addr = nullptr;
      } else if (e == "packet") {
        sa.ss_family = AF_PACKET;
        n.ifa_addr = reinterpret_cast<sockaddr*>(&sa);
      } else if (e.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
        in6->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, e.c_str(), &in6->sin6_addr) != 1) throw std::invalid_argument(e);
        n.ifa_addr = reinterpret_cast<sockaddr*>(&sa);
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&sa);
        in->sin_family = AF_INET;
        if (inet_pton(AF_INET, e.c_str(), &in->sin_addr) != 1) throw std::invalid_argument(e);
        n.ifa_addr = reinterpret_cast<sockaddr*>(&sa);
      }
    }
    for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];
  }
  IfaceList(const IfaceList&) = delete;
  IfaceList& operator=(const IfaceList&) = delete;

  const ifaddrs* head() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

 private:
  std::deque<ifaddrs> nodes_{};  // a deque: the links stay valid as entries are added
  std::deque<sockaddr_storage> addrs_;
};

// The host address both the service and the RPC layer announce: the first entry, in list
// order, that is IPv4 or IPv4-mapped IPv6 and outside 127.0.0.0/8; empty when there is none.
struct LocalIPv4Case {
  const char* what;
  std::vector<std::string> list;
  std::string want;
};
inline const std::vector<LocalIPv4Case>& LocalIPv4Cases() {
  static const std::vector<LocalIPv4Case> cases = {
      {"no interfaces", {}, ""},
      {"loopback only", {"127.0.0.1", "127.8.9.10", "::1"}, ""},
      {"loopback skipped", {"127.0.0.1", "10.1.2.3"}, "10.1.2.3"},
      {"first of several", {"192.168.7.1", "10.0.0.2"}, "192.168.7.1"},
      {"no address, link layer and plain IPv6 skipped", {"-", "packet", "::1", "fe80::1", "2001:db8::5", "172.16.0.9"},
       "172.16.0.9"},
      {"v4-mapped taken in order", {"::ffff:10.9.8.7", "10.0.0.1"}, "10.9.8.7"},
      {"v4-mapped loopback skipped", {"::ffff:127.0.0.1", "10.0.0.1"}, "10.0.0.1"},
      {"just outside 127/8", {"126.255.255.255"}, "126.255.255.255"},
      {"just above 127/8", {"127.255.255.255", "128.0.0.1"}, "128.0.0.1"},
      {"0.0.0.0 is not loopback", {"0.0.0.0"}, "0.0.0.0"},
  };
  return cases;
}

// True when the kernel accepts a bind to this IPv4 address, i.e. it is one of the host's own.
inline bool IsLocalIPv4(const std::string& ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace share::testing
