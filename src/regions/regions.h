#pragma once
// Region names for the place-name slots of share texts: the province, city and district names of
// a six-digit region code (province code: last four digits 0, city code: last two 0, district:
// the full code), and the table of administrative suffixes stripped to get the short name.
// Nothing is cached: every lookup runs its query.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/deadline.h"
#include "base/errs.h"

namespace share::db {
class Pool;
}

namespace share::regions {

// Level name ("province", "city", "area") -> suffixes, in the order they are tried.
const std::map<std::string, std::vector<std::string>>& Regions();

// The short form of a name of the given level: the first suffix of that level (in table order)
// that occurs anywhere in the name is removed everywhere it occurs; no other suffix is touched.
// 新疆维吾尔自治区 -> 新疆, 广东省 -> 广东; a name without any suffix (or an unknown level) is
// returned whole.
std::string ShortName(std::string_view level, std::string_view name);

// Names by code. No row: "" and db::ErrNoRows; database errors are returned unchanged. Not cached:
// every call runs its query.
class Lookup {
 public:
  explicit Lookup(std::shared_ptr<db::Pool> pool);
  errs::Result<std::string> GetProvinceName(Deadline deadline, int32_t provinceID);
  errs::Result<std::string> GetCityName(Deadline deadline, int32_t cityID);
  errs::Result<std::string> GetAreaName(Deadline deadline, int32_t areaID);
  // The same queries for a coroutine on a shard of the pool's runtime, with the same answers and
  // errors; the shard serves on while they wait.
  boost::asio::awaitable<errs::Result<std::string>> GetProvinceNameAsync(Deadline deadline, int32_t provinceID);
  boost::asio::awaitable<errs::Result<std::string>> GetCityNameAsync(Deadline deadline, int32_t cityID);
  boost::asio::awaitable<errs::Result<std::string>> GetAreaNameAsync(Deadline deadline, int32_t areaID);

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace share::regions
