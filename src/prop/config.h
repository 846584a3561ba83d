#pragma once
// The prop-server client's settings.
#include <string>

namespace prop {

struct Config {
  std::string Addr;               // "host:port"
  int MaxConcurrentRequests = 0;  // outgoing queue capacity; 2048 when 0
  int Heartbeat = 0;              // seconds of silence before a heartbeat; 10 when <= 0
  int RequestTimeout = 0;         // seconds a request waits for its reply; 7 when <= 0
  int RetryConnInterval = 0;      // seconds between reconnection attempts; 5 when <= 0
  int TcpReadBufSize = 0;         // bytes; 8 MiB when 0
  int TcpWriteBufSize = 0;        // bytes; 8 MiB when 0
};

inline constexpr int kDefaultMaxConcurrentRequests = 2048;
inline constexpr int kDefaultHeartbeat = 10;
inline constexpr int kDefaultRequestTimeout = 7;
inline constexpr int kDefaultRetryConnInterval = 5;
inline constexpr int kDefaultTcpBufSize = 8 * 1024 * 1024;

}  // namespace prop
