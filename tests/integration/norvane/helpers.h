#pragma once
// Shared pieces of the norvane integration tests: a test service, a server running on
// a free port, a raw frame socket, log capture and child processes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "norvane/log.h"
#include "norvane/protocol/tcp.h"
#include "norvane/server.h"
#include "proto/mch.pb.h"
#include "shards/runtime.h"
#include "test_env.h"

namespace norvane::testing {

using namespace std::chrono_literals;

using share::testing::Eventually;

// Echo: name back, desc = the server's id, notify_endpoint = metadata "trace"; while the
// service is held (Hold/Release), Echo waits. Sleep: sleeps `name` milliseconds (`started`
// counts the sleeps begun). Fail: returns an error.
struct TestService {
  std::string id;
  std::atomic<int> calls{0};
  std::atomic<int> started{0};
  std::atomic<int> echoed_on_shard{0};  // Echo calls that ran on a shard (inline), not the blocking pool
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool held = false;
  void Hold() {
    std::lock_guard l(hold_mu);
    held = true;
  }
  void Release() {
    std::lock_guard l(hold_mu);
    held = false;
    hold_cv.notify_all();
  }
  Error Echo(const CallContext& ctx, const pb::ArgMch& a, pb::MchInfo* r) {
    {
      std::unique_lock l(hold_mu);
      hold_cv.wait(l, [this] { return !held; });
    }
    calls++;
    if (shards::Current() != nullptr) echoed_on_shard++;
    r->set_name(a.name());
    r->set_desc(id);
    if (ctx.meta && ctx.meta->count("trace")) r->set_notify_endpoint(ctx.meta->at("trace"));
    return {};
  }
  Error Sleep(const CallContext&, const pb::ArgMch& a, pb::MchInfo* r) {
    started++;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(a.name())));
    calls++;
    r->set_name(a.name());
    r->set_desc(id);
    return {};
  }
  Error Fail(const CallContext&, const pb::ArgMch& a, pb::MchInfo*) {
    calls++;
    return Error("boom: " + a.name());
  }
  Methods<TestService> Table() {
    return Methods<TestService>(this, "TestService")
        .Add("Echo", &TestService::Echo)
        .Add("Sleep", &TestService::Sleep)
        .Add("Fail", &TestService::Fail);
  }
};

struct LogCapture {
  LogCapture() {
    SetLogSink([this](LogLevel, std::string_view t) {
      std::lock_guard l(mu);
      lines.emplace_back(t);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  int Count(const std::string& part) {
    std::lock_guard l(mu);
    int n = 0;
    for (const auto& s : lines) n += s.find(part) != std::string::npos;
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A norvane server serving a TestService on 127.0.0.1:<free port> in its own thread.
class RunningServer {
 public:
  RunningServer(const std::string& name, std::string id, std::initializer_list<Option> opts = {},
                std::vector<std::shared_ptr<ServerFilter>> filters = {}) {
    svc.id = std::move(id);
    auto [s, err] = Server::NewServer(name, opts);
    EXPECT_FALSE(err) << err.Text();
    server = std::move(s);
    for (auto& f : filters) server->AddFilter(f);
    EXPECT_FALSE(server->Register(svc.Table()));
    port = share::testing::FreePort();
    addr = "127.0.0.1:" + std::to_string(port);
    thread = std::thread([this] { serve_err = server->Serve("tcp", addr); });
    EXPECT_TRUE(share::testing::WaitForPort("127.0.0.1", port, 20s));
  }
  ~RunningServer() { Stop(); }
  Error Stop() {
    Error e;
    if (thread.joinable()) {
      e = server->Close();
      thread.join();
    }
    return e;
  }

  TestService svc;
  std::unique_ptr<Server> server;
  uint16_t port = 0;
  std::string addr;
  std::thread thread;
  Error serve_err;
};

// A blocking TCP socket that speaks frames, for looking at the wire directly.
class RawConn {
 public:
  // `rcvbuf` > 0 makes the receive buffer that small (before connecting, so that the
  // window stays small): a peer that does not read fills up quickly.
  explicit RawConn(uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~RawConn() { ::close(fd_); }
  void SendRaw(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
  // Sends what the peer takes before it goes away; false when not all of it.
  bool TrySendRaw(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void Send(const Message& m) {
    std::string out;
    ASSERT_FALSE(TcpProtocol().EncodeMessage(m, out));
    SendRaw(out);
  }
  // The next frame, or false when nothing whole arrived within `timeout` (or EOF).
  bool Recv(Message& m, std::chrono::milliseconds timeout = 3s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto r = TcpProtocol().TryDecode({reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()}, m,
                                       kDefaultMaxMessageLength);
      if (r.status == DecodeStatus::kOk) {
        buf_.erase(0, r.consumed);
        return true;
      }
      if (r.status == DecodeStatus::kError) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, n);
    }
  }
  bool Eof() const { return eof_; }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

inline Message Request(uint64_t seq, const std::string& service, const std::string& method,
                       const google::protobuf::MessageLite& arg) {
  Message m;
  m.SetSeq(seq);
  m.SetType(kTypeRequest);
  m.SetService(service);
  m.SetMethod(method);
  arg.SerializeToString(&m.data);
  return m;
}

inline pb::ArgMch Arg(const std::string& name) {
  pb::ArgMch a;
  a.set_name(name);
  return a;
}

// A child process with its output in a file; killed when this goes away.
class Process {
 public:
  Process(const std::string& path, std::vector<std::string> args) {
    log_ = ::testing::TempDir() + "proc_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++) + ".log";
    std::vector<char*> argv;
    args.insert(args.begin(), path);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ), 0) << path;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { Stop(); }
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::string Output() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_;
};

// An address that never answers a SYN, as a host that is down but still listed: a local
// listener whose accept queue is full (backlog 0, one connection never accepted), so the
// kernel drops every further SYN and a blocking connect would wait out its retries (minutes).
class Blackhole {
 public:
  Blackhole() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    addr = "127.0.0.1:" + std::to_string(port_);
    // The first connection fills the queue; a second must then not get through.
    filler_ = Connect(2s);
    EXPECT_GE(filler_, 0) << "the first connection to the blackhole was not taken";
    int probe = Connect(300ms);
    EXPECT_LT(probe, 0) << "the blackhole answers SYNs: its accept queue is not full";
    if (probe >= 0) ::close(probe);
  }
  ~Blackhole() {
    if (filler_ >= 0) ::close(filler_);
    ::close(lfd_);
  }
  // Connections to it now in SYN-SENT (a dial waiting for an answer), from /proc/net/tcp.
  int SynSent() const {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    char want[16];
    std::snprintf(want, sizeof want, "0100007F:%04X", port_);
    int n = 0;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      if (remote == want && state == "02") ++n;
    }
    return n;
  }
  std::string addr;

 private:
  // A non-blocking connect given `wait` to complete: the socket, or -1.
  int Connect(std::chrono::milliseconds wait) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0) {
      return fd;
    }
    ::close(fd);
    return -1;
  }
  int lfd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

// Runs `f` on a thread of its own and gives its result if it returns within `limit`. A dial
// without a time limit would hold the test for minutes; this ends the process instead.
template <class F>
auto Within(std::chrono::milliseconds limit, F f) {
  auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
  auto fut = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after " << limit.count() << " ms";
    std::_Exit(1);
  }
  return fut.get();
}

}  // namespace norvane::testing
