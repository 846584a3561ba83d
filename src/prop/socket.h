#pragma once
// One TCP connection to the prop server, owned by one shard (an io_context driven by one
// thread): a writer that drains a bounded queue of encoded packets, a reader that decodes
// packets and dispatches them by message id, and a watchdog that sends the heartbeat on an idle
// line and drops one on which a packet stalled half-way. All three are coroutines on the shard
// and everything they share lives there, so none of it takes a lock; only Close, Closed and the
// heartbeat record may be used from other threads.
//
// Every packet carries the deadline by which it must be on the wire. A peer that stops reading
// fills the socket buffers; once a packet's deadline passes with the line still full the
// connection is closed (and the client's hook redials), so neither a request nor the
// heartbeat ever waits on a wedged server for longer than its time-out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "prop/config.h"
#include "prop/error.h"
#include "prop/packet.h"

namespace prop {

namespace asio = boost::asio;

class Socket;
class SendTicket;
// How far one packet handed to Socket::Send got; its sender asks with Socket::Withdraw.
using Ticket = std::shared_ptr<SendTicket>;
using Handler = std::function<Error(Socket&, Message&)>;
// Called once when the socket closes, on its shard, with the number of arguments given to
// Close (the client's hook reconnects unless exactly one was given).
using CloseFunc = std::function<void(int nargs)>;

// The heartbeat state. Atomic so that a status reader on another thread may look at it.
struct SocketHeartbeat {
  int interval = 0;  // seconds of silence before a heartbeat; 0 disables
  std::atomic<int64_t> startTime{0};  // ms since the epoch
  std::atomic<uint32_t> ts{0};        // elapsed ms carried by the last heartbeat
  std::atomic<uint32_t> delay{0};     // last measured round trip, ms
  std::atomic<bool> sent{false};      // one heartbeat outstanding
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  using Executor = asio::io_context::executor_type;
  using Clock = std::chrono::steady_clock;

  // Takes ownership of the connected descriptor; the connection lives on `ex`.
  static std::shared_ptr<Socket> NewSocket(Executor ex, int fd, Config& config);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Before Run.
  void SetHandler(uint16_t id, Handler h);
  void SetCloseFunc(CloseFunc f) { closeFunc_ = std::move(f); }

  // Starts the writer, the reader and the watchdog.
  void Run();

  // On the socket's shard only.
  //
  // Queues an encoded packet, to be on the wire by `deadline`; waits (suspended) for room in
  // the queue until then ("request timeout" when none came). Fails once the socket is closed.
  // `ticket`, when given, follows the packet for Withdraw. The packet's buffer goes back to the
  // pool once written or dropped.
  asio::awaitable<Error> Send(Bytes packet, Clock::time_point deadline, Ticket* ticket = nullptr);
  // For a sender that stopped waiting (its time-out passed, or the line was lost): takes the
  // packet out of the queue if no byte of it has left, and says whether any byte did, that is
  // whether the server may have acted on it. Never waits: the writer's state is settled
  // whenever another coroutine of the shard runs.
  bool Withdraw(const Ticket& ticket);

  // Any thread. The first call closes the connection and calls the close hook with `nargs`
  // (on the shard: at once when called there, else as soon as the shard runs it).
  void Close(int nargs = 0);
  bool Closed() const { return closed_.load(); }
  std::string RemoteAddr() const { return remote_; }
  const SocketHeartbeat& Heartbeat() const { return hb_; }
  Executor GetExecutor() const { return ex_; }

  std::string name;  // a label in one log line; empty in this system

 private:
  Socket(Executor ex, int fd, Config& config);
  struct Queued {
    Bytes data;
    Clock::time_point deadline;
    Ticket ticket;
  };
  static asio::awaitable<void> writeLoop(std::shared_ptr<Socket> self);
  static asio::awaitable<void> readLoop(std::shared_ptr<Socket> self);
  static asio::awaitable<void> watchLoop(std::shared_ptr<Socket> self);
  void closeHere(int nargs);
  void consume(size_t n);
  void wakeRoom();
  // The error the blocking decoder would have met on the bytes at hand had the stream ended
  // there in the way `end` says (a read time-out, end of stream, a socket error).
  Error partialError(const Error& end, bool eof);
  // Ends the reader (logging `err` as the receive loop always has) and closes the socket.
  void endReading(const Error& err);
  void doHandler(Message& msg);
  asio::awaitable<void> heartbeat();
  Error onHeartbeat(Message& msg);
  bool stopped() const { return recv_done_ || send_done_ || closed_; }

  Executor ex_;
  asio::ip::tcp::socket sock_;
  std::string remote_;
  size_t capacity_;
  std::chrono::seconds send_timeout_;  // the heartbeat's bound on the wire (the request time-out)
  std::map<uint16_t, Handler> handlerMap_;
  SocketHeartbeat hb_;
  Message hb_msg_;
  CloseFunc closeFunc_;
  std::atomic<bool> closed_{false};

  // The rest belongs to the shard.
  std::deque<Queued> sending_;
  size_t head_written_ = 0;  // bytes of sending_.front() already on the wire
  asio::steady_timer wake_writer_;
  bool writer_idle_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> room_waiters_;
  bool recv_done_ = false;
  bool send_done_ = false;

  // The reader's bytes: [rbegin_, rend_) of rbuf_ are received and not decoded yet.
  Bytes rbuf_;
  size_t rbegin_ = 0, rend_ = 0;
  Decoder decoder_;
  size_t in_message_ = 0;  // bytes decoded of a message whose next chunk is still to come
  Clock::time_point message_deadline_;  // when the message being waited for counts as late
  asio::steady_timer watchdog_;
};

// Connects to config.Addr with a 5-second time-out and tunes the socket (SetConn). Blocks the
// calling thread: never call it on a shard. Returns the descriptor (non-blocking).
std::pair<int, Error> Dial(const Config& config);
Error SetConn(int fd, const Config& config);

}  // namespace prop
