// The `custom` text of an award request comes straight from game clients and the award text of a
// function award from hand-edited rows, and so does the open id: whatever they hold must parse to
// values and an error, never crash, and every value that parsed must be one the text could have
// spelled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "award/award.h"
#include "award/funcaward.h"
#include "award/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = share::award::ParseQuery(text);
  size_t total = 0;
  for (const auto& [name, values] : q.values.All()) {
    total += name.size();
    for (const auto& v : values) total += v.size();
  }
  if (total > size) std::abort();  // decoding only ever shrinks the text
  (void)q.values.Get("give");
  (void)share::award::DecodeAmounts(text);
  auto tiers = share::award::DecodeTiers(text);
  (void)share::award::EncodeTiers(tiers.tiers);
  // The open id comes from the same clients: a user id is only ever the text spelled back.
  if (auto user = share::award::UserID(text); user && std::to_string(*user) != text) std::abort();
  return 0;
}
