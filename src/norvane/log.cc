/*
 * Sends log text to an installed sink, or to stdout with a local timestamp and level tag when
 * there is none. The sink pointer is shared by all threads under a reader-writer lock. Quote is
 * independent of it and escapes text for logging.
 */
#include "norvane/log.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace norvane {
namespace {

std::shared_mutex g_mu;
std::shared_ptr<LogSink> g_sink;

void DefaultSink(LogLevel level, std::string_view text) {
  char ts[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  const char* tag = level == LogLevel::kError ? "[ERROR]" : level == LogLevel::kInfo ? "[INFO]" : "[DEBUG]";
  std::string line = fmt::format("{} {} {}\n", ts, tag, text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::unique_lock lock(g_mu);
  g_sink = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
}

void Log(LogLevel level, std::string_view text) {
  std::shared_ptr<LogSink> sink;
  {
    std::shared_lock lock(g_mu);
    // The copy keeps the sink alive if it is replaced meanwhile, and lets it run unlocked, so a
    // sink may itself call SetLogSink.
    sink = g_sink;
  }
  if (sink) {
    (*sink)(level, text);
  } else {
    DefaultSink(level, text);
  }
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up pass through unchanged instead of testing as negative and
  // below 0x20. Byte 0x1b becomes \x1b.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace norvane
