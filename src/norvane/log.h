#pragma once
// The framework's own diagnostics: plain lines "YYYY/MM/DD hh:mm:ss [LEVEL] text" on
// standard output. The framework logs only at error level. Tests and hosts may install
// their own sink.
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace norvane {

enum class LogLevel { kDebug, kInfo, kError };

using LogSink = std::function<void(LogLevel, std::string_view text)>;

// Replaces the process-wide sink; an empty function restores the default (stdout).
void SetLogSink(LogSink sink);
void Log(LogLevel level, std::string_view text);

template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kError, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Log(LogLevel::kInfo, fmt::format(f, std::forward<Args>(args)...));
}

// A text in double quotes with escapes, as the log formats print names.
std::string Quote(std::string_view text);

}  // namespace norvane
