#pragma once
// The process-wide structured logger: one JSON object per line ("ts", "lv", "caller", "msg",
// then the caller's key/value fields in order), to a size-rotated file or to standard output.
//
//   log::Info("init redis failed", "error", err);
//   log::Infof("receive signal:%d , server stopping ...", sig);
//
// The level is one atomic shared by every thread; a disabled level costs one atomic load.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

#include "base/errs.h"

namespace share::log {

enum class Level : int8_t { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// "debug", "info", ... in any case; "" is info. Anything else is an error.
errs::Result<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level level);

// Parses the level into the shared level first (an unknown level returns the error and changes
// nothing). Builds the logger on the first call only: the file logger for a non-empty path, the
// console logger (sampled) otherwise. Later calls only change the level.
errs::Error Init(std::string_view path, std::string_view level);

struct FileOptions {
  uint64_t max_bytes = 1024ull * 1024 * 1024;  // rotate when a write would pass this size
  int max_backups = 3;
  int max_age_days = 30;
};
// As Init with a file path, with rotation limits of the caller's choosing (tests use small ones).
errs::Error InitFile(std::string_view path, std::string_view level, FileOptions options);
// Drops the logger so that the next Init builds a new one. For tests and shutdown.
void Reset();
// Waits for pending backup compression and flushes the sink.
void Flush();

void SetLevel(Level level);
Level GetLevel();
inline std::atomic<int8_t> g_level{0};
inline bool Enabled(Level level) { return static_cast<int8_t>(level) >= g_level.load(std::memory_order_relaxed); }

// A pre-encoded JSON value, written into the line as it stands.
struct Raw {
  std::string_view json;
};

namespace detail {

void AppendString(std::string& out, std::string_view s);  // JSON string with escapes
void AppendDouble(std::string& out, double v);

inline void AppendValue(std::string& out, std::string_view v) { AppendString(out, v); }
inline void AppendValue(std::string& out, const std::string& v) { AppendString(out, v); }
inline void AppendValue(std::string& out, const char* v) { AppendString(out, v ? v : ""); }
inline void AppendValue(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void AppendValue(std::string& out, Raw v) { out += v.json.empty() ? std::string_view("null") : v.json; }
inline void AppendValue(std::string& out, const errs::Error& e) { AppendString(out, e.Text()); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void AppendValue(std::string& out, T v) {
  out += std::to_string(v);
}
inline void AppendValue(std::string& out, char v) { AppendString(out, std::string_view(&v, 1)); }
template <std::floating_point T>
void AppendValue(std::string& out, T v) {
  AppendDouble(out, static_cast<double>(v));
}
// Durations are written as seconds.
template <class Rep, class Period>
void AppendValue(std::string& out, std::chrono::duration<Rep, Period> d) {
  AppendDouble(out, std::chrono::duration<double>(d).count());
}
// Any other type provides `void AppendLogValue(std::string&, const T&)` found by ADL.
template <class T>
  requires requires(std::string& o, const T& v) { AppendLogValue(o, v); }
void AppendValue(std::string& out, const T& v) {
  AppendLogValue(out, v);
}

inline void AppendFields(std::string&) {}
template <class K, class V, class... Rest>
void AppendFields(std::string& out, const K& key, const V& value, const Rest&... rest) {
  out += ',';
  AppendString(out, std::string_view(key));
  out += ':';
  AppendValue(out, value);
  AppendFields(out, rest...);
}

// Starts a line in the thread's buffer: {"ts":..,"lv":..,"caller":..,"msg":..
std::string& Begin(Level level, const std::source_location& loc, std::string_view msg);
// Closes the line and hands it to the sink (fatal exits, panic throws).
void Finish(Level level, std::string_view msg);

}  // namespace detail

// The message with the location of the code that logs it.
struct Msg {
  std::string_view text;
  std::source_location loc;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Msg(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

template <class... KV>
void Write(Level level, Msg m, const KV&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "log fields come in key/value pairs");
  if (!Enabled(level)) return;
  std::string& out = detail::Begin(level, m.loc, m.text);
  detail::AppendFields(out, kv...);
  detail::Finish(level, m.text);
}

template <class... KV> void Debug(Msg m, const KV&... kv) { Write(Level::Debug, m, kv...); }
template <class... KV> void Info(Msg m, const KV&... kv) { Write(Level::Info, m, kv...); }
template <class... KV> void Warn(Msg m, const KV&... kv) { Write(Level::Warn, m, kv...); }
template <class... KV> void Error(Msg m, const KV&... kv) { Write(Level::Error, m, kv...); }
template <class... KV> [[noreturn]] void Fatal(Msg m, const KV&... kv) {
  Write(Level::Fatal, m, kv...);
  std::abort();  // not reached: Finish exits with status 1
}
// Short names kept for the places that say "warn with fields" and "error with fields".
template <class... KV> void Warnw(Msg m, const KV&... kv) { Write(Level::Warn, m, kv...); }
template <class... KV> void Errorw(Msg m, const KV&... kv) { Write(Level::Error, m, kv...); }

// printf-style messages ("%d", "%s", "%v" is not supported: use %s).
template <class... A>
void Writef(Level level, Msg format, const A&... args) {
  if (!Enabled(level)) return;
  std::string text = fmt::sprintf(format.text, args...);
  detail::Begin(level, format.loc, text);
  detail::Finish(level, text);
}
template <class... A> void Debugf(Msg f, const A&... a) { Writef(Level::Debug, f, a...); }
template <class... A> void Infof(Msg f, const A&... a) { Writef(Level::Info, f, a...); }
template <class... A> void Warnf(Msg f, const A&... a) { Writef(Level::Warn, f, a...); }
template <class... A> void Errorf(Msg f, const A&... a) { Writef(Level::Error, f, a...); }
template <class... A> [[noreturn]] void Fatalf(Msg f, const A&... a) {
  Writef(Level::Fatal, f, a...);
  std::abort();
}

}  // namespace share::log
