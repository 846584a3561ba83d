/*
 * Hands each message to the installed sink, or writes it to standard error as one line when there
 * is none.
 */
#include "orvetta/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvetta {
namespace {

std::mutex g_mu;
LogSink& Sink() {
  static LogSink sink;
  return sink;
}

std::string_view Name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

}  // namespace

void SetLogSink(LogSink sink) {
  std::lock_guard lock(g_mu);
  Sink() = std::move(sink);
}

void Log(LogLevel level, std::string_view message) {
  LogSink sink;
  {
    // The sink is copied out and called without the lock, so it may itself call Log or SetLogSink
    // without deadlocking.
    std::lock_guard lock(g_mu);
    sink = Sink();
  }
  if (sink) {
    sink(level, message);
    return;
  }
  std::string line = "[orvetta] ";
  line += Name(level);
  line += ' ';
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace orvetta
