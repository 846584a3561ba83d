#pragma once
// The RPC server: listens, announces itself in the registry, reads frames from every
// connection, runs each request as a coroutine and writes responses back in completion order.
//
// Each accepted connection is placed on one shard (shards::Runtime) for its life: its read
// loop, the coroutine of each of its requests from frame to answer, and its writes all run on
// that shard's thread, so nothing of a connection takes a lock. Coroutine methods run there
// inline; synchronous methods, which may block, run on the runtime's blocking pool and are
// awaited (or inline as well, for a server built WithInlineHandlers). Every request that wants
// an answer gets exactly one: a method that throws, or a handler chain that returns without
// answering, is answered with a system error (status 1) naming the method.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cxxabi.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <google/protobuf/message.h>

#include "norvane/context.h"
#include "norvane/error.h"
#include "norvane/log.h"
#include "norvane/options.h"
#include "norvane/protocol/protocol.h"
#include "norvane/transport/transport.h"

namespace norvane {

class TransportServer;

struct HandleResult {
  bool write = false;  // write the response
  Error err;           // write an error response instead
};

using ServeFunc = std::function<Error(const std::string& network, const std::string& address)>;
using ServeTransportFunc = std::function<asio::awaitable<void>(TransportServer&, std::shared_ptr<Transporter>)>;
// One request, as a coroutine on the connection's shard. The references stay valid until it
// completes.
using RequestHandlerFunc = std::function<asio::awaitable<HandleResult>(const CallContext&, Message& request,
                                                                      Message& response, Transporter& conn)>;
using CloseFunc = std::function<Error()>;

// Hooks around the four stages of a server's life. Each returns the function it is
// given or one that wraps it; the first filter added is the outermost.
class ServerFilter {
 public:
  virtual ~ServerFilter() = default;
  virtual CloseFunc FilterClose(CloseFunc next) { return next; }
  virtual RequestHandlerFunc FilterRequestHandler(RequestHandlerFunc next) { return next; }
  virtual ServeFunc FilterServe(ServeFunc next) { return next; }
  virtual ServeTransportFunc FilterServeTransport(ServeTransportFunc next) { return next; }
};

// 0 active, 1 closing, 2 closed.
class Status {
 public:
  bool IsActive() const { return v_.load() == 0; }
  bool IsClosed() const { return v_.load() == 2; }
  bool IsClosing() const { return v_.load() > 0; }
  void ToClosed() { v_.exchange(2); }
  void ToClosing() { v_.exchange(1); }

 private:
  std::atomic<int32_t> v_{0};
};

// Requests in progress; Close waits until none is left. The count changes under the lock:
// the last Done notifies while holding it, so a Close that sees zero (and then destroys the
// server) cannot meet a Done still touching the condition variable.
class RequestCounter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  // Blocks the calling thread.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// Something the transport server can ask to close once its queued output is written.
class DrainCloser {
 public:
  virtual ~DrainCloser() = default;
  virtual void CloseWhenDrained() = 0;
};

// Next accept back-off: 5 ms, then doubling, at most 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds prev);

class TransportServer {
 public:
  TransportServer(std::string name, ServeTransportFunc handler, Options options);

  Error Serve(const std::string& network, const std::string& address);
  Error Close();
  void AddFilter(std::shared_ptr<ServerFilter> f) { filters_.push_back(std::move(f)); }
  const ServiceInfo& GetInfo() const { return info_; }
  const Options& GetOptions() const { return options_; }
  ServerTransporter& GetServerTransporter() { return *tr_; }
  const std::vector<std::shared_ptr<ServerFilter>>& Filters() const { return filters_; }

  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // Connections accepted and not yet closed.
  size_t ConnectionCount() const {
    std::lock_guard l(conns_mu_);
    return conns_.size();
  }
  RequestCounter& Requests() { return wg_; }
  const Status& GetStatus() const { return status_; }
  // Bound address of the listener (useful with port 0).
  std::string ListenAddr() const { return tr_->Addr(); }
  void Track(const std::shared_ptr<DrainCloser>& c);
  void Untrack(DrainCloser* c);

 private:
  Error serve(const std::string& network, const std::string& address);
  Error close();
  asio::awaitable<Error> acceptLoop(ServeTransportFunc handler);
  static asio::awaitable<void> runConnection(TransportServer* ts, ServeTransportFunc handler,
                                             std::shared_ptr<Transporter> conn);

