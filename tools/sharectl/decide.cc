// sharectl decide: runs the decision engine for one request against a MySQL and a Redis, the
// way the service would, and prints the decision and the share material as JSON. For operators
// checking a merchant's configuration, and for the dev stack's demo request.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "commands.h"
#include "mysql.h"
#include "content/content.h"
#include "domain/domain.h"
#include "funcpoint/funcpoint.h"
#include "limit/limit.h"
#include "players/players.h"
#include "regions/regions.h"
#include "share/control.h"
#include "storage/db/db.h"
#include "storage/redis/redis.h"
#include "wxid/wxid.h"

namespace sharectl {
namespace {

constexpr const char* kDecideUsage =
    "usage: sharectl decide [options] MCH_ID OPEN_ID APP_TYPE FUNC_TAG\n"
    "  --mysql HOST:PORT     MySQL server (default 127.0.0.1:13306)\n"
    "  --mysql-user USER     (default share; the password comes from SHARE_MYSQL_PASSWORD,\n"
    "                        default share, so that it never shows in the process list)\n"
    "  --db NAME             database (default share)\n"
    "  --redis HOST:PORT     player cache (default 127.0.0.1:16379; \"\" for none)\n"
    "  --app ID --channel ID --platform N --region CODE --recharge N --level N --round N\n"
    "  --ip ADDR --force ad|share --method N   the request's fields\n"
    "  --explain             also print each rule consulted, in order, with the values it saw and\n"
    "                        its draws, and the rule that decided (as \"explain\" in the JSON and\n"
    "                        as text on standard error)\n";

// Optional keys appear only where they mean something. A step without a draw has no percent, drawn
// or hit; one with a draw but no drawn number has percent and hit alone, so a reader must not
// expect "drawn" next to every "percent".
boost::json::object TraceJSON(const share::engine::Trace& t) {
  boost::json::array steps;
  for (const auto& s : t.steps) {
    boost::json::object o{{"rule", s.rule}, {"detail", s.detail}};
    if (!s.result.empty()) o["result"] = s.result;
    if (s.hasDraw) {
      o["percent"] = s.pct;
      if (s.drawn) o["drawn"] = *s.drawn;
      o["hit"] = s.hit;
    }
    steps.push_back(std::move(o));
  }
  boost::json::object out{{"steps", std::move(steps)}, {"mask_by", t.maskBy}, {"decided_by", t.decidedBy}};
  return out;
}

int Fail(const std::string& what) {
  std::cerr << "sharectl decide: " << what << "\n";
  return 1;
}

}  // namespace

// Exit status 2 means bad arguments and 1 that MySQL could not be opened or the request could not
// be set up. Once the engine has run the status is 0, even if a limit refused the share or no
// material was found; scripts have to look for "code" and "error" in the JSON.
int CmdDecide(int argc, char** argv) {
  std::string mysql = "127.0.0.1:13306", user = "share", dbname = "share", redis_addr = "127.0.0.1:16379";
  std::string app, channel, ip, force;
  int platform = 1, region = 0, recharge = 0, level = 0, round = 0, method = 0;
  bool explain = false;
  std::vector<std::string> pos;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "sharectl decide: " << a << " needs a value\n" << kDecideUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    // stoi throws on text without a number and on values outside int; either ends the program with
    // status 2 and names the option.
    auto number = [&]() {
      std::string v = next();
      try {
        return std::stoi(v);
      } catch (...) {
        std::cerr << "sharectl decide: " << a << " wants a number, got " << v << "\n";
        std::exit(2);
      }
    };
    if (a == "--help" || a == "-h") {
      std::cout << kDecideUsage;
      return 0;
    } else if (a == "--mysql") mysql = next();
    else if (a == "--mysql-user") user = next();
    else if (a == "--db") dbname = next();
    else if (a == "--redis") redis_addr = next();
    else if (a == "--app") app = next();
    else if (a == "--channel") channel = next();
    else if (a == "--platform") platform = number();
    else if (a == "--region") region = number();
    else if (a == "--recharge") recharge = number();
    else if (a == "--level") level = number();
    else if (a == "--round") round = number();
    else if (a == "--ip") ip = next();
    else if (a == "--force") force = next();
    else if (a == "--method") method = number();
    else if (a == "--explain") explain = true;
    else if (!a.empty() && a[0] == '-') {
      // A single dash counts as an option too. Negative values still work after an option, as in
      // "--level -1", because next() has consumed them before this test sees them.
      std::cerr << "sharectl decide: unknown option " << a << "\n" << kDecideUsage;
      return 2;
    } else pos.push_back(a);
  }
  if (pos.size() != 4) {
    std::cerr << kDecideUsage;
    return 2;
  }

