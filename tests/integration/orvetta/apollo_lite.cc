/*
 * Runs the real apollo-lite binary as a child process for the tests, along with a scratch folder
 * to serve and a way to capture standard output. The ApolloLite constructor returns only once the
 * port accepts connections, so a test can connect at once. Each object undoes its own effects in
 * its destructor: folder, process, log and descriptor.
 */
#include "apollo_lite.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_env.h"

extern char** environ;

namespace orvetta::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvetta-it.XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& text) const {
  auto tmp = path_ / ("." + name + ".tmp");
  // The unnamed stream is closed at the end of this statement, so the text is complete before the
  // rename.
  std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(tmp, path_ / name);
}

StdoutToFile::StdoutToFile(std::filesystem::path path) : path_(std::move(path)) {
  // Text still buffered belongs to the old destination, so it is flushed before the descriptor
  // changes.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

StdoutToFile::~StdoutToFile() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
}

std::string StdoutToFile::Text() const {
  std::ifstream in(path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ApolloLite::ApolloLite(const std::filesystem::path& dir, int hold_seconds, uint16_t port) {
  port_ = port != 0 ? port : share::testing::FreePort();
  // Kept beside the served folder, not in it: /tmp/x on port 9000 logs to /tmp/x-apollo-9000.log.
  log_ = dir.parent_path() / (dir.filename().string() + "-apollo-" + std::to_string(port_) + ".log");
  std::string bin = share::testing::BinDir() + "/tools/apollo-lite/apollo-lite";
  std::vector<std::string> args = {bin,      "--listen",  "127.0.0.1:" + std::to_string(port_),
                                   "--dir",  dir.string(), "--hold",
                                   std::to_string(hold_seconds), "--scan-ms", "50"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int rc = ::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + bin);
  if (!share::testing::WaitForPort("127.0.0.1", port_, std::chrono::seconds(10))) {
    // A throwing constructor gets no destructor call, so the child is ended here.
    Stop();
    throw std::runtime_error("apollo-lite did not come up on port " + std::to_string(port_));
  }
}

ApolloLite::~ApolloLite() {
  Stop();
  std::error_code ec;
  std::filesystem::remove(log_, ec);
}

void ApolloLite::Stop() {
  // Makes a second Stop harmless, and keeps kill from getting -1, which means every process.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ApolloLite::Log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvetta::testing
