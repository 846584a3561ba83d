#pragma once
// The daemon's life: process initialisation, the entry point's numbered steps, waiting for a
// stop signal and the orderly shutdown. Each unit that keeps process-wide state is built here,
// once, in start-up order, and handed to the units that use it; the steps are components
// (components.h) that stop in the reverse order.
#include <chrono>
#include <memory>

#include "base/deadline.h"
#include "base/errs.h"

namespace share::app {

extern const char* const Version;    // from the build ("0.0.1" by default)
extern const char* const BuildTime;  // from the build

// Blocks the stop signals in the calling thread; call first thing in main, before any thread
// starts, so that only waitStop ever receives them.
void BlockStopSignals();

// Runs the daemon; returns the process exit status.
int Run();

// Closes the front doors of the running service: the RPC server first (its running requests are
// awaited without a time limit), then the HTTP server within the deadline. No error with neither
// started, or before Run has started them all.
errs::Error Stop(Deadline deadline);

}  // namespace share::app
