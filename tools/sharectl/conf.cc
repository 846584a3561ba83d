// sharectl conf: changes a live merchant in one step. It checks the document with the decoder the
// service runs (a document the service would reject is never stored), writes it to MySQL, where
// the service reads it on its next load, and publishes the change event, so that running
// services replace their cached copy at once.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "change.h"
#include "commands.h"
#include "mysql.h"
#include "storage/db/db.h"

namespace sharectl {
namespace {

constexpr const char* kConfUsage =
    "usage: sharectl conf [options] KIND ARGS...\n"
    "  func MCH_ID 'FUNC_CONF_JSON'     store a function point (its \"tag\" names it) and publish it\n"
    "  func --delete MCH_ID TAG         remove a function point and publish the removal\n"
    "  limit MCH_ID 'LIMIT_JSON'        store a merchant's limits and publish them\n"
    "options:\n"
    "  --mysql HOST:PORT     MySQL server (default 127.0.0.1:13306)\n"
    "  --mysql-user USER     (default share; the password comes from SHARE_MYSQL_PASSWORD, default share)\n"
    "  --db NAME             database (default share)\n"
    "  --redis HOST:PORT     (default 127.0.0.1:16379; the password comes from SHARE_REDIS_PASSWORD)\n"
    "  --redis-db N          Redis database (default 0)\n"
    "  --channel NAME        the service's keys.func_event / keys.limit_event when they are set\n";

int Fail(const std::string& what) {
  std::cerr << "sharectl conf: " << what << "\n";
  return 1;
}

}  // namespace

int CmdConf(int argc, char** argv) {
  std::string mysql = "127.0.0.1:13306", user = "share", dbname = "share", channel;
  RedisTarget target;
  bool remove = false;
  std::vector<std::string> pos;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "sharectl conf: " << a << " needs a value\n" << kConfUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kConfUsage;
      return 0;
    } else if (a == "--mysql") mysql = next();
    else if (a == "--mysql-user") user = next();
    else if (a == "--db") dbname = next();
    else if (a == "--redis") target.addr = next();
    else if (a == "--redis-db") target.db = std::atoi(next().c_str());
    else if (a == "--channel") channel = next();
    else if (a == "--delete") remove = true;
    else if (a.starts_with("--")) {
      std::cerr << "sharectl conf: unknown option " << a << "\n" << kConfUsage;
      return 2;
    } else pos.push_back(a);
  }
  if (pos.size() != 3 || (pos[0] != "func" && pos[0] != "limit") || (remove && pos[0] != "func")) {
    std::cerr << kConfUsage;
    return 2;
  }
  const bool func = pos[0] == "func";
  const std::string& mchID = pos[1];
  const std::string& doc = pos[2];

  // 1. The document, checked before anything is touched.
  auto change = func ? FuncChange(channel.empty() ? std::string(share::event::kFuncChannel) : channel, remove, mchID, doc)
                     : LimitChange(channel.empty() ? std::string(share::event::kLimitChannel) : channel, false, mchID, doc);
  if (!change) return Fail(change.error().Text());

  // 2. Both servers reachable, so that a change is not stored without its event.
  auto pool = OpenMysql(mysql, user, dbname, 1);
  if (!pool) return Fail(pool.error().Text());
  const auto deadline = share::Deadline::After(std::chrono::seconds(10));
  share::publish::RedisStore store;
  if (auto err = DialStore(store, target)) return Fail("redis " + target.addr + ": " + err.Text());

  // 3. The row. Every value is a bound parameter.
  share::errs::Result<share::db::ExecResult> res = share::errs::Unexpected(share::errs::Error::New("not run"));
  if (func && remove) {
    res = (*pool)->Exec(deadline, "DELETE FROM `func` WHERE `mch_id`=? AND `tag`=?", {mchID, doc});
  } else if (func) {
    auto conf = share::funcpoint::Decode(doc);  // checked in step 1
    res = (*pool)->Exec(deadline,
                        "INSERT INTO `func` (`mch_id`, `tag`, `conf`) VALUES (?, ?, ?) "
                        "ON DUPLICATE KEY UPDATE `conf`=VALUES(`conf`)",
                        {mchID, conf->Tag, doc});
  } else {
    res = (*pool)->Exec(deadline,
                        "INSERT INTO `limit` (`mch_id`, `conf`) VALUES (?, ?) "
                        "ON DUPLICATE KEY UPDATE `conf`=VALUES(`conf`)",
                        {mchID, doc});
  }
  if (!res) return Fail("mysql: " + res.error().Text());
  std::cout << (remove ? "removed " : "stored ") << change->what << " in " << dbname << "."
            << (func ? "func" : "limit") << "\n";

  // 4. The event.
  if (auto err = PublishChange(store, *change)) {
    return Fail("stored, but the change event was not published (" + err.Text() +
                "); services that already hold the merchant keep the old configuration until it is "
                "published again (sharectl publish) or they restart");
  }
  return 0;
}

}  // namespace sharectl
