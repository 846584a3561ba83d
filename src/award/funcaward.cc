#include "award/funcaward.h"

#include <mutex>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/deadline.h"
#include "base/log.h"
#include "base/utils.h"
#include "storage/db/db.h"

namespace share::award {

namespace json = boost::json;

namespace {

constexpr std::string_view kLoad = "select func,mch_id,awards,limit_num,awards_type,remark from func_award ";
constexpr std::string_view kInsert =
    "INSERT INTO func_award (`func`, `mch_id`, `awards`, `limit_num`, `awards_type`, `remark`) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdate =
    "UPDATE func_award set func = ?,mch_id=?,awards=?,limit_num=?,awards_type=?,remark=?,utime=now() where func=? "
    "and mch_id=? ";
constexpr std::string_view kDelete = "delete from func_award where func=? and mch_id=?";

// A map key as a number; keys that are not decimal integers count as 0. Ids wider than 32 bits
// wrap as a plain conversion would.
int32_t KeyOf(std::string_view key) { return static_cast<int32_t>(utils::Atoi64(key)); }

errs::Error TypeError(std::string_view what, std::string_view key) {
  return errs::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type int64 (key \"{}\")", what, key));
}

// A whole number that fits 64 bits, or an error naming what the value is.
errs::Result<int64_t> AmountOf(const json::value& v, std::string_view key) {
  switch (v.kind()) {
    case json::kind::int64: return v.get_int64();
    case json::kind::null: return 0;
    case json::kind::uint64: return errs::Unexpected(TypeError("number " + std::to_string(v.get_uint64()), key));
    case json::kind::double_: return errs::Unexpected(TypeError("number", key));
    case json::kind::string: return errs::Unexpected(TypeError("string", key));
    case json::kind::bool_: return errs::Unexpected(TypeError("bool", key));
    case json::kind::array: return errs::Unexpected(TypeError("array", key));
    case json::kind::object: return errs::Unexpected(TypeError("object", key));
  }
  return 0;
}

// Decodes one object of amounts into `out`, keeping every entry (a bad value counts as 0).
void DecodeInto(const json::object& obj, Amounts& out, errs::Error& first) {
  for (const auto& kv : obj) {
    auto amount = AmountOf(kv.value(), kv.key());
    if (!amount && !first) first = amount.error();
    out[KeyOf(kv.key())] = amount.value_or(0);
  }
}

errs::Result<json::object> ParseObject(std::string_view text) {
  std::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return errs::Unexpected(errs::Error::New("invalid character in award text: " + ec.message()));
  if (!v.is_object()) return errs::Unexpected(errs::Error::New("json: cannot unmarshal non-object into award map"));
  return std::move(v.as_object());
}

std::string GoMap(const Amounts& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:{}", k, v);
  }
  return out + "]";
}

}  // namespace

DecodedAmounts DecodeAmounts(std::string_view text) {
  DecodedAmounts d;
  auto obj = ParseObject(text);
  if (!obj) {
    d.err = obj.error();
    return d;
  }
  DecodeInto(*obj, d.amounts, d.err);
  return d;
}

DecodedTiers DecodeTiers(std::string_view text) {
  DecodedTiers d;
  auto obj = ParseObject(text);
  if (!obj) {
    d.err = obj.error();
    return d;
  }
  for (const auto& kv : *obj) {
    Amounts& tier = d.tiers[static_cast<int>(utils::Atoi64(kv.key()))];
    if (kv.value().is_object()) {
      DecodeInto(kv.value().get_object(), tier, d.err);
    } else if (!kv.value().is_null() && !d.err) {
      d.err = errs::Error::New(fmt::format("json: cannot unmarshal non-object into award tier \"{}\"", std::string(kv.key())));
    }
  }
  return d;
}

std::string EncodeAmounts(const Amounts& amounts) {
  std::string out = "{";
  for (const auto& [k, v] : amounts) {
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", k, v);
  }
  return out + "}";
}

std::string EncodeTiers(const std::map<int, Amounts>& tiers) {
  std::string out = "{";
  for (const auto& [k, v] : tiers) {
    if (out.size() > 1) out += ',';
    out += fmt::format("\"{}\":{}", k, EncodeAmounts(v));
  }
  return out + "}";
}

std::string Describe(const AwardInfo& info) {
  std::string byNum = "map[";
  bool first = true;
  for (const auto& [k, v] : info.AwardsByNum) {
    if (!first) byNum += ' ';
    first = false;
    byNum += fmt::format("{}:{}", k, GoMap(v));
  }
  byNum += "]";
  return fmt::format("{{Awards:{} AwardsByNum:{} LimitNum:{} AwardsType:{} Remark:{}}}", GoMap(info.Awards), byNum,
                     info.LimitNum, info.AwardsType, info.Remark);
}

