/*
 * Shortens region names by cutting administrative suffixes, and reads full names by code from
 * three database tables. The two halves are independent: ShortName uses only the static suffix
 * table, and the lookups use only the pool that Lookup shares. Each lookup pairs its own SQL with
 * the caller's code and passes both to One or, for coroutines, OneAsync. Both end in NameOf, so
 * the two forms turn a row or an error into the same answer.
 */
#include "regions/regions.h"

#include "storage/db/db.h"

namespace share::regions {

const std::map<std::string, std::vector<std::string>>& Regions() {
  // Order matters within a level, because ShortName stops at the first suffix it finds: a longer
  // suffix must stand before one it contains. With 自治区 ahead of 壮族自治区, 广西壮族自治区 would become 广西壮族
  // instead of 广西.
  static const std::map<std::string, std::vector<std::string>> table = {
      {"province", {"维吾尔自治区", "回族自治区", "壮族自治区", "特别行政区", "自治区", "省", "市"}},
      {"city", {"市", "朝鲜族自治州", "自治区", "省直辖县级行政区划", "省直辖县级行政区"}},
      {"area", {"满族自治县", "朝鲜族自治县", "尔罗斯蒙古自治县", "县", "区", "乡", "市", "镇"}},
  };
  return table;
}

std::string ShortName(std::string_view level, std::string_view name) {
  const auto& table = Regions();
  auto it = table.find(std::string(level));
  if (it == table.end()) return std::string(name);
  for (const auto& suffix : it->second) {
    if (name.find(suffix) == std::string_view::npos) continue;
    std::string out;
    out.reserve(name.size());
    size_t pos = 0;
    // Copies the text between hits and resumes the search after each one, so text joined by a
    // removal is not searched again. The loop ends because no suffix in the table is empty. A name
    // that is nothing but the suffix becomes "".
    for (size_t hit; (hit = name.find(suffix, pos)) != std::string_view::npos; pos = hit + suffix.size()) {
      out.append(name.substr(pos, hit - pos));
    }
    out.append(name.substr(pos));
    return out;
  }
  return std::string(name);
}

Lookup::Lookup(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

namespace {

constexpr std::string_view kProvinceSQL = "SELECT `name` FROM province WHERE `province_id`=? LIMIT 1";
constexpr std::string_view kCitySQL = "SELECT `name` FROM city WHERE `city_id`=? LIMIT 1";
constexpr std::string_view kAreaSQL = "SELECT `name` FROM area WHERE `area_id`=? LIMIT 1";

// Column 0 is the name, the single column that each of the queries above selects.
errs::Result<std::string> NameOf(const errs::Result<db::Row>& row) {
  if (!row) return errs::Unexpected(row.error());
  return row->String(0);
}

errs::Result<std::string> One(db::Pool& pool, Deadline deadline, std::string_view sql, int32_t id) {
  return NameOf(pool.QueryRow(deadline, sql, {id}));
}

// `sql` is one of the constants above (it must outlive the query).
boost::asio::awaitable<errs::Result<std::string>> OneAsync(std::shared_ptr<db::Pool> pool, Deadline deadline,
                                                           std::string_view sql, int32_t id) {
  db::Params args{id};
  auto row = co_await pool->QueryRowAsync(deadline, sql, std::move(args));
  co_return NameOf(row);
}

}  // namespace

errs::Result<std::string> Lookup::GetProvinceName(Deadline deadline, int32_t provinceID) {
  return One(*pool_, deadline, kProvinceSQL, provinceID);
}

errs::Result<std::string> Lookup::GetCityName(Deadline deadline, int32_t cityID) {
  return One(*pool_, deadline, kCitySQL, cityID);
}

errs::Result<std::string> Lookup::GetAreaName(Deadline deadline, int32_t areaID) {
  return One(*pool_, deadline, kAreaSQL, areaID);
}

// Not a coroutine itself: it returns the awaitable of OneAsync, which holds its own copy of the
// shared pointer, so the pool outlives the wait even if this Lookup does not.
boost::asio::awaitable<errs::Result<std::string>> Lookup::GetProvinceNameAsync(Deadline deadline, int32_t provinceID) {
  return OneAsync(pool_, deadline, kProvinceSQL, provinceID);
}

boost::asio::awaitable<errs::Result<std::string>> Lookup::GetCityNameAsync(Deadline deadline, int32_t cityID) {
  return OneAsync(pool_, deadline, kCitySQL, cityID);
}

boost::asio::awaitable<errs::Result<std::string>> Lookup::GetAreaNameAsync(Deadline deadline, int32_t areaID) {
  return OneAsync(pool_, deadline, kAreaSQL, areaID);
}

}  // namespace share::regions
