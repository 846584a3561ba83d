// Stored player data and merchant configuration come back from MySQL and Redis as JSON text that
// other programs also write; whatever they hold must decode to a record or an error, and a record
// that decodes must encode and decode again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "players/players.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto player = share::players::Decode(text)) {
    auto again = share::players::Encode(*player);
    if (!again) std::abort();
    auto back = share::players::Decode(*again);
    if (!back || !(*back == *player)) std::abort();
  }
  (void)share::limit::Decode(text);
  (void)share::funcpoint::Decode(text);
  return 0;
}
