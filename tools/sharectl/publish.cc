// sharectl publish: publishes one change event as the back office does, so that running services
// drop or replace the merchant's cached configuration.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "change.h"
#include "commands.h"

namespace sharectl {
namespace {

constexpr const char* kPublishUsage =
    "usage: sharectl publish [options] KIND ARGS...\n"
    "  func MCH_ID 'FUNC_CONF_JSON'        a function point created or changed\n"
    "  func --delete MCH_ID TAG            a function point removed\n"
    "  limit MCH_ID 'LIMIT_JSON'           a merchant's limits replaced\n"
    "  domain MCH_ID                       a merchant's landing domains changed\n"
    "  content MCH_ID TAG | MCH_ID --all   a merchant's share contents changed (one tag or all)\n"
    "  special MCH_ID                      a merchant's special channels changed\n"
    "options:\n"
    "  --redis HOST:PORT   (default 127.0.0.1:16379; the password comes from SHARE_REDIS_PASSWORD)\n"
    "  --redis-db N        Redis database (default 0)\n"
    "  --channel NAME      publish func or limit events on this channel (keys.func_event,\n"
    "                      keys.limit_event of the service) instead of the default\n"
    "  --delete            publish a DELETE event instead of a PUT\n";

int Usage() {
  std::cerr << kPublishUsage;
  return 2;
}

}  // namespace

// Works in three stages: read the options, build the change that fits the kind and the number of
// positional arguments, then connect to Redis and publish it. Wrong usage ends with status 2, a
// failure to build, connect or publish with 1, and success with 0.
int CmdPublish(int argc, char** argv) {
  RedisTarget target;
  std::string channel;
  bool remove = false, all = false;
  std::vector<std::string> pos;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it again as an argument of its own. With
    // nothing left it ends the process, so callers need no error check.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "sharectl publish: " << a << " needs a value\n" << kPublishUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kPublishUsage;
      return 0;
    } else if (a == "--redis") target.addr = next();
    else if (a == "--redis-db") target.db = std::atoi(next().c_str());
    else if (a == "--channel") channel = next();
    else if (a == "--delete") remove = true;
    else if (a == "--all") all = true;
    else if (a.starts_with("--")) {
      std::cerr << "sharectl publish: unknown option " << a << "\n";
      return Usage();
    } else pos.push_back(a);
  }
  if (pos.empty()) return Usage();
  const std::string kind = pos[0];
  share::errs::Result<Change> change = share::errs::Unexpected(share::errs::Error::New("unknown kind " + kind));
  // The sizes count the kind itself, so 3 means two arguments after it. The last one is the
  // function point's JSON, or its tag when --delete is given.
  if (kind == "func" && pos.size() == 3) {
    change = FuncChange(channel.empty() ? std::string(share::event::kFuncChannel) : channel, remove, pos[1], pos[2]);
  } else if (kind == "limit" && (pos.size() == 3 || (remove && pos.size() == 2))) {
    change = LimitChange(channel.empty() ? std::string(share::event::kLimitChannel) : channel, remove, pos[1],
                         pos.size() == 3 ? pos[2] : "");
  } else if (kind == "domain" && pos.size() == 2) {
    change = DomainChange(remove, pos[1]);
  } else if (kind == "content" && ((pos.size() == 3 && !all) || (pos.size() == 2 && all))) {
    change = ContentChange(remove, pos[1], pos.size() == 3 ? pos[2] : "", all);
  } else if (kind == "special" && pos.size() == 2) {
    change = SpecialChange(remove, pos[1]);
  } else {
    return Usage();
  }
  // A change that could not be built stops here, before Redis is contacted.
  if (!change) {
    std::cerr << "sharectl publish: " << change.error().Text() << "\n";
    return 1;
  }
  share::publish::RedisStore store;
  if (auto err = DialStore(store, target)) {
    std::cerr << "sharectl publish: redis " << target.addr << ": " << err.Text() << "\n";
    return 1;
  }
  if (auto err = PublishChange(store, *change)) {
    std::cerr << "sharectl publish: " << err.Text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace sharectl
