#pragma once
// The requests and replies as the operations' log lines show them. Operators read and search
// these lines, and they kept their form when the operations took records of their own:
//   - every record but ShareReply in the JSON form of the RPC message it comes from or goes
//     to: the message's field names and order, fields at their zero value left out, 64-bit
//     numbers as strings, text escaped the way protobuf's JSON printer escapes it (what is not
//     UTF-8 is dropped); map keys come sorted;
//   - ShareReply under the keys of its JSON record, every field written;
//   - ShareRequest also in the one-line text form of a refused share-data request.
//
//   log::Info("[req] - GetLimit", "req_id", req.req_id, "param", req);   // rendered only when written
//   std::string text = ops::LogJSON(req);
#include <string>

#include "ops/requests.h"

namespace share::ops {

// Found by the logger (argument-dependent lookup) for a record given as a field value.
void AppendLogValue(std::string& out, const LimitRequest& v);
void AppendLogValue(std::string& out, const LimitReply& v);
void AppendLogValue(std::string& out, const ShareRequest& v);
void AppendLogValue(std::string& out, const ShareReply& v);
void AppendLogValue(std::string& out, const ReportRequest& v);
void AppendLogValue(std::string& out, const ReportReply& v);
void AppendLogValue(std::string& out, const FissionRequest& v);
void AppendLogValue(std::string& out, const FissionReply& v);

template <class T>
std::string LogJSON(const T& v) {
  std::string out;
  AppendLogValue(out, v);
  return out;
}

// `openid: "o1" mch_id: "m001" func: "grp" platform: 1`: the fields set, octal escapes for
// bytes outside printable ASCII.
std::string LogText(const ShareRequest& v);

}  // namespace share::ops
