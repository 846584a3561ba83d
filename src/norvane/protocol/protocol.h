#pragma once
// The pluggable pieces of the wire: codecs (argument/reply <-> body bytes), framing
// protocols, their process-wide name registries, and message pools.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/error.h"
#include "norvane/protocol/message.h"

namespace google::protobuf {
class MessageLite;
}

namespace norvane {

class Codec {
 public:
  virtual ~Codec() = default;
  // Resets `value`, then decodes `bytes` into it.
  virtual Error Decode(std::string_view bytes, google::protobuf::MessageLite* value) const = 0;
  // Replaces `out` by the encoding of `value`.
  virtual Error Encode(const google::protobuf::MessageLite* value, std::string& out) const = 0;
  virtual std::unique_ptr<Message> NewMessage() const = 0;
};

enum class DecodeStatus { kNeedMore, kOk, kError };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kNeedMore;
  size_t consumed = 0;  // kOk: size of the frame taken from the input
  size_t need = 0;      // kNeedMore: total bytes of input needed to go on
  Error err;            // kError
};

// Framing. Decoding works on buffered input so that one read can carry many frames;
// a stream that fails part-way through a frame is reported through StreamError.
class Protocol {
 public:
  virtual ~Protocol() = default;
  // Looks at the start of `in`; on kOk `msg` holds the frame (header decoded in place).
  // Frames whose announced total length exceeds `max_len` are refused before anything
  // is allocated for them.
  virtual DecodeResult TryDecode(std::span<const uint8_t> in, Message& msg, uint32_t max_len) const = 0;
  // The error to report when the stream failed (`cause`) with `buffered` bytes of an
  // incomplete frame in hand.
  virtual Error StreamError(size_t buffered, const Error& cause) const = 0;
  // Appends one frame holding `msg` to `out`; on failure `out` is left as it was.
  virtual Error EncodeMessage(const Message& msg, std::string& out) const = 0;
  virtual void SetCodec(std::shared_ptr<const Codec> codec) = 0;
};

class MessagePool {
 public:
  virtual ~MessagePool() = default;
  // A message holding a Clone of `src`'s header and an empty body.
  virtual std::unique_ptr<Message> Clone(const Message& src) = 0;
  virtual std::unique_ptr<Message> Get() = 0;
  virtual void Put(std::unique_ptr<Message> m) = 0;
};

// A concurrent free list of messages made by the codec.
class DefaultMessagePool final : public MessagePool {
 public:
  explicit DefaultMessagePool(std::shared_ptr<const Codec> codec) : codec_(std::move(codec)) {}
  std::unique_ptr<Message> Clone(const Message& src) override;
  std::unique_ptr<Message> Get() override;
  void Put(std::unique_ptr<Message> m) override;

 private:
  std::shared_ptr<const Codec> codec_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Message>> free_;
};

// No pooling: every Get makes a new message.
class FakedMessagePool final : public MessagePool {
 public:
  explicit FakedMessagePool(std::shared_ptr<const Codec> codec) : codec_(std::move(codec)) {}
  std::unique_ptr<Message> Clone(const Message& src) override;
  std::unique_ptr<Message> Get() override { return codec_->NewMessage(); }
  void Put(std::unique_ptr<Message>) override {}

 private:
  std::shared_ptr<const Codec> codec_;
};

// Registries. Written during process initialisation; the first name registered in each
// is the default. The built-in "tcp", "proto" and "socket" are registered by
// RegisterBuiltins(), which servers, clients and NewOptions call once.
Error RegisterCodec(const std::string& name, std::shared_ptr<const Codec> codec);
Error RegisterProtocol(const std::string& name, std::shared_ptr<Protocol> protocol);
std::shared_ptr<const Codec> GetCodec(const std::string& name);
std::shared_ptr<Protocol> GetProtocol(const std::string& name);
std::shared_ptr<DefaultMessagePool> GetDefaultMessagePool(const std::string& codec_name);
std::string DefaultCodecName();
std::string DefaultProtocolName();
void RegisterBuiltins();

}  // namespace norvane
