/*
 * Keeps the process-wide registries of codecs and protocols, and the free lists that recycle
 * messages. Registering a codec also creates its message pool under the same exclusive lock, so
 * the two become visible together; lookups by name take that lock shared and return null for an
 * unknown name. A message goes from Get to its user and back through Put, which resets it, so Get
 * can hand it out again as it is.
 */
#include "norvane/protocol/protocol.h"

#include <map>
#include <shared_mutex>

#include <fmt/format.h>

namespace norvane {

std::unique_ptr<Message> DefaultMessagePool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto m = std::move(free_.back());
      free_.pop_back();
      return m;
    }
  }
  // Outside the lock, so making a message does not hold up other threads.
  return codec_->NewMessage();
}

void DefaultMessagePool::Put(std::unique_ptr<Message> m) {
  if (!m) return;
  m->Reset();
  std::lock_guard lock(mu_);
  // Beyond 4096 idle messages the returned one is freed, which bounds what a burst leaves behind.
  if (free_.size() < 4096) free_.push_back(std::move(m));
}

std::unique_ptr<Message> DefaultMessagePool::Clone(const Message& src) {
  auto m = Get();
  // The cast assigns the header part alone: the body is not copied, and the metadata map is shared
  // with `src`.
  static_cast<Header&>(*m) = src.Clone();
  return m;
}

std::unique_ptr<Message> FakedMessagePool::Clone(const Message& src) {
  auto m = codec_->NewMessage();
  static_cast<Header&>(*m) = src.Clone();
  return m;
}

namespace {

struct Registries {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const Codec>> codecs;
  std::map<std::string, std::shared_ptr<DefaultMessagePool>> pools;
  std::map<std::string, std::shared_ptr<Protocol>> protocols;
  std::string default_codec, default_protocol;
};

Registries& Regs() {
  static Registries* r = new Registries;  // lives for the process
  return *r;
}

}  // namespace

Error RegisterCodec(const std::string& name, std::shared_ptr<const Codec> codec) {
  auto& r = Regs();
  std::unique_lock lock(r.mu);
  if (r.codecs.count(name)) return Error(fmt::format("codec {} already exist", name));
  // Must precede the insertion below, while an empty map still shows that this codec is the first.
  if (r.codecs.empty()) r.default_codec = name;
  // Copies `codec`, so it has to come before the move on the next line.
  r.pools[name] = std::make_shared<DefaultMessagePool>(codec);
  r.codecs[name] = std::move(codec);
  return {};
}

Error RegisterProtocol(const std::string& name, std::shared_ptr<Protocol> protocol) {
  auto& r = Regs();
  std::unique_lock lock(r.mu);
  if (r.protocols.count(name)) return Error(fmt::format("protocol {} already exist", name));
  if (r.protocols.empty()) r.default_protocol = name;
  r.protocols[name] = std::move(protocol);
  return {};
}

std::shared_ptr<const Codec> GetCodec(const std::string& name) {
  auto& r = Regs();
  std::shared_lock lock(r.mu);
  auto it = r.codecs.find(name);
  return it == r.codecs.end() ? nullptr : it->second;
}

std::shared_ptr<Protocol> GetProtocol(const std::string& name) {
  auto& r = Regs();
  std::shared_lock lock(r.mu);
  auto it = r.protocols.find(name);
  return it == r.protocols.end() ? nullptr : it->second;
}

std::shared_ptr<DefaultMessagePool> GetDefaultMessagePool(const std::string& codec_name) {
  auto& r = Regs();
  std::shared_lock lock(r.mu);
  auto it = r.pools.find(codec_name);
  return it == r.pools.end() ? nullptr : it->second;
}

std::string DefaultCodecName() {
  auto& r = Regs();
  std::shared_lock lock(r.mu);
  return r.default_codec;
}

std::string DefaultProtocolName() {
  auto& r = Regs();
  std::shared_lock lock(r.mu);
  return r.default_protocol;
}

}  // namespace norvane
