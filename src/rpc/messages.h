#pragma once
// The protobuf forms of the share operations' requests and replies: the messages of the RPC
// door's methods, to the operations' records and back, field by field. The HTTP door's share
// and report bodies are these messages' JSON forms, so it decodes them as messages and converts
// them here too.
//
//   ops::ShareRequest req;
//   rpc::FromProto(arg, &req);          // pb::ArgShare -> the operation's request
//   rpc::ToProto(reply, &wire);         // the operation's reply -> pb::ShareData
#include "ops/requests.h"
#include "proto/api.pb.h"

namespace share::rpc {

// Requests: every field of the message, whether the operation reads it or not.
void FromProto(const pb::ArgLimit& in, ops::LimitRequest* out);
void FromProto(const pb::ArgShare& in, ops::ShareRequest* out);
void FromProto(const pb::ArgReport& in, ops::ReportRequest* out);
void FromProto(const pb::ArgFission& in, ops::FissionRequest* out);

// Replies: `out` is filled, not cleared first.
void ToProto(const ops::LimitReply& in, pb::LimitInfo* out);
void ToProto(const ops::ShareReply& in, pb::ShareData* out);
void ToProto(const ops::ReportReply& in, pb::ReplyReport* out);
void ToProto(const ops::FissionReply& in, pb::ResponseCommonStatus* out);

}  // namespace share::rpc
