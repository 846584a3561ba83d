#include "prop/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace prop {
namespace {

// Plain lines on standard error: "YYYY/MM/DD hh:mm:ss LEVEL text".
class ConsoleLogger : public Logger {
 public:
  void Debugf(std::string_view text) override { write("DEBUG", text); }
  void Infof(std::string_view text) override { write("INFO", text); }
  void Warnf(std::string_view text) override { write("WARN", text); }
  void Errorf(std::string_view text) override { write("ERROR", text); }

 private:
  static void write(const char* level, std::string_view text) {
    char ts[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
    std::string line = fmt::format("{} {} [prop] {}\n", ts, level, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::shared_mutex g_mu;
std::shared_ptr<Logger> g_logger;

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  std::unique_lock lock(g_mu);
  g_logger = std::move(logger);
}

std::shared_ptr<Logger> GetLogger() {
  {
    std::shared_lock lock(g_mu);
    if (g_logger) return g_logger;
  }
  static const std::shared_ptr<Logger> console = std::make_shared<ConsoleLogger>();
  return console;
}

}  // namespace prop
