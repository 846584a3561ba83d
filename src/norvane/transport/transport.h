#pragma once
// The byte-stream abstraction under servers and clients: a connection (Transporter)
// and a listener (ServerTransporter), made by constructors registered by name. The
// "socket" transporter is plain TCP on the framework's io_context.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "norvane/error.h"

namespace norvane {

namespace asio = boost::asio;

class Transporter {
 public:
  virtual ~Transporter() = default;
  // Opens the connection, blocking until it is open, refused, or `deadline` passes ("dial tcp
  // ADDR: i/o timeout"). A host that is down drops our SYNs without a word: without a time
  // limit the kernel's retries would hold the caller for about two minutes.
  virtual Error Dial(const std::string& network, const std::string& address,
                     std::chrono::steady_clock::time_point deadline) = 0;
  // Reads some bytes. End of stream is ErrEOF(); a read on a closed connection fails
  // with a text holding "use of closed network connection".
  virtual asio::awaitable<std::pair<Error, size_t>> Read(asio::mutable_buffer buf) = 0;
  // Writes every byte of `buf` (one frame or several whole frames).
  virtual asio::awaitable<Error> Write(asio::const_buffer buf) = 0;
  // Writes a part of `buf` (some bytes, unless it fails) and says how much, so that a
  // writer can tell a slow peer from one that stopped reading. By default: all of it.
  virtual asio::awaitable<std::pair<Error, size_t>> WriteSome(asio::const_buffer buf) {
    Error e = co_await Write(buf);
    co_return std::pair{e, e ? size_t{0} : buf.size()};
  }
  // Closes; closing a never-connected or already closed transporter succeeds.
  virtual Error Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  virtual asio::any_io_executor GetExecutor() = 0;
};

class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;
  virtual Error Listen(const std::string& network, const std::string& address) = 0;
  // The next connection, or the listener's error (Temporary() for conditions worth a
  // retry such as running out of descriptors).
  virtual asio::awaitable<std::pair<Error, std::shared_ptr<Transporter>>> Accept() = 0;
  virtual Error Close() = 0;
  virtual std::string Addr() const = 0;  // bound address, after Listen
  // Where the accept loop must run (a listener that is not thread-safe keeps its accepts
  // and its Close on one strand); empty means any thread of the framework's io_context.
  virtual asio::any_io_executor GetExecutor() { return {}; }
};

using TransporterFactory = std::function<std::shared_ptr<Transporter>()>;
using ServerTransporterFactory = std::function<std::shared_ptr<ServerTransporter>()>;

Error RegisterTransporter(const std::string& name, TransporterFactory conn, ServerTransporterFactory listener);
// Empty functions when the name is not registered.
std::pair<TransporterFactory, ServerTransporterFactory> GetTransporter(const std::string& name);
std::string DefaultTransporterName();

// The "socket" transporter's constructors, for wrapping by other transporters.
std::shared_ptr<Transporter> NewSocketTransporter();
std::shared_ptr<ServerTransporter> NewSocketServerTransporter();

}  // namespace norvane
