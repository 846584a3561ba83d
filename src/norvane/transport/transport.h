#pragma once
// The byte-stream abstraction under servers and clients: a connection (Transporter)
// and a listener (ServerTransporter), made by constructors registered by name. The
// "socket" transporter is plain TCP. Every object lives on the io_context it was made for
// (a shard: one thread), so its socket is only ever touched by that thread; Close is the one
// operation other threads may call.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>

#include "norvane/error.h"

namespace norvane {

namespace asio = boost::asio;

class Transporter {
 public:
  virtual ~Transporter() = default;
  // Opens the connection: resolves to an open connection, a refusal, or "dial tcp ADDR: i/o
  // timeout" once `deadline` passes. A host that is down drops our SYNs without a word:
  // without a time limit the kernel's retries would hold the caller for about two minutes.
  // Called from a coroutine running on GetExecutor().
  virtual asio::awaitable<Error> Dial(const std::string& network, const std::string& address,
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
  // Writes what the connection takes right now without waiting, on its executor's thread: the
  // bytes written (0 when none fit, or when the transporter cannot write without waiting), or
  // the error. A writer tries this first and waits in WriteSome only for the rest, which saves a
  // trip through the executor's queue per write.
  virtual std::pair<Error, size_t> TryWrite(asio::const_buffer buf) {
    (void)buf;
    return {Error(), 0};
  }
  // Closes, from any thread (the close itself runs on the connection's executor); closing a
  // never-connected or already closed transporter succeeds.
  virtual Error Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // The executor of the io_context the connection lives on.
  virtual asio::any_io_executor GetExecutor() = 0;
};

class ServerTransporter {
 public:
  virtual ~ServerTransporter() = default;
  virtual Error Listen(const std::string& network, const std::string& address) = 0;
  // The next connection, placed on `on` (the shard that will serve it for its life), or the
  // listener's error (Temporary() for conditions worth a retry such as running out of
  // descriptors). Called from a coroutine running on GetExecutor().
  virtual asio::awaitable<std::pair<Error, std::shared_ptr<Transporter>>> Accept(asio::io_context& on) = 0;
  // Closes the listener and waits until it is closed; from any thread.
  virtual Error Close() = 0;
  virtual std::string Addr() const = 0;  // bound address, after Listen
  // Where the accept loop runs: the io_context the listener was made for.
  virtual asio::any_io_executor GetExecutor() = 0;
};

// Constructors of a connection and of a listener living on the given io_context.
using TransporterFactory = std::function<std::shared_ptr<Transporter>(asio::io_context&)>;
using ServerTransporterFactory = std::function<std::shared_ptr<ServerTransporter>(asio::io_context&)>;

Error RegisterTransporter(const std::string& name, TransporterFactory conn, ServerTransporterFactory listener);
// Empty functions when the name is not registered.
std::pair<TransporterFactory, ServerTransporterFactory> GetTransporter(const std::string& name);
std::string DefaultTransporterName();

// The "socket" transporter's constructors, for wrapping by other transporters.
std::shared_ptr<Transporter> NewSocketTransporter(asio::io_context& io);
std::shared_ptr<ServerTransporter> NewSocketServerTransporter(asio::io_context& io);

}  // namespace norvane
