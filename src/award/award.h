#pragma once
// The award dispatcher and its built-in rules. A share (or advert) at a function point that gives
// something ends here: DetailRequest runs the built-in rule of the func tag (shake, money tree,
// settlement, stage double, low balance) or, for any other tag, the function award the merchant
// configured, and asks the prop server to grant it.
//
//   award::Awarder awarder({.redis = awardRedis, .funcs = &store, .OpDataXX = grant, .insertSLS = sls});
//   award::ResponseCommon resp{.Code = 100001, .Msg = "system errs"};
//   awarder.DetailRequest(req, resp);     // resp.Code, resp.Msg, resp.Prop ({"15":3000} or "null")
//
// A claim is consumed only once its grant went through: when the prop server refuses or cannot be
// reached the player's money-tree amount, stage-double amount or shake entry stays as it was, the
// answer is OpDataFail with no amounts, and the player may claim again.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "award/funcaward.h"
#include "base/errs.h"

namespace share::redis {
class Client;
}

namespace share::award {

// The dispatcher's input.
struct RequestAward {
  std::string OpenID;   // the player's user id in decimal
  int32_t Times = 0;    // use count of the function point: picks a count-based tier
  std::string UUID;
  std::string AppID;
  std::string ChannelID;
  std::string MchID;
  std::string Func;
  std::string ShareType;
  int32_t ShareStatus = 0;  // 0: the share succeeded; anything else grants nothing
  std::string ShareMsg;
  int64_t TS = 0;
  std::string Custom;   // rule parameters, URL query form
  int32_t GameID = 0;
};

struct ResponseCommon {
  int32_t Code = 0;
  std::string Msg;
  std::string Prop;  // JSON text of the granted amounts; "" when no rule or award ran
};

// "{OpenID:1 Times:2 ...}", for the log lines that show a whole request or response.
std::string Describe(const RequestAward& req);
std::string Describe(const ResponseCommon& resp);

// One grant on the prop server (userid, op type, amounts, extra strings, options): true when the
// server applied it.
using OpDataFunc = std::function<bool(uint32_t, const std::string&, const Amounts&, const std::vector<std::string>&,
                                      uint8_t)>;
// Hands a statistics record (table, fields) to the platform service without waiting for it; an
// error means it could not even be sent.
using InsertSLSFunc = std::function<errs::Error(const std::string&, const std::map<std::string, std::string>&)>;

struct Deps {
  std::shared_ptr<redis::Client> redis;  // the award Redis
  const FuncAwardStore* funcs = nullptr;  // configured awards; none when null
  OpDataFunc OpDataXX;                    // a missing one fails every grant
  InsertSLSFunc insertSLS;                // a missing one is logged as a failed dispatch
};

struct AwarderOptions {
  // Bound on each award-Redis call of a rule.
  std::chrono::milliseconds redis_timeout{3000};
};

// What a rule answers: the granted amounts (none on every error answer) with a code and message.
struct Outcome {
  std::optional<Amounts> amounts;
  int32_t code = 0;
  std::string msg;
};

class Awarder {
 public:
  explicit Awarder(Deps deps, AwarderOptions options = {});

  // Fills resp's Code and Msg, and Prop when a rule ran or an award was granted.
  void DetailRequest(const RequestAward& req, ResponseCommon& resp) const;

  // The rule of a func tag, or nothing for tags without a built-in rule. "m-" tags share the rule
  // of the tag without it.
  using Rule = Outcome (Awarder::*)(const RequestAward&) const;
  static std::optional<Rule> FuncAwardHandles(const std::string& func);

  Outcome awardShake(const RequestAward& req) const;
  Outcome awardMoneyTree(const RequestAward& req) const;
  Outcome awardFailGiveMoney(const RequestAward& req) const;
  Outcome awardWinGiveMoney(const RequestAward& req) const;
  Outcome awardGdSjStage(const RequestAward& req) const;
  Outcome awardLackMoney(const RequestAward& req) const;
  Outcome LackMoneyAgain(const RequestAward& req) const;

 private:
  bool grant(const RequestAward& req, const std::string& optype, const Amounts& amounts,
             const std::vector<std::string>& ext) const;
  Outcome settle(const RequestAward& req, bool win) const;

  Deps deps_;
  AwarderOptions options_;
};

// The user id the prop server knows the player by: the decimal open id, 0 when it does not parse.
uint32_t UserID(const std::string& openID);

// The shake rule's prop id for a prop type: -1 for the types that grant nothing through the prop
// server, 0 for types it does not know.
int32_t ShakePropID(int64_t propType, bool beanVariant);

}  // namespace share::award
