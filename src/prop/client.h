#pragma once
// The client of the prop server: one connection, requests matched to replies by request
// id, a per-request time-out that bounds the whole operation (putting it on the wire
// included), and reconnection in the background while the line is down: first after 100 ms,
// then at doubling intervals up to RetryConnInterval seconds. Meanwhile requests answer
// ClosedResult at once instead of waiting for a dial.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "prop/config.h"
#include "prop/error.h"
#include "prop/opdata.h"
#include "prop/packet.h"
#include "prop/socket.h"

namespace prop {

// How far an operation got. A caller that keeps a claim for a retry needs to know whether
// the server may have applied an operation that did not come back as a success.
enum class Delivery : uint8_t {
  Answered,  // the server answered; Code is its answer
  NotSent,   // no byte of it left this process: the server never saw it
  Unknown,   // it was sent (wholly or in part) and no answer came: it may have been applied
};

// Outcome of one prop operation.
struct Result {
  int8_t Code = 0;
  Error Err;
  Props Data;  // values by prop id, as the reply listed them
  Delivery Delivered = Delivery::Answered;
  // Codes 0 and 7 are success.
  bool IsOK() const { return (Code == 0 || Code == 7) && !Err; }
};

// Code -1, "client has closed": the connection is down (or the client was closed).
Result ClosedResult(Delivery delivered = Delivery::NotSent);
// Code -1, "request timeout": no answer in time.
Result TimeoutResult(Delivery delivered = Delivery::Unknown);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Applies the defaults to `config`, dials, and starts the connection. A dial error
  // makes no client.
  static std::pair<std::shared_ptr<Client>, Error> NewClient(Config& config);
  // Applies the defaults to `config` and makes a client that is not connected yet: its
  // requests answer ClosedResult until Connect has succeeded.
  static std::shared_ptr<Client> New(Config& config);
  // Dials once. When that fails the client goes on dialling in the background (with back-off,
  // until it connects or Close is called) and the dial's error is returned.
  Error Connect();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One prop operation: `data` holds at most 10 entries (more is refused with code -1),
  // only bit 0 of `options` travels, `ext` holds up to three strings. Blocks until the
  // reply, the loss of the connection or the request time-out, which bounds the sending
  // too: a line the server stopped reading is closed (and redialled) once it passes.
  Result Action(const std::string& opType, uint32_t userID, const Props& data, uint8_t options,
                const std::vector<std::string>& ext);
  // Registers the request id, sends, waits for the reply; all by `deadline`.
  Result Send(const std::string& requestID, Message& msg, std::chrono::steady_clock::time_point deadline);
  // Handler of MsgIDOpDataReply: hands the reply to its waiting request.
  Error Recv(Socket& s, Message& msg);
  // Re-establishes the connection; runs on the thread of the receive loop that ended (or on
  // the background dialler Connect starts).
  void Reconn();
  // Closes the connection for good (no reconnection).
  void Close();

  bool IsClosed() const { return closed_.load(); }
  const Config& GetConfig() const { return config_; }

 private:
  struct Waiter;
  explicit Client(const Config& config);
  void install(const std::shared_ptr<Socket>& s);
  // Makes the socket of a dialled descriptor the client's and starts it. False when the
  // client was closed meanwhile (the socket is closed then).
  bool adopt(int fd);
  void failPending();

  Config config_;
  std::chrono::milliseconds timeout_;
  std::shared_mutex mu_;  // guards socket_
  std::shared_ptr<Socket> socket_;
  std::atomic<bool> closed_{true};  // until a connection is in place
  std::atomic<bool> stopped_{false};  // Close() was called: no more reconnection

  std::mutex pending_mu_;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> pending_;

  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
};

// The process-wide default client. InitClient makes it once and dials; when the dial fails
// the error is returned and the client stays, dialling in the background, so later callers
// find it (and fail at once while it is down) instead of dialling again. The dial runs
// outside the lock that guards the default.
Error InitClient(Config config);
std::shared_ptr<Client> DefaultClient();

}  // namespace prop