  ServiceInfo info_;
  Options options_;
  std::shared_ptr<ServerTransporter> tr_;
  ServeTransportFunc handler_;
  std::vector<std::shared_ptr<ServerFilter>> filters_;
  Status status_;
  std::atomic<bool> cancelled_{false};
  RequestCounter wg_;
  RequestCounter loops_;  // the accept loop and the connection loops still running
  mutable std::mutex conns_mu_;
  std::unordered_map<DrainCloser*, std::weak_ptr<DrainCloser>> conns_;
};

// One callable method: how to make its argument and reply, and how to call it. Exactly one of
// `call` (a synchronous method, which may block) and `call_async` (a coroutine method, which
// runs on the request's shard and must not block) is set.
struct MethodEntry {
  std::string name;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> new_arg;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> new_reply;
  std::function<Error(const CallContext&, const google::protobuf::MessageLite& arg,
                      google::protobuf::MessageLite* reply)>
      call;
  std::function<asio::awaitable<Error>(const CallContext&, const google::protobuf::MessageLite& arg,
                                       google::protobuf::MessageLite* reply)>
      call_async;
  bool is_dummy_reply = false;  // the reply is an empty record: never encoded
};

std::string TypeName(const std::type_info& t);

// The registration table of a service object. A method is callable only if it has the
// shape (call context, argument, reply pointer) -> Error, or is a coroutine of that shape
// returning asio::awaitable<Error>, where argument and reply are protobuf messages; any other
// shape is logged and skipped, checked in this order: parameter count, context first,
// argument type, reply is a pointer, reply type, result count, result type.
template <class T>
class Methods {
 public:
  explicit Methods(T* receiver, std::string type_name = TypeName(typeid(T)))
      : rcvr_(receiver), type_name_(std::move(type_name)) {}

  template <class Ret, class... P>
  Methods& Add(const std::string& name, Ret (T::*fn)(P...)) {
    return add<Ret, P...>(name, [fn](T* r, auto&&... a) { return (r->*fn)(std::forward<decltype(a)>(a)...); });
  }
  template <class Ret, class... P>
  Methods& Add(const std::string& name, Ret (T::*fn)(P...) const) {
    return add<Ret, P...>(name, [fn](T* r, auto&&... a) { return (r->*fn)(std::forward<decltype(a)>(a)...); });
  }

  const std::vector<MethodEntry>& Entries() const { return entries_; }
  const std::string& TypeNameText() const { return type_name_; }

 private:
  template <class X>
  static constexpr bool IsMessage = std::is_base_of_v<google::protobuf::MessageLite, X>;

  template <class Ret>
  static constexpr int OutCount() {
    if constexpr (std::is_void_v<Ret>) return 0;
    else if constexpr (requires { std::tuple_size<Ret>::value; }) return static_cast<int>(std::tuple_size<Ret>::value);
    else return 1;
  }

  template <class Ret, class... P, class F>
  Methods& add(const std::string& name, F invoke) {
    constexpr size_t n = sizeof...(P);
    if constexpr (n != 3) {
      Errorf("norvane.suitableMethods: method {} has {} input parameters; needs exactly four", Quote(name), n + 1);
      return *this;
    } else {
      using C = std::tuple_element_t<0, std::tuple<P...>>;
      using A = std::tuple_element_t<1, std::tuple<P...>>;
      using R = std::tuple_element_t<2, std::tuple<P...>>;
      using ABase = std::remove_cvref_t<std::remove_pointer_t<std::remove_cvref_t<A>>>;
      using RBase = std::remove_cv_t<std::remove_pointer_t<R>>;
      if constexpr (!std::is_same_v<std::remove_cvref_t<C>, CallContext> ||
                    (std::is_reference_v<C> && !std::is_const_v<std::remove_reference_t<C>>)) {
        Errorf("norvane.suitableMethods: method {} must use norvane::CallContext as the first parameter", name);
        return *this;
      } else if constexpr (!IsMessage<ABase> ||
                           (std::is_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>)) {
        Errorf("norvane.suitableMethods: argument type of method {} is not exported: {}", Quote(name),
               Quote(TypeName(typeid(A))));
        return *this;
      } else if constexpr (!std::is_pointer_v<R>) {
        Errorf("norvane.suitableMethods: reply type of method {} is not a pointer: {}", Quote(name),
               Quote(TypeName(typeid(R))));
        return *this;
      } else if constexpr (!IsMessage<RBase> || std::is_const_v<std::remove_pointer_t<R>>) {
        Errorf("norvane.suitableMethods: reply type of method {} is not exported: {}", Quote(name),
               Quote(TypeName(typeid(R))));
        return *this;
      } else if constexpr (OutCount<Ret>() != 1) {
        Errorf("norvane.suitableMethods: method {} has {} output parameters; needs exactly one", Quote(name),
               OutCount<Ret>());
        return *this;
      } else if constexpr (!std::is_same_v<Ret, Error> && !std::is_same_v<Ret, asio::awaitable<Error>>) {
        Errorf("norvane.suitableMethods: return type of method {} is {}, must be error", Quote(name),
               Quote(TypeName(typeid(Ret))));
        return *this;
      } else {
        MethodEntry e;
        e.name = name;
        e.new_arg = [] { return std::unique_ptr<google::protobuf::MessageLite>(new ABase()); };
        e.new_reply = [] { return std::unique_ptr<google::protobuf::MessageLite>(new RBase()); };
        T* rcvr = rcvr_;
        auto call = [rcvr, invoke](const CallContext& ctx, const google::protobuf::MessageLite& arg,
                                   google::protobuf::MessageLite* reply) -> Ret {
          const auto& a = static_cast<const ABase&>(arg);
          if constexpr (std::is_pointer_v<std::remove_cvref_t<A>>) {
            return invoke(rcvr, ctx, const_cast<ABase*>(&a), static_cast<RBase*>(reply));
          } else {
            return invoke(rcvr, ctx, a, static_cast<RBase*>(reply));
          }
        };
        if constexpr (std::is_same_v<Ret, Error>) {
          e.call = std::move(call);
        } else {
          e.call_async = std::move(call);
        }
        if constexpr (std::is_base_of_v<google::protobuf::Message, RBase>) {
          e.is_dummy_reply = RBase::descriptor()->field_count() == 0;
        }
        entries_.push_back(std::move(e));
        return *this;
      }
    }
  }

