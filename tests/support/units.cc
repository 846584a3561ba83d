#include "units.h"

namespace share::testing {

Units::Units(std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Client> player_cache)
    : limits(pool),
      funcs(pool),
      repo(pool, std::move(player_cache)),
      catalogue(pool),
      rotation(pool),
      wxids(pool),
      names(pool),
      deps{limits, funcs, repo, catalogue, rotation, wxids, names} {}

}  // namespace share::testing
