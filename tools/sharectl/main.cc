// sharectl: the operator's command line for the share service.
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "base/utils.h"
#include "commands.h"

namespace {

// One entry of the command table. The value that run returns becomes the exit status of the
// process.
struct Command {
  int (*run)(int, char**);
  const char* help;
};

// The table is built on the first call and then shared. As a std::map it is walked in name order,
// so the help text lists call, conf, decide, publish and stats in that order, whatever the order
// here.
const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> c = {
      {"call", {sharectl::CmdCall, "call an RPC method with a JSON argument and print the JSON reply"}},
      {"decide", {sharectl::CmdDecide, "run the share decision for one request against MySQL and Redis"}},
      {"stats", {sharectl::CmdStats, "read the statistics topic and print the records as they arrive"}},
      {"publish", {sharectl::CmdPublish, "publish a change event as the back office does"}},
      {"conf", {sharectl::CmdConf, "store a merchant's function point or limits and publish the change"}},
  };
  return c;
}

void Usage(std::ostream& os) {
  os << "usage: sharectl COMMAND [ARGS...]\n\ncommands:\n";
  for (const auto& [name, c] : Commands()) os << "  " << name << "\t" << c.help << "\n";
  os << "\n'sharectl COMMAND --help' shows a command's options.\n";
}

}  // namespace

int main(int argc, char** argv) {
  share::utils::IgnoreSigpipe();
  if (argc < 2) {
    Usage(std::cerr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    Usage(std::cout);
    return 0;
  }
  auto it = Commands().find(cmd);
  if (it == Commands().end()) {
    std::cerr << "sharectl: unknown command " << cmd << "\n";
    Usage(std::cerr);
    return 2;
  }
  // The program name and the command name are dropped: for "sharectl publish domain 7", run gets
  // argc 2 and argv[0] is "domain", so commands read their arguments from index 0.
  return it->second.run(argc - 2, argv + 2);
}
