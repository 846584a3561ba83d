/*
 * Walks a fixed list of start and stop callbacks, forward at start-up and backward at shutdown,
 * with running_ marking how far it got. A failed start is reported first, then unwound through
 * Stop, and its status returned. Repeated stops, the destructor's included, reach only what
 * running_ still covers.
 */
#include "app/components.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace share::app {

StartFailure Failed(int status, log::Level level, std::string msg, errs::Error error, std::source_location where) {
  return StartFailure{status, level, std::move(msg), std::move(error), where};
}

StartFailure FailedUnlogged(int status, std::string text) {
  return StartFailure{status, std::nullopt, std::move(text), {}, std::source_location::current()};
}

void Report(const StartFailure& failure) {
  if (!failure.level) {
    std::printf("%s\n", failure.msg.c_str());
    std::fflush(stdout);
    return;
  }
  const log::Msg msg(failure.msg, failure.where);
  if (failure.error) {
    log::Write(*failure.level, msg, "error", failure.error);
  } else {
    log::Write(*failure.level, msg);
  }
  log::Flush();
}

void EndProcess(const StartFailure& failure) {
  Report(failure);
  // _Exit runs no destructors or exit handlers, so buffered output has to be flushed by Report
  // first.
  std::_Exit(failure.status);
}

Components::Components(std::vector<Component> list, std::chrono::milliseconds stop_budget)
    : list_(std::move(list)), stop_budget_(stop_budget) {}

Components::~Components() { (void)Stop(Deadline::After(stop_budget_)); }

std::optional<int> Components::Start() {
  for (size_t i = 0; i < list_.size(); ++i) {
    StartResult failed = list_[i].start ? list_[i].start() : StartResult{};
    if (failed) {
      // The line first: it says why, before whatever the stops may log.
      Report(*failed);
      (void)Stop(Deadline::After(stop_budget_));
      return failed->status;
    }
    std::lock_guard lock(mu_);
    // Counted only once its start succeeded: if the third of three fails, running_ is still 2, and
    // index 1 then 0 are stopped.
    running_ = i + 1;
  }
  return std::nullopt;
}

errs::Error Components::Stop(Deadline deadline) {
  std::lock_guard lock(mu_);
  return StopDownTo(0, deadline);
}

errs::Error Components::StopBackTo(std::string_view first, Deadline deadline) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < list_.size(); ++i) {
    if (list_[i].name == first) return StopDownTo(i, deadline);
  }
  return errs::Error::New("no component named " + std::string(first));
}

// The callbacks run with mu_ held, so one that calls Stop or StopBackTo on this list would
// deadlock.
errs::Error Components::StopDownTo(size_t from, Deadline deadline) {
  errs::Error first_error;
  while (running_ > from) {
    // The count drops before the callback runs, so a failed stop is not retried.
    const Component& c = list_[--running_];
    if (!c.stop) continue;
    if (errs::Error err = c.stop(deadline); err && !first_error) first_error = std::move(err);
  }
  return first_error;
}

}  // namespace share::app
