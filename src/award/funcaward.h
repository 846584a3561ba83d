#pragma once
// Function awards: per func tag and merchant, which props a share at that point grants. The rows
// live in the `func_award` table; the dispatcher reads an in-memory copy keyed "func_mch" that
// InitAwards rebuilds (at start-up and on every function-point change event). The administration
// operations only touch the table: their effect reaches the dispatcher at the next reload.
//
//   award::FuncAwardStore store(db::EngineShared());
//   store.InitAwards();
//   if (auto info = store.GetFuncMap("signin_m001")) ...   // std::shared_ptr<const AwardInfo>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errs.h"

namespace share::db {
class Pool;
}

namespace share::award {

// Prop id -> amount (positive adds, negative takes away).
using Amounts = std::map<int32_t, int64_t>;

// One row of `func_award`.
struct FuncAward {
  int64_t ID = 0;
  std::string Func;
  std::string MchID;
  std::string Awards;  // JSON: {"15":100} (kind 0) or {"1":{"15":100},"2":{"15":200}} (kind 1)
  int32_t LimitNum = 0;  // stored and shown, never enforced
  int32_t AwardsType = 0;  // 0 fixed, 1 by use count
  std::string Remark;
};

// One entry of the in-memory copy.
struct AwardInfo {
  Amounts Awards;                      // kind 0
  std::map<int, Amounts> AwardsByNum;  // kind 1: use count -> tier
  int32_t LimitNum = 0;
  int32_t AwardsType = 0;
  std::string Remark;
};

// "{Awards:map[15:100] AwardsByNum:map[] LimitNum:0 AwardsType:0 Remark:}", for the log.
std::string Describe(const AwardInfo& info);

// Award text -> amounts. Keys that are not decimal integers count as prop 0; a value that is not
// a whole number counts as 0 (the back office has stored such rows; they must not hide the rest
// of the award). Text that is not a JSON object decodes to nothing. The error reports the first
// problem while the result keeps whatever did decode.
struct DecodedAmounts {
  Amounts amounts;
  errs::Error err;
};
DecodedAmounts DecodeAmounts(std::string_view text);
struct DecodedTiers {
  std::map<int, Amounts> tiers;
  errs::Error err;
};
DecodedTiers DecodeTiers(std::string_view text);
// {"15":100}: keys as decimal text, in ascending prop order.
std::string EncodeAmounts(const Amounts& amounts);
std::string EncodeTiers(const std::map<int, Amounts>& tiers);

struct FuncAwardOptions {
  // Bound on one statement; a stalled database must not hold a reload or a caller forever.
  std::chrono::milliseconds query_timeout{5000};
};

class FuncAwardStore {
 public:
  explicit FuncAwardStore(std::shared_ptr<db::Pool> pool, FuncAwardOptions options = {});

  // Every row, in the order the database returns them. A row with a NULL column fails the whole
  // load, like a database error.
  errs::Result<std::vector<FuncAward>> GetAllFuncAwards();
  // The new row's id.
  errs::Result<int64_t> InsertFuncAwards(const FuncAward& row);
  // Updates the row of (func, mch_id); when no row matched, inserts it instead. An error of
  // either statement is returned.
  errs::Error UpdateFuncAwards(const FuncAward& row);
  errs::Error DeleteFuncAwards(const std::string& func, const std::string& mchID);

  // Rebuilds the in-memory copy: loads and builds the new map first, then swaps it in under the
  // write lock, so lookups keep answering from the map in place while the query runs and never
  // see a half-built one. Reloads run one at a time. When the load fails the copy in place
  // stays: a database hiccup during a change event must not switch off every configured award
  // until the next reload.
  errs::Error InitAwards();
  // The entry under "func_mch", or nullptr.
  std::shared_ptr<const AwardInfo> GetFuncMap(const std::string& key) const;

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<const AwardInfo>>;
  std::shared_ptr<db::Pool> pool_;
  FuncAwardOptions options_;
  std::mutex reload_mu_;  // one reload at a time
  mutable std::shared_mutex rwlock_;  // guards funcMap_ (the pointer; the map itself is never changed)
  std::shared_ptr<const Map> funcMap_ = std::make_shared<const Map>();
};

}  // namespace share::award