  T* rcvr_;
  std::string type_name_;
  std::vector<MethodEntry> entries_;
};

class Server {
 public:
  // Fails with "protocol undefined", "codec undefined" or "transporter undefined".
  static std::pair<std::unique_ptr<Server>, Error> NewServer(const std::string& name,
                                                             std::initializer_list<Option> opts = {});
  static std::pair<std::unique_ptr<Server>, Error> NewServerWithOptions(const std::string& name, Options options);
  ~Server();

  // Registers the object as the service named after the server.
  template <class T>
  Error Register(const Methods<T>& methods, const std::map<std::string, std::string>& metadata = {}) {
    (void)metadata;  // accepted for compatibility, not used
    return registerEntries(methods.TypeNameText(), methods.Entries());
  }
  void AddFilter(std::shared_ptr<ServerFilter> f) { ts_->AddFilter(std::move(f)); }
  // Blocks while serving; returns "connection is closed" after Close.
  Error Serve(const std::string& network, const std::string& address);
  Error Close();
  const Options& GetOptions() const { return options_; }
  TransportServer& Transport() { return *ts_; }
  // Client connections being served now.
  size_t ConnectionCount() const { return ts_->ConnectionCount(); }
  // Bound listener address, e.g. "[::]:40123"; its port is what tests dial.
  std::string ListenAddr() const { return ts_->ListenAddr(); }

 private:
  struct Service {
    std::string name;
    std::unordered_map<std::string, MethodEntry> methods;
  };
  class Conn;

  class Answer;

  Server(std::string name, Options options);
  Error registerEntries(const std::string& type_name, const std::vector<MethodEntry>& entries);
  asio::awaitable<void> serveTransport(TransportServer& ts, std::shared_ptr<Transporter> conn);
  // One request's coroutine, from its decoded frame to its answer.
  asio::awaitable<void> serveRequest(TransportServer& ts, std::shared_ptr<Conn> c, std::unique_ptr<Message> req);
  asio::awaitable<HandleResult> requestHandle(const CallContext& ctx, Message& req, Message& resp, Transporter& conn);
  void writeErrorResponse(Conn& c, Message& resp, const Error& err);
  void writeMessage(Conn& c, Message& resp);
  void startSweeper();
  void stopSweeper();

  std::string name_;
  Options options_;
  std::shared_ptr<Protocol> protocol_;
  std::shared_ptr<const Codec> codec_;
  std::shared_ptr<MessagePool> mp_;
  std::shared_mutex services_mu_;
  std::unordered_map<std::string, std::shared_ptr<const Service>> service_map_;
  RequestHandlerFunc req_handler_;
  std::unique_ptr<TransportServer> ts_;
  // Open connections, for the sweeper that cuts writes stuck for writeTimeout.
  std::mutex conns_mu_;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_;
  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool sweep_stop_ = false;
  std::thread sweeper_;
};

}  // namespace norvane
