// propsrv: the prop server for development and tests. OpData against in-memory balances
// per user and prop; heartbeats answered.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "propsrv/server.h"

namespace {

const char* kUsage =
    "usage: propsrv [--listen HOST:PORT] [--fail-code N] [--silent] [--reply-delay MS]\n"
    "  --listen HOST:PORT where to serve (default 127.0.0.1:9400)\n"
    "  --fail-code N      answer every operation with result code N and change nothing\n"
    "                     (1..8 are the protocol's failure codes; 7 is a success)\n"
    "  --silent           read everything and answer nothing, heartbeats included\n"
    "  --reply-delay MS   answer operations MS milliseconds late\n";

// Accepts a whole decimal number from -128 to 1000000, a range wide enough for both options; each
// caller narrows it further. "12ms" fails because end stops at the m, and "" fails on the first
// test. A number too large for long is clamped by strtol and then falls outside the range. The
// output is written only on success.
bool ParseInt(const char* s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < -128 || v > 1000000) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9400";
  propsrv::Options opts;
  opts.log_ops = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the word after the option and advances i, so the loop does not read that word as an
    // option of its own.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--listen") {
      listen = value();
    } else if (a == "--fail-code") {
      // The server sends the code as one signed byte, hence the upper limit of 127.
      if (!ParseInt(value(), opts.fail_code) || opts.fail_code < -128 || opts.fail_code > 127) {
        std::fprintf(stderr, "--fail-code takes a code from -128 to 127\n");
        return 2;
      }
    } else if (a == "--silent") {
      opts.silent = true;
    } else if (a == "--reply-delay") {
      if (!ParseInt(value(), opts.reply_delay_ms) || opts.reply_delay_ms < 0) {
        std::fprintf(stderr, "--reply-delay takes milliseconds\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // The signals are blocked before Listen starts any thread, because threads inherit the mask.
  // Otherwise SIGTERM could be delivered to a server thread and end the process without Stop.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [server, err] = propsrv::Server::Listen(listen, opts);
  if (err) {
    std::fprintf(stderr, "propsrv: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("propsrv listening on %s\n", listen.c_str());
  // Output to a pipe or file is buffered, so without the flush a script waiting for this line
  // might not see it.
  std::fflush(stdout);
  int sig = 0;
  // Main sleeps here while the server's threads work; Stop then joins them before the process
  // ends.
  sigwait(&set, &sig);
  server->Stop();
  return 0;
}
