#pragma once
// The five award methods of the share service's RPC interface, on their protobuf messages. The
// RPC front door only decodes and calls these: ShareAwards is awaited on the request's shard,
// FuncAwardsInfo answers from memory, and the three that edit the table block on MySQL (the
// door runs them on the blocking pool).
#include <boost/asio/awaitable.hpp>

#include "award/award.h"
#include "award/funcaward.h"
#include "base/errs.h"

namespace awpb {
class ArgAward;
class ResponseAwards;
}  // namespace awpb
namespace pb {
class FuncAward;
class ReqFuncAward;
class RespFuncAwardInfo;
}  // namespace pb

namespace share::award {

class Service {
 public:
  Service(const Awarder& awarder, FuncAwardStore& store) : awarder_(awarder), store_(store) {}

  // The outcome is in the reply's code, message and prop; never an error. The award Redis is
  // waited for at most until `deadline` (and the dispatcher's own bound). `arg` and `reply` must
  // outlive the call.
  boost::asio::awaitable<errs::Error> ShareAwards(Deadline deadline, const awpb::ArgAward& arg,
                                                  awpb::ResponseAwards& reply) const;
  // Administration: the table only; the dispatcher sees the change at the next reload.
  errs::Error FuncAwards(const pb::FuncAward& arg, awpb::ResponseAwards& reply) const;
  errs::Error UpdateFuncAwards(const pb::FuncAward& arg, awpb::ResponseAwards& reply) const;
  errs::Error DeleteFuncAwards(const pb::ReqFuncAward& arg, awpb::ResponseAwards& reply) const;
  // One entry of the in-memory copy; the "m-" form of a tag shows the entry of the plain tag.
  // Takes no lock longer than a pointer copy: it may run on a shard.
  errs::Error FuncAwardsInfo(const pb::ReqFuncAward& arg, pb::RespFuncAwardInfo& reply) const;

 private:
  const Awarder& awarder_;
  FuncAwardStore& store_;
};

// The ShareAwards argument as the dispatcher's request (the app type is not carried).
RequestAward FromArg(const awpb::ArgAward& arg);

}  // namespace share::award
