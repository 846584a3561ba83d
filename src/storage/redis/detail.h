#pragma once
// What the blocking pool and the pipelined client share, so that an address, a reply and a typed
// result are read one way whichever client carried the command. Not for use outside
// storage/redis.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/errs.h"
#include "storage/redis/redis.h"

struct redisReply;

namespace share::redis::detail {

// "host:port"; a missing port is 6379 and an empty host 127.0.0.1. False when malformed.
bool SplitAddr(std::string_view addr, std::string& host, int& port);

// hiredis's reply tree as our Reply.
Reply Convert(const redisReply* r);

// The typed forms of a reply, with the errors both clients give.
errs::Result<int64_t> AsInt(errs::Result<Reply> r);
errs::Result<std::string> AsString(errs::Result<Reply> r);  // ErrNil for a nil reply
errs::Result<std::map<std::string, std::string>> AsMap(errs::Result<Reply> r);
inline errs::Error AsError(const errs::Result<Reply>& r) { return r ? errs::Error() : r.error(); }

}  // namespace share::redis::detail
