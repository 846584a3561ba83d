#pragma once
// The merchant units a request works with, built over one pool the way the service builds them
// at start-up, and the engine's view of them. Tests that fill the caches by hand and tests that
// read the harness's MariaDB both start here, so a unit that gains a constructor argument
// changes one place.
//
//   share::testing::Units units(pool, redisCache);
//   units.limits.UpdateLimitCache("m1", limit);
//   auto c = engine::ConstructControl(units.deps, "m1", ...);
#include <memory>

#include "content/content.h"
#include "domain/domain.h"
#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "players/players.h"
#include "regions/regions.h"
#include "share/control.h"
#include "storage/db/db.h"
#include "wxid/wxid.h"

namespace share::testing {

struct Units {
  // `player_cache` may be null: players then live in MySQL only.
  explicit Units(std::shared_ptr<db::Pool> pool, std::shared_ptr<redis::Client> player_cache = nullptr,
                 players::RepositoryOptions player_options = {});
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;

  limit::Store limits;
  funcpoint::Store funcs;
  players::Repository repo;
  content::Catalogue catalogue;
  domain::Rotation rotation;
  wxid::Lookup wxids;
  regions::Lookup names;
  engine::Deps deps;  // refers to the members above
};

}  // namespace share::testing
