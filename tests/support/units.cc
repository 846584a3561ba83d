#include "units.h"

namespace share::testing {

Units::Units(std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Client> player_cache,
             players::RepositoryOptions player_options)
    : limits(pool),
      funcs(pool),
      repo(pool, std::move(player_cache), player_options),
      catalogue(pool),
      rotation(pool),
      wxids(pool),
      names(pool),
      deps{limits, funcs, repo, catalogue, rotation, wxids, names} {}

}  // namespace share::testing
