#pragma once
// The client of the prop server: one connection, requests matched to replies by request
// id, a per-request time-out, and reconnection every RetryConnInterval seconds while the
// line is down (requests then answer ClosedResult at once).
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

// Outcome of one prop operation.
struct Result {
  int8_t Code = 0;
  Error Err;
  Props Data;  // values by prop id, as the reply listed them
  // Codes 0 and 7 are success.
  bool IsOK() const { return (Code == 0 || Code == 7) && !Err; }
};

// Code -1, "client has closed": the connection is down (or the client was closed).
Result ClosedResult();
// Code -1, "request timeout".
Result TimeoutResult();

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Applies the defaults to `config`, dials, and starts the connection. A dial error
  // makes no client.
  static std::pair<std::shared_ptr<Client>, Error> NewClient(Config& config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One prop operation: `data` holds at most 10 entries (more is refused with code -1),
  // only bit 0 of `options` travels, `ext` holds up to three strings. Blocks until the
  // reply, the request time-out or the loss of the connection.
  Result Action(const std::string& opType, uint32_t userID, const Props& data, uint8_t options,
                const std::vector<std::string>& ext);
  // Registers the request id, sends, waits for the reply or the time-out.
  Result Send(const std::string& requestID, Message& msg);
  // Handler of MsgIDOpDataReply: hands the reply to its waiting request.
  Error Recv(Socket& s, Message& msg);
  // Re-establishes the connection; runs on the thread of the receive loop that ended.
  void Reconn();
  // Closes the connection for good (no reconnection).
  void Close();

  bool IsClosed() const { return closed_.load(); }
  const Config& GetConfig() const { return config_; }

 private:
  struct Waiter;
  explicit Client(const Config& config);
  void install(const std::shared_ptr<Socket>& s);
  void failPending();

  Config config_;
  std::chrono::milliseconds timeout_;
  std::shared_mutex mu_;  // guards socket_
  std::shared_ptr<Socket> socket_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopped_{false};  // Close() was called: no more reconnection

  std::mutex pending_mu_;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> pending_;

  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
};

// The process-wide default client. InitClient makes it once; a failed call leaves none,
// so the next call tries again.
Error InitClient(Config config);
std::shared_ptr<Client> DefaultClient();

}  // namespace prop
