#pragma once
// The "proto" codec: bodies are standard protobuf encodings of the argument and reply.
#include "norvane/protocol/protocol.h"

namespace norvane {

class ProtoCodec final : public Codec {
 public:
  Error Decode(std::string_view bytes, google::protobuf::MessageLite* value) const override;
  Error Encode(const google::protobuf::MessageLite* value, std::string& out) const override;
  std::unique_ptr<Message> NewMessage() const override { return std::make_unique<Message>(); }
};

}  // namespace norvane
