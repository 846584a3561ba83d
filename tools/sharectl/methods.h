#pragma once
// Argument and reply types of every method sharectl can call, by method name.
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/message.h>

namespace sharectl {

struct MethodTypes {
  std::function<std::unique_ptr<google::protobuf::Message>()> new_arg;
  std::function<std::unique_ptr<google::protobuf::Message>()> new_reply;
};

// Null when the method is not known.
const MethodTypes* FindMethod(const std::string& method);
std::string KnownMethods();

}  // namespace sharectl
