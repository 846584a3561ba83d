#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "base/log.h"
#include "base/utils.h"

int main() {
  share::utils::BoundAllocatorCaches();
  share::utils::IgnoreSigpipe();
  share::app::BlockStopSignals();
  const int status = share::app::Run();
  // Everything the service owns is stopped, saved and flushed by now. The RPC framework's I/O
  // threads live as long as the process, and a client connection closed during the stop may
  // still be winding down on one of them: the destructors exit() would run could pull shared
  // objects from under it (a crash at the very end of a clean stop, seen after HTTP requests).
  share::log::Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
