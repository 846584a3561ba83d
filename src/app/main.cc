#include "app/app.h"

int main() {
  share::app::BlockStopSignals();
  return share::app::Run();
}
