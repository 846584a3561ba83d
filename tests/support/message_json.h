#pragma once
// A protobuf message's JSON form under its proto field names, fields at their zero value left
// out: the form the RPC messages' bodies and log lines take. Header-only: the tests that include
// it link protobuf already.
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

namespace share::testing {

inline std::string MessageJSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  o.preserve_proto_field_names = true;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, o).ok());
  return out;
}

}  // namespace share::testing
