#pragma once
// What is left of the framework's former runtime: one io_context driven by N threads
// (N = the container's CPU quota when visible, else the hardware threads, or
// NORVANE_IO_THREADS) and a pool of workers (NORVANE_WORKERS, default 64). norvane's own
// servers and clients no longer use it: their connections live on the shards
// (shards::Runtime). It stays for what still waits with a thread per request: the RPC door
// runs the blocking share operations on its workers until they are coroutines, and the HTTP
// door serves on it until it moves to the shards. Nothing is started until first use.
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace norvane {

namespace asio = boost::asio;

class Runtime {
 public:
  Runtime(unsigned io_threads, unsigned workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& Io() { return io_; }
  asio::thread_pool& Workers() { return workers_; }

  // The process-wide runtime, created on first use and kept until exit.
  static Runtime& Default();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  asio::thread_pool workers_;
};

// CPU quota of the container (cgroup v2 cpu.max or v1 cfs files), rounded up; 0 when
// not limited or not visible.
unsigned CpuQuota();

}  // namespace norvane
