#pragma once
// One TCP connection to the prop server: a send loop draining a bounded queue of encoded
// packets, a receive loop decoding packets and dispatching them by message id, and the
// heartbeat that keeps an idle line alive. Each loop runs on a thread of its own; a caller
// that finds nobody writing writes the queue itself.
//
// Every packet carries the deadline by which it must be on the wire. A peer that stops reading
// fills the socket buffers; once a packet's deadline passes with the line still full the
// connection is closed (and the client's hook redials), so neither a request nor the
// heartbeat ever waits on a wedged server for longer than its time-out.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "prop/config.h"
#include "prop/error.h"
#include "prop/packet.h"

namespace prop {

class Socket;
class SendTicket;
// How far one packet handed to Socket::Send got; its sender asks with Socket::Withdraw.
using Ticket = std::shared_ptr<SendTicket>;
using Handler = std::function<Error(Socket&, Message&)>;
// Called once when the socket closes, with the number of arguments given to Close (the
// client's hook reconnects unless exactly one was given).
using CloseFunc = std::function<void(int nargs)>;

// The heartbeat state, shared by the receive loop and the answer handler.
struct SocketHeartbeat {
  int interval = 0;  // seconds of silence before a heartbeat; 0 disables
  std::atomic<int64_t> startTime{0};  // ms since the epoch
  std::atomic<uint32_t> ts{0};        // elapsed ms carried by the last heartbeat
  std::atomic<uint32_t> delay{0};     // last measured round trip, ms
  std::atomic<bool> sent{false};      // one heartbeat outstanding
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // Takes ownership of the connected descriptor.
  static std::shared_ptr<Socket> NewSocket(int fd, Config& config);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Before Run.
  void SetHandler(uint16_t id, Handler h);
  void SetCloseFunc(CloseFunc f) { closeFunc_ = std::move(f); }

  // Starts the send and receive loops.
  void Run();
  // Encodes and queues the message, to be on the wire by `deadline`; waits for room in the
  // queue until then ("request timeout" when none came). When nobody is writing, the caller
  // writes what is queued itself, at most until the earliest deadline among it. Fails once
  // the socket is closed. `ticket`, when given, follows the packet for Withdraw.
  Error Send(Message& msg, std::chrono::steady_clock::time_point deadline, Ticket* ticket = nullptr);
  // For a sender that stopped waiting (its time-out passed, or the line was lost): takes the
  // packet out of the queue if it is still there, and says whether any byte of it left, that
  // is whether the server may have acted on it. A packet a writer holds is waited for; the
  // writer lets go of it by the packet's deadline.
  bool Withdraw(const Ticket& ticket);
  // The first call closes the connection and calls the close hook with `nargs`.
  void Close(int nargs = 0);
  bool Closed() const { return closed_.load(); }
  std::string RemoteAddr() const { return remote_; }
  const SocketHeartbeat& Heartbeat() const { return hb_; }

  std::string name;  // a label in one log line; empty in this system

 private:
  Socket(int fd, Config& config);
  struct Queued {
    Bytes data;
    std::chrono::steady_clock::time_point deadline;
    Ticket ticket;
  };
  Error send(Message& msg, std::chrono::steady_clock::time_point deadline, Ticket* ticket, bool write_here);
  void sendLoop();
  void drain(std::unique_lock<std::mutex>& lock, bool one_batch);
  void recvLoop();
  void doHandler(Message& msg);
  void heartbeat();
  Error onHeartbeat(Message& msg);

  int fd_;
  std::string remote_;
  size_t capacity_;
  std::chrono::seconds send_timeout_;  // the heartbeat's bound on the wire (the request time-out)
  std::map<uint16_t, Handler> handlerMap_;
  SocketHeartbeat hb_;
  std::mutex hb_mu_;  // one encode of the reused heartbeat message at a time
  Message hb_msg_;
  CloseFunc closeFunc_;

  std::mutex mu_;
  std::condition_variable cv_not_empty_;
  std::condition_variable cv_not_full_;
  std::condition_variable cv_settled_;  // a writer let go of packets (written or dropped)
  std::deque<Queued> sending_;
  bool recv_done_ = false;
  bool send_done_ = false;
  bool writing_ = false;  // a thread is writing queued packets
  std::atomic<bool> closed_{false};
};

// Connects to config.Addr with a 5-second time-out and tunes the socket (SetConn).
// Returns the descriptor.
std::pair<int, Error> Dial(const Config& config);
Error SetConn(int fd, const Config& config);

}  // namespace prop
