#pragma once
// Where the client's own diagnostics go. The embedding program routes them into its logger
// with SetLogSink; until then they are written to standard error, one line each.
#include <functional>
#include <string_view>

namespace orvetta {

enum class LogLevel { Debug, Info, Warn, Error };

using LogSink = std::function<void(LogLevel, std::string_view)>;

// Replaces the sink for the whole process; an empty function restores standard error.
// Call it before any client starts.
void SetLogSink(LogSink sink);

void Log(LogLevel level, std::string_view message);

}  // namespace orvetta
