#pragma once
// The change-event channel. The back office announces each change of a merchant's configuration
// as a pb::Event published on a channel; a Store carries events between the two sides and knows
// nothing of what they mean (that belongs to the event unit).
//
//   publish::RedisStore store;
//   if (auto err = store.Dial({"127.0.0.1:6379"}, password, {publish::MaxConn(10)})) ...
//   std::jthread t([&](std::stop_token st) {
//     store.Watch(st, "sharev2:event:@LimitChange", onLimit, {publish::IgnoreDelete()});
//   });
//   ...
//   store.Stop();  // every Watch returns
//
// Wire form: the event's standard protobuf encoding is the whole message, published on the
// channel named by the event's key.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/errs.h"
#include "proto/event.pb.h"

namespace share::publish {

// Connection options.
struct Opt {
  std::string User;                 // not used by the Redis store
  std::string DB;                   // decimal database number; unparsable means 0
  std::chrono::seconds TimeOut{0};  // wait for a free pooled connection
  uint64_t MaxPoolSize = 0;         // pooled connections at most
};
using Option = std::function<void(Opt&)>;
Option MaxConn(uint64_t n);
Option TimeOut(std::chrono::seconds d);
Option DataBase(std::string db);

// Options of one subscription.
struct WOpt {
  bool IgnorePut = false;   // drop PUT events
  bool IgnoreDel = false;   // drop DELETE events
  bool WithPrefix = false;  // accept events whose key differs from the watched one
};
using WatchOption = std::function<void(WOpt&)>;
WatchOption IgnoreDelete();

// Receives either an event or an error, never both. The event is the handler's to keep.
using WatchHandler = std::function<void(std::shared_ptr<const pb::Event> event, errs::Error err)>;

// The watch's own stop token was triggered (the equivalent of a cancelled context).
extern const errs::Error ErrCanceled;  // "context canceled"
// Dial was given no address.
extern const errs::Error ErrNoHost;    // "publish: no host to dial"
// A payload that is not an Event.
extern const errs::Error ErrBadEvent;  // "publish: message is not an encoded event"

// "PUT", "DELETE", or the number of a type this build does not know.
std::string TypeName(int type);

// Decodes a published message. Exposed for the fuzz target and the operator tool.
errs::Result<pb::Event> DecodeEvent(std::string_view payload);

class Store {
 public:
  virtual ~Store() = default;
  // Connects to the first of `hosts`.
  virtual errs::Error Dial(const std::vector<std::string>& hosts, const std::string& password,
                           const std::vector<Option>& options = {}) = 0;
  // Publishes one event on channel `key`.
  virtual errs::Error Put(const std::string& key, pb::EvType type, std::string_view value) = 0;
  // Closes every subscription and the client; every Watch returns.
  virtual void Stop() = 0;
  // Subscribes to channel `key` and hands each accepted event to `handler` on the calling thread,
  // one at a time, until Stop (no error) or until `ctx` is triggered (ErrCanceled, also handed to
  // the handler). Blocks for the life of the subscription.
  virtual errs::Error Watch(std::stop_token ctx, const std::string& key, WatchHandler handler,
                            const std::vector<WatchOption>& options = {}) = 0;
};

}  // namespace share::publish
