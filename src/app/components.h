#pragma once
// The daemon as an ordered list of components. Each starts after the ones before it and stops
// before them, so whatever a component uses is up from its start to its stop. A step that
// cannot start leaves one line for the operator and names the exit status; what was already
// started is then stopped, last first.
//
//   Components components({{"mysql", StartMysql, StopMysql}, {"http", StartHTTP, StopHTTP}}, 5s);
//   if (std::optional<int> status = components.Start()) return *status;
//   ...
//   components.Stop(Deadline::After(5s));
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/errs.h"
#include "base/log.h"

namespace share::app {

// Why start-up ends: the line left for the operator and the process's exit status.
struct StartFailure {
  int status = 1;
  // The line's level; none: the text is printed on standard output as it stands, for a failure
  // from before the logger exists.
  std::optional<log::Level> level;
  std::string msg;
  errs::Error error;           // set: written as the line's "error" field
  std::source_location where;  // the line's caller: where the step failed
};

// A failure logged at `level`. Made where the step fails, which the line names as its caller.
StartFailure Failed(int status, log::Level level, std::string msg, errs::Error error = {},
                    std::source_location where = std::source_location::current());
// A failure from before the logger exists: its text goes to standard output.
StartFailure FailedUnlogged(int status, std::string text);

// Writes the failure's line and flushes it. A fatal line ends the process where it is written,
// with status 1, as every fatal line does.
void Report(const StartFailure& failure);
// Reports the failure and ends the process at once with its status, whatever else runs: for a
// part that fails on a thread of its own after start-up (a front door whose server ends).
[[noreturn]] void EndProcess(const StartFailure& failure);

// Empty: the component started.
using StartResult = std::optional<StartFailure>;

struct Component {
  std::string name;
  // A start that fails leaves nothing of its own running: it is not stopped.
  std::function<StartResult()> start;
  // Empty: nothing to stop. Errors are returned by the list's stop, which goes on regardless.
  std::function<errs::Error(Deadline)> stop;
};

class Components {
 public:
  // `stop_budget`: the time the components started before a failure are given to stop.
  Components(std::vector<Component> list, std::chrono::milliseconds stop_budget);
  // Stops what still runs, within the stop budget.
  ~Components();
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  // Starts the components in order; call once, before any stop. When one fails, its line is
  // reported, the ones started before it are stopped in reverse order, and the failure's status
  // is returned. None: all started.
  std::optional<int> Start();

  // Stops the running components in reverse order, each once: every one of them, or only those
  // from the last down to the one named `first`. A stop that fails does not keep the others
  // running; the first error is returned. Any thread; calls take turns.
  errs::Error Stop(Deadline deadline);
  errs::Error StopBackTo(std::string_view first, Deadline deadline);

 private:
  // Stops list_[from, running_) last first, then running_ = from. Holds mu_.
  errs::Error StopDownTo(size_t from, Deadline deadline);

  const std::vector<Component> list_;
  const std::chrono::milliseconds stop_budget_;
  std::mutex mu_;
  size_t running_ = 0;  // list_[0, running_) are started and not stopped
};

}  // namespace share::app
