#pragma once
// The award dispatcher and its built-in rules. A share (or advert) at a function point that gives
// something ends here: DetailRequest runs the built-in rule of the func tag (shake, money tree,
// settlement, stage double, low balance) or, for any other tag, the function award the merchant
// configured, and asks the prop server to grant it.
//
//   award::Awarder awarder({.redis = awardRedis, .funcs = &store, .OpDataXX = grant, .insertSLS = sls});
//   award::ResponseCommon resp = co_await awarder.DetailRequest(req, deadline);
//   resp.Code, resp.Msg, resp.Prop (the amounts granted: {15: 3000}); PropText(resp) {"15":3000} or "null"
//
// DetailRequest is a coroutine: it waits for the award Redis (redis::Async) and the prop server
// without holding a thread, so a request's coroutine awaits it on its own shard.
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

#include <boost/asio/awaitable.hpp>

#include "award/funcaward.h"
#include "base/deadline.h"
#include "base/errs.h"

namespace share::redis {
class Async;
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
  // What a rule or a configured award granted. Its callers that show it as text tell three cases
  // apart (PropText): nothing ran (Ran false: ""), a rule or award ran and names no amounts (no
  // Prop: "null"; every error answer of a rule, a use count without a tier), or the amounts
  // ({"15":3000}; {} for an award configured with none).
  bool Ran = false;
  std::optional<Amounts> Prop;
};

// The granted amounts as the text the award method's reply and the log lines have always
// carried: "" when nothing ran, "null" when nothing is named, else {"15":3000} (keys in
// ascending prop order).
std::string PropText(const ResponseCommon& resp);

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

// One grant on the prop server (userid, op type, amounts, extra strings, options), awaited without
// holding a thread. Its arguments are values: the grant may outlive the caller's locals.
using OpDataFunc = std::function<boost::asio::awaitable<Grant>(uint32_t, std::string, Amounts,
                                                               std::vector<std::string>, uint8_t)>;
// Hands a statistics record (table, fields) to the platform service without waiting for it; an
// error means it could not even be sent.
using InsertSLSFunc = std::function<errs::Error(const std::string&, const std::map<std::string, std::string>&)>;

struct Deps {
  std::shared_ptr<redis::Async> redis;   // the award Redis
  const FuncAwardStore* funcs = nullptr;  // configured awards; none when null
  OpDataFunc OpDataXX;                    // a missing one fails every grant (NotSent)
  InsertSLSFunc insertSLS;                // a missing one is logged as a failed dispatch
};

struct AwarderOptions {
  // Bound on each award-Redis call of a rule, within the request's deadline. Putting a claim
  // back after a grant that surely did not happen, and recording a shake claim's time after its
  // grant, wait this long whatever is left of the request: the grant itself is never cut short
  // by the request's deadline, and what follows it must not lose the player's claim.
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
  template <class T>
  using Task = boost::asio::awaitable<T>;

  explicit Awarder(Deps deps, AwarderOptions options = {});

  // Code and Msg always; Ran and Prop when a rule ran or an award was granted. Every award-Redis
  // call waits at most min(deadline, redis_timeout) (see AwarderOptions for the two that follow
  // a grant).
  Task<ResponseCommon> DetailRequest(RequestAward req, Deadline deadline) const;

  // The rule of a func tag, or nothing for tags without a built-in rule. "m-" tags share the rule
  // of the tag without it. A rule's request lives in the caller's frame until the rule is done.
  using Rule = Task<Outcome> (Awarder::*)(const RequestAward&, Deadline) const;
  static std::optional<Rule> FuncAwardHandles(const std::string& func);

  Task<Outcome> awardShake(const RequestAward& req, Deadline deadline) const;
  Task<Outcome> awardMoneyTree(const RequestAward& req, Deadline deadline) const;
  Task<Outcome> awardFailGiveMoney(const RequestAward& req, Deadline deadline) const;
  Task<Outcome> awardWinGiveMoney(const RequestAward& req, Deadline deadline) const;
  Task<Outcome> awardGdSjStage(const RequestAward& req, Deadline deadline) const;
  Task<Outcome> awardLackMoney(const RequestAward& req, Deadline deadline) const;
  Task<Outcome> LackMoneyAgain(const RequestAward& req, Deadline deadline) const;

 private:
  // Sends the grant; on an unknown outcome logs the reconciliation line naming `claim`.
  Task<Grant> grant(const RequestAward& req, uint32_t user, std::string optype, Amounts amounts,
                    std::vector<std::string> ext, std::string claim) const;
  Task<Outcome> settle(const RequestAward& req, bool win) const;
  // The bound of one award-Redis call made before the grant.
  Deadline redisBy(Deadline deadline) const;

  // A stored amount taken for a claim, with the time its key had left to live (ms; <= 0: none).
  struct Taken {
    std::string value;
    int64_t pttl = -1;
  };
  // Reads and removes in one step a hash field (or a whole string key) that holds something to
  // claim; nothing for a missing, empty or "0" value, which stays where it is.
  Task<errs::Result<std::optional<Taken>>> takeField(std::string key, std::string field, Deadline deadline) const;
  Task<errs::Result<std::optional<Taken>>> takeKey(std::string key, Deadline deadline) const;
  // Puts a taken amount back after a grant that surely did not happen, unless a newer value took
  // its place meanwhile; logs what it could not do.
  Task<void> putBackField(std::string key, std::string field, Taken taken) const;
  Task<void> putBackKey(std::string key, Taken taken) const;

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
