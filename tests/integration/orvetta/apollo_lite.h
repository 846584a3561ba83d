#pragma once
// Test helpers: a running apollo-lite over a private folder, and a scratch folder.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace orvetta::testing {

// A fresh folder under the temp dir, removed with its content at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes a file atomically (write beside, then rename), as an editor saving it would.
  void Write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// apollo-lite serving `dir`; stopped (SIGTERM, then waited for) at destruction.
class ApolloLite {
 public:
  explicit ApolloLite(const std::filesystem::path& dir, int hold_seconds = 2, uint16_t port = 0);
  ~ApolloLite();
  void Stop();
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  // Its request log so far.
  std::string Log() const;

 private:
  std::filesystem::path log_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Standard output sent to a file for the object's life, readable while it is being written.
class StdoutToFile {
 public:
  explicit StdoutToFile(std::filesystem::path path);
  ~StdoutToFile();
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;
  std::string Text() const;

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

}  // namespace orvetta::testing
