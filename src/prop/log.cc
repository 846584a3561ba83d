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

// Never destroyed: a connection's thread (a reconnection, say) may still log while exit() runs
// the destructors of statics.
std::shared_mutex& Mu() {
  static auto* const mu = new std::shared_mutex;
  return *mu;
}
std::shared_ptr<Logger>& Installed() {
  static auto* const logger = new std::shared_ptr<Logger>;
  return *logger;
}

}  // namespace

void SetLogger(std::shared_ptr<Logger> logger) {
  std::unique_lock lock(Mu());
  Installed() = std::move(logger);
}

std::shared_ptr<Logger> GetLogger() {
  {
    std::shared_lock lock(Mu());
    if (Installed()) return Installed();
  }
  static const auto* const console = new std::shared_ptr<Logger>(std::make_shared<ConsoleLogger>());
  return *console;
}

}  // namespace prop
