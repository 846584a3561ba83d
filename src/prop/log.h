#pragma once
// The library's own diagnostics (reconnection, send and receive errors, heartbeats,
// handlers). By default a human-readable console logger at debug level on standard error,
// apart from the service's JSON log; hosts and tests may install their own.
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace prop {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debugf(std::string_view text) = 0;
  virtual void Infof(std::string_view text) = 0;
  virtual void Warnf(std::string_view text) = 0;
  virtual void Errorf(std::string_view text) = 0;
};

// Replaces the process-wide logger; null restores the default.
void SetLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> GetLogger();

namespace detail {
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  GetLogger()->Infof(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  GetLogger()->Warnf(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  GetLogger()->Errorf(fmt::format(f, std::forward<Args>(args)...));
}
}  // namespace detail

}  // namespace prop
