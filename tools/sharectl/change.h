#pragma once
// What `sharectl publish` and `sharectl conf` share: building a change event's payload the way
// the back office does, checked by the decoders the service itself runs, and publishing it.
#include <string>

#include "base/errs.h"
#include "event/event.h"
#include "proto/event.pb.h"
#include "publish/redis_store.h"

namespace sharectl {

// One change event, ready to publish.
struct Change {
  std::string channel;
  pb::EvType type = pb::PUT;
  std::string value;
  std::string what;  // for the operator: "function point m001/m-revive"
};

// A function point's payload: the document must decode as the service decodes stored points and
// name its tag. For a removal only the tag is needed (doc is then the tag itself).
share::errs::Result<Change> FuncChange(const std::string& channel, bool remove, const std::string& mchID,
                                       const std::string& doc);
// A merchant's limits; doc is the Limit document (ignored by the service on a removal).
share::errs::Result<Change> LimitChange(const std::string& channel, bool remove, const std::string& mchID,
                                        const std::string& doc);
share::errs::Result<Change> DomainChange(bool remove, const std::string& mchID);
share::errs::Result<Change> ContentChange(bool remove, const std::string& mchID, const std::string& tag, bool all);
share::errs::Result<Change> SpecialChange(bool remove, const std::string& mchID);

// Redis connection of the two commands; the password comes from SHARE_REDIS_PASSWORD so that it
// never shows in the process list.
struct RedisTarget {
  std::string addr = "127.0.0.1:16379";
  int db = 0;
};
share::errs::Error DialStore(share::publish::RedisStore& store, const RedisTarget& target);

// Publishes and prints "published PUT on CHANNEL: VALUE".
share::errs::Error PublishChange(share::publish::RedisStore& store, const Change& change);

}  // namespace sharectl
