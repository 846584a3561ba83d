/*
 * Maps an RPC method name to two factories, one for an empty argument message and one for an empty
 * reply message. Types() builds such a pair from two generated protobuf classes, and Table() holds
 * the pairs in one map that is filled on first use. Both lookups read that map, so a method added
 * there is found and listed without further changes.
 */
#include "methods.h"

#include <map>

#include "proto/api.pb.h"
#include "proto/awards.pb.h"
#include "proto/mch.pb.h"
#include "proto/pallax.pb.h"

namespace sharectl {
namespace {

// The factories capture nothing, and each call returns a new message that the caller owns.
template <class A, class R>
MethodTypes Types() {
  return {[] { return std::unique_ptr<google::protobuf::Message>(new A()); },
          [] { return std::unique_ptr<google::protobuf::Message>(new R()); }};
}

const std::map<std::string, MethodTypes>& Table() {
  static const std::map<std::string, MethodTypes> t = {
      // The share service.
      {"GetLimit", Types<pb::ArgLimit, pb::LimitInfo>()},
      {"ShareData", Types<pb::ArgShare, pb::ShareData>()},
      {"Report", Types<pb::ArgReport, pb::ReplyReport>()},
      {"Fission", Types<pb::ArgFission, pb::ResponseCommonStatus>()},
      {"ShareAwards", Types<awpb::ArgAward, awpb::ResponseAwards>()},
      {"FuncAwards", Types<pb::FuncAward, awpb::ResponseAwards>()},
      {"UpdateFuncAwards", Types<pb::FuncAward, awpb::ResponseAwards>()},
      {"DeleteFuncAwards", Types<pb::ReqFuncAward, awpb::ResponseAwards>()},
      {"FuncAwardsInfo", Types<pb::ReqFuncAward, pb::RespFuncAwardInfo>()},
      // Services the share service calls.
      {"GetMchInfo", Types<pb::ArgMch, pb::MchInfo>()},
      {"InsertSLS", Types<pb::ArgSLS, pb::ReplyCommon>()},
      {"UpdatePromotionData", Types<pb::ArgPromotionUpdateData, pb::ReplyCommon>()},
      {"AddUserRelation", Types<pb::ArgAddUserRelation, pb::ReplyCommon>()},
      {"AddFriend", Types<pb::UserFriend, pb::ReplyCommon>()},
  };
  return t;
}

}  // namespace

// The pointer leads into the static table, which does not change once built, so callers may keep
// it and must not free it.
const MethodTypes* FindMethod(const std::string& method) {
  auto it = Table().find(method);
  return it == Table().end() ? nullptr : &it->second;
}

std::string KnownMethods() {
  std::string out;
  for (const auto& [name, t] : Table()) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace sharectl