FuncAwardStore::FuncAwardStore(std::shared_ptr<db::Pool> pool, FuncAwardOptions options)
    : pool_(std::move(pool)), options_(options) {}

errs::Result<std::vector<FuncAward>> FuncAwardStore::GetAllFuncAwards() {
  auto rows = pool_->Query(Deadline::After(options_.query_timeout), kLoad);
  if (!rows) return errs::Unexpected(rows.error());
  std::vector<FuncAward> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    for (size_t i = 0; i < 6; ++i) {
      if (r.IsNull(i)) return errs::Unexpected(errs::Error::New(fmt::format("func_award: NULL in column {}", i)));
    }
    FuncAward a;
    a.Func = r.String(0);
    a.MchID = r.String(1);
    a.Awards = r.String(2);
    auto limitNum = r.Int(3);
    auto awardsType = r.Int(4);
    if (!limitNum) return errs::Unexpected(limitNum.error());
    if (!awardsType) return errs::Unexpected(awardsType.error());
    a.LimitNum = static_cast<int32_t>(*limitNum);
    a.AwardsType = static_cast<int32_t>(*awardsType);
    a.Remark = r.String(5);
    out.push_back(std::move(a));
  }
  return out;
}

errs::Result<int64_t> FuncAwardStore::InsertFuncAwards(const FuncAward& row) {
  auto res = pool_->Exec(Deadline::After(options_.query_timeout), kInsert,
                         {row.Func, row.MchID, row.Awards, row.LimitNum, row.AwardsType, row.Remark});
  if (!res) return errs::Unexpected(res.error());
  return static_cast<int64_t>(res->last_insert_id);
}

errs::Error FuncAwardStore::UpdateFuncAwards(const FuncAward& row) {
  auto res = pool_->Exec(Deadline::After(options_.query_timeout), kUpdate,
                         {row.Func, row.MchID, row.Awards, row.LimitNum, row.AwardsType, row.Remark, row.Func, row.MchID});
  if (!res) return res.error();
  // The connections count matched rows, so 0 means the pair has no row yet.
  if (res->affected_rows == 0) {
    // Its failure is the caller's to know: nothing was stored (a row inserted by someone else
    // in between makes this insert fail too, and the stored award is then theirs, not this one).
    if (auto id = InsertFuncAwards(row); !id) return id.error();
  }
  return {};
}

errs::Error FuncAwardStore::DeleteFuncAwards(const std::string& func, const std::string& mchID) {
  auto res = pool_->Exec(Deadline::After(options_.query_timeout), kDelete, {func, mchID});
  return res ? errs::Error{} : res.error();
}

errs::Error FuncAwardStore::InitAwards() {
  // One reload at a time, so an older load never replaces a newer one; lookups do not take this
  // lock and go on reading the map in place while the query runs.
  std::lock_guard reload(reload_mu_);
  auto rows = GetAllFuncAwards();
  if (!rows) {
    log::Error("funcMap init failed, the awards loaded before stay: " + rows.error().Text());
    return rows.error();
  }
  auto next = std::make_shared<Map>();
  for (const FuncAward& row : *rows) {
    auto info = std::make_shared<AwardInfo>();
    if (row.AwardsType == 1) {
      // A count-based award keeps whatever tiers decoded, without a word: these rows are edited by
      // hand and a partly bad one still serves its good tiers.
      info->AwardsByNum = DecodeTiers(row.Awards).tiers;
    } else {
      auto d = DecodeAmounts(row.Awards);
      if (d.err) log::Error(d.err.Text() + " param:" + row.Awards);
      info->Awards = std::move(d.amounts);
    }
    info->LimitNum = row.LimitNum;
    info->AwardsType = row.AwardsType;
    info->Remark = row.Remark;
    (*next)[row.Func + "_" + row.MchID] = std::move(info);
  }
  for (const auto& [key, info] : *next) log::Infof("funcMapInit:%s,value:%s", key, Describe(*info));
  log::Info("funcMap init complete");
  std::shared_ptr<const Map> old;
  {
    std::unique_lock lk(rwlock_);
    old = std::exchange(funcMap_, std::move(next));
  }
  // The old map is freed here, outside the lock: lookups, which run on the request shards, wait
  // for the swap of a pointer at most.
  return {};
}

std::shared_ptr<const AwardInfo> FuncAwardStore::GetFuncMap(const std::string& key) const {
  std::shared_lock lk(rwlock_);
  auto it = funcMap_->find(key);
  return it == funcMap_->end() ? nullptr : it->second;
}

}  // namespace share::award
