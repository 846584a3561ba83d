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
// A claim (a money-tree amount, a stage-double amount, a shake entry) is taken in one atomic step
// before its grant, so two simultaneous claims of it grant once. When the prop server refuses the
// grant, or the grant never left this process, the claim is put back (unless something newer
// took its place), the answer is OpDataFail with no amounts, and the player may claim again. When
// the grant was sent and no answer came, the server may have applied it: the claim stays consumed,
// the answer is OpDataFail, and one warn line ("prop grant outcome unknown") carries the player,
// the claim and the amounts for reconciliation.
//
// The player is known to the prop server by a 32-bit user id: an open id that is not a canonical
// decimal from 1 to 4294967295 is refused with ParamInvalid by every rule that grants.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// What became of one grant on the prop server.
enum class Grant : uint8_t {
  Granted,  // the server applied it
  Refused,  // the server answered a failure code: nothing changed
  NotSent,  // it never left this process (no connection, ...): nothing changed
  Unknown,  // it was sent and no answer came (time-out, line lost): it may have been applied
};

// One grant on the prop server (userid, op type, amounts, extra strings, options).
using OpDataFunc = std::function<Grant(uint32_t, const std::string&, const Amounts&, const std::vector<std::string>&,
                                       uint8_t)>;
// Hands a statistics record (table, fields) to the platform service without waiting for it; an
// error means it could not even be sent.
using InsertSLSFunc = std::function<errs::Error(const std::string&, const std::map<std::string, std::string>&)>;

struct Deps {
  std::shared_ptr<redis::Client> redis;  // the award Redis
  const FuncAwardStore* funcs = nullptr;  // configured awards; none when null
  OpDataFunc OpDataXX;                    // a missing one fails every grant (NotSent)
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
  // Sends the grant; on an unknown outcome logs the reconciliation line naming `claim`.
  Grant grant(const RequestAward& req, uint32_t user, const std::string& optype, const Amounts& amounts,
              const std::vector<std::string>& ext, const std::string& claim) const;
  Outcome settle(const RequestAward& req, bool win) const;

  // A stored amount taken for a claim, with the time its key had left to live (ms; <= 0: none).
  struct Taken {
    std::string value;
    int64_t pttl = -1;
  };
  // Reads and removes in one step a hash field (or a whole string key) that holds something to
  // claim; nothing for a missing, empty or "0" value, which stays where it is.
  errs::Result<std::optional<Taken>> takeField(const std::string& key, const std::string& field) const;
  errs::Result<std::optional<Taken>> takeKey(const std::string& key) const;
  // Puts a taken amount back after a grant that surely did not happen, unless a newer value took
  // its place meanwhile; logs what it could not do.
  void putBackField(const std::string& key, const std::string& field, const Taken& taken) const;
  void putBackKey(const std::string& key, const Taken& taken) const;

  Deps deps_;
  AwarderOptions options_;
};

// The user id the prop server knows the player by: the open id as a canonical decimal from 1 to
// 4294967295 (no sign, blank or leading zero), or nothing. Anything looser would alias players:
// "01" and "4294967297" would both be user 1, with separate daily caps, and "abc" user 0.
std::optional<uint32_t> UserID(std::string_view openID);

// The shake rule's prop id for a prop type: -1 for the types that grant nothing through the prop
// server, 0 for types it does not know.
int32_t ShakePropID(int64_t propType, bool beanVariant);

}  // namespace share::award
