#include "app/app.h"
#include "base/utils.h"

int main() {
  share::utils::BoundAllocatorCaches();
  share::utils::IgnoreSigpipe();
  share::app::BlockStopSignals();
  return share::app::Run();
}
