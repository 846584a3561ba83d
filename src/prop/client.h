#pragma once
// The client of the prop server: one connection, requests matched to replies by request
// id, a per-request time-out that bounds the whole operation (putting it on the wire
// included), and reconnection in the background while the line is down: first after 100 ms,
// then at doubling intervals up to RetryConnInterval seconds. Meanwhile requests answer
// ClosedResult at once instead of waiting for a dial.
//
// The connection, its table of waiting requests and its redialling belong to one shard of the
// runtime (the client's home), so they take no lock. A request is encoded on the caller's
// thread, then waits for its answer on the home shard as a coroutine: no thread waits for it.
//
//   prop::Result r = co_await client->ActionAsync("share", user, {{15, 100}}, 0, ext);  // a request's coroutine
//   prop::Result r = client->Action("share", user, {{15, 100}}, 0, ext);                // a tool's thread
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "prop/config.h"
#include "prop/error.h"
#include "prop/opdata.h"
#include "prop/packet.h"
#include "prop/socket.h"
#include "shards/runtime.h"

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
  using Clock = std::chrono::steady_clock;

  // Applies the defaults to `config`, dials, and starts the connection on a shard of `rt`
  // (its next in turn). A dial error makes no client. Blocks for the dial: not on a shard.
  static std::pair<std::shared_ptr<Client>, Error> NewClient(Config& config,
                                                             shards::Runtime& rt = shards::Runtime::Default());
  // Applies the defaults to `config` and makes a client that is not connected yet: its
  // requests answer ClosedResult until Connect has succeeded. `rt` must outlive it.
  static std::shared_ptr<Client> New(Config& config, shards::Runtime& rt = shards::Runtime::Default());
  // Dials once, blocking the calling thread (not a shard). When that fails the client goes on
  // dialling in the background (with back-off, until it connects or Close is called; each dial
  // on the runtime's blocking pool) and the dial's error is returned.
  Error Connect();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One prop operation: `data` holds at most 10 entries (more is refused with code -1),
  // only bit 0 of `options` travels, `ext` holds up to three strings. Ends with the reply,
  // the loss of the connection or the request time-out, which bounds the sending too: a line
  // the server stopped reading is closed (and redialled) once it passes.
  //
  // The awaitable form: the arguments are encoded before it returns (they need not outlive
  // the call), the answer is awaited on the home shard and the caller resumes on its own
  // executor. Cancelling the caller does not cut the operation short: its outcome (was it
  // sent?) must be known, and the time-out bounds it anyway.
  asio::awaitable<Result> ActionAsync(const std::string& opType, uint32_t userID, const Props& data, uint8_t options,
                                      const std::vector<std::string>& ext);
  // The same, blocking the calling thread: for tools and the callers that still run on
  // threads of their own. Never on a shard (the test build aborts there).
  Result Action(const std::string& opType, uint32_t userID, const Props& data, uint8_t options,
                const std::vector<std::string>& ext);
  // Registers the request id, sends, waits for the reply; all by `deadline`. The message is
  // encoded before the call returns.
  asio::awaitable<Result> SendAsync(const std::string& requestID, Message& msg, Clock::time_point deadline);
  Result Send(const std::string& requestID, Message& msg, Clock::time_point deadline);
  // Handler of MsgIDOpDataReply, on the home shard: hands the reply to its waiting request.
  Error Recv(Socket& s, Message& msg);
  // Re-establishes the connection in the background (fails what waits, then dials).
  void Reconn();
  // Closes the connection for good (no reconnection). Any thread.
  void Close();

  bool IsClosed() const { return closed_.load(); }
  const Config& GetConfig() const { return config_; }
  // The shard the connection lives on.
  shards::Shard& Home() const { return *home_; }

 private:
  struct Waiter;
  // An operation ready to go: its packet and deadline, or already its result.
  struct Prepared {
    std::string requestID;
    Bytes packet;
    Clock::time_point deadline;
    std::optional<Result> done;
  };
  Client(const Config& config, shards::Runtime& rt);
  Prepared prepareAction(const std::string& opType, uint32_t userID, const Props& data, uint8_t options,
                         const std::vector<std::string>& ext);
  static Prepared prepareSend(const std::string& requestID, Message& msg, Clock::time_point deadline);
  static asio::awaitable<Result> await(std::shared_ptr<Client> self, Prepared p);
  Result wait(Prepared p);
  // On the home shard: registers, queues, waits, and says what became of the operation.
  static asio::awaitable<Result> exchange(std::shared_ptr<Client> self, Prepared p);
  static asio::awaitable<void> redial(std::shared_ptr<Client> self);
  void install(const std::shared_ptr<Socket>& s);
  // On the home shard: makes the socket of a dialled descriptor the client's and starts it.
  // False when the client was closed meanwhile (the socket is closed then).
  bool adopt(int fd);
  // adopt, from a thread that is not the home shard's; waits for it.
  bool adoptFromOutside(int fd);
  void forget(const std::string& requestID, const std::shared_ptr<Waiter>& w);
  void failPending();

  const Config config_;
  const std::chrono::milliseconds timeout_;
  shards::Shard* const home_;
  asio::thread_pool* const blocking_;  // where dials wait
  std::atomic<bool> closed_{true};    // until a connection is in place
  std::atomic<bool> stopped_{false};  // Close() was called: no more reconnection

  // The home shard's.
  std::shared_ptr<Socket> socket_;
  std::unordered_map<std::string, std::shared_ptr<Waiter>> pending_;
  asio::steady_timer* retry_timer_ = nullptr;  // the redial's pause, while it waits
  bool redialling_ = false;
};

// The process-wide default client. InitClient makes it once and dials; when the dial fails
// the error is returned and the client stays, dialling in the background, so later callers
// find it (and fail at once while it is down) instead of dialling again. The dial runs
// outside the lock that guards the default.
Error InitClient(Config config);
std::shared_ptr<Client> DefaultClient();

}  // namespace prop
