/*
 * Converts between protobuf messages and their wire bytes, reporting a null message or a failed
 * conversion as an Error value.
 */
#include "norvane/codec/proto.h"

#include <google/protobuf/message_lite.h>

namespace norvane {

Error ProtoCodec::Decode(std::string_view bytes, google::protobuf::MessageLite* value) const {
  if (value == nullptr) return Error("proto codec: value is not a protobuf message");
  // Cleared before the size check, so an oversized body leaves an empty message, not old fields.
  // ParseFromArray takes an int length, hence the limit.
  value->Clear();
  if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !value->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error("proto: cannot parse invalid wire-format data");
  }
  return {};
}

Error ProtoCodec::Encode(const google::protobuf::MessageLite* value, std::string& out) const {
  if (value == nullptr) return Error("proto codec: value is not a protobuf message");
  out.clear();
  if (!value->SerializeToString(&out)) {
    return Error("proto: cannot encode " + value->GetTypeName());
  }
  return {};
}

}  // namespace norvane