  auto pool = OpenMysql(mysql, user, dbname);
  if (!pool) return Fail(pool.error().Text());
  std::shared_ptr<share::redis::Client> cache;
  // With an empty address the pointer stays null, and the player repository is built without a
  // cache.
  if (!redis_addr.empty()) cache = share::redis::Client::New({.addr = redis_addr, .pool_size = 2});

  // The seven parts share one MySQL pool. They are declared before deps and ctl, so they are
  // destroyed after both.
  share::limit::Store limits(*pool);
  share::funcpoint::Store funcs(*pool);
  share::players::Repository players(*pool, cache);
  share::content::Catalogue catalogue(*pool);
  share::domain::Rotation domains(*pool);
  share::wxid::Lookup wxids(*pool);
  share::regions::Lookup names(*pool);
  share::engine::Deps deps{limits, funcs, players, catalogue, domains, wxids, names};

  // The positional arguments go in as typed: merchant, player, app type and function tag.
  auto ctl = share::engine::ConstructControl(deps, pos[0], pos[1], pos[2], pos[3], platform, app, channel, 0);
  boost::json::object out;
  // No trace exists yet at this point, so --explain adds nothing to this answer. The code is taken
  // from the root error, while the text is that of the error as returned.
  if (!ctl) {
    out["code"] = share::errs::ErrCode(share::errs::Root(ctl.error()));
    out["error"] = ctl.error().Text();
    std::cout << boost::json::serialize(out) << "\n";
    return 1;
  }
  // The constructor does not take these fields. They have to be set before the first engine call
  // below, or the rules would judge the request without them.
  ctl->Region = region;
  ctl->RechargeLevel = recharge;
  ctl->PlayerLevel = level;
  ctl->GameRound = round;
  ctl->ClientIP = ip;
  ctl->ForceType = force;
  // Narrowed to eight bits, so values from 0 to 255 arrive unchanged.
  ctl->ForceMethod = static_cast<uint8_t>(method);

  // The decision always runs with a trace: the mask shown is the one the decision used (a second
  // call would draw again), and --explain only chooses whether the trace is printed. With or
  // without it the engine decides alike and takes the same draws.
  share::engine::Trace trace;
  // Captures by reference and so prints what out and trace hold when it is called, which is why
  // each path fills them first. The readable trace goes to standard error, leaving standard output
  // as a single line of JSON.
  auto finish = [&] {
    if (explain) {
      out["explain"] = TraceJSON(trace);
      std::cerr << trace.Text();
    }
    std::cout << boost::json::serialize(out) << "\n";
  };
  // The limit check comes first, and a hit ends the run: no action is chosen and the output has
  // neither mask nor action.
  if (ctl->checkFuncLimitSavingReset(&trace)) {
    // Names the last recorded step as the one that decided. This relies on the check having
    // recorded at least one step whenever it returns true, since back() on an empty list is
    // undefined.
    trace.Decided(trace.steps.back().rule, 0);
    out["code"] = share::errs::ErrCode(share::errs::ShareLimit);
    out["error"] = share::errs::ShareLimit.Text();
    finish();
    return 0;
  }
  uint8_t action = ctl->getAction(&trace);
  // A negative mask in the trace is shown as 0.
  out["mask"] = trace.mask < 0 ? 0 : trace.mask;
  out["action"] = action;
  // Only these three actions go on to fetch share material; for the others the output ends with
  // the mask and the action.
  if (action == 1 || action == 2 || action == 8) {
    // Gets the same trace, so its steps are collected along with those of the decision. If it
    // fails, mask and action stay in the output and the error is added beside them.
    auto material = ctl->GetShareData(&trace);
    if (!material) {
      out["code"] = share::errs::ErrCode(share::errs::Root(material.error()));
      out["error"] = material.error().Text();
    } else {
      const auto& m = *material;
      out["share"] = {{"type", m.Type},   {"share_id", m.ShareID}, {"title", m.Title},   {"pic", m.Pic},
                      {"text", m.Text},   {"url", m.Url},          {"icon", m.Icon},     {"wx_id", m.WxID},
                      {"domain", m.Domain}, {"is_sys_share", m.IsSysShare}};
    }
  }
  finish();
  return 0;
}

}  // namespace sharectl
