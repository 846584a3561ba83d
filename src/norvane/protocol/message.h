#pragma once
// The RPC message: the "proto.Header" record plus an opaque body. The header has a
// hand-written proto3 encoder/decoder (it is on every frame, so no reflection); it is
// wire-identical to the generated proto.Header and keeps unknown fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "norvane/context.h"
#include "norvane/error.h"

namespace norvane {

inline constexpr uint32_t kTypeHeartbeat = 9;
inline constexpr uint32_t kTypeRequest = 11;
inline constexpr uint32_t kTypeResponse = 12;
inline constexpr uint32_t kStatusOK = 0;
inline constexpr uint32_t kStatusSystemError = 1;
inline constexpr uint32_t kStatusUserError = 2;

class Header {
 public:
  // A copy of every field; the metadata map is the same map object, not a copy.
  Header Clone() const { return *this; }
  const std::string& GetError() const { return error_; }
  std::string GetMeta(const std::string& key) const;
  const MetaPtr& GetMetaData() const { return meta_; }
  const std::string& GetMethod() const { return method_; }
  uint64_t GetSeq() const { return seq_; }
  const std::string& GetService() const { return service_; }
  uint32_t GetStatus() const { return status_; }
  uint32_t GetType() const { return type_; }
  bool MetaIsExist(const std::string& key) const;
  void Reset();
  void SetError(std::string v) { error_ = std::move(v); }
  void SetMeta(const std::string& key, const std::string& value);
  void SetMetaData(MetaPtr m) { meta_ = std::move(m); }
  void SetMethod(std::string v) { method_ = std::move(v); }
  void SetSeq(uint64_t v) { seq_ = v; }
  void SetService(std::string v) { service_ = std::move(v); }
  void SetStatus(uint32_t v) { status_ = v; }
  void SetType(uint32_t v) { type_ = v; }

  // Standard proto3 encoding (zero values omitted, ascending field numbers, unknown
  // fields written back after the declared ones). Appends to `out`.
  size_t ByteSize() const;
  void AppendTo(std::string& out) const;
  // Resets, then decodes `data`; on error the header is left reset.
  Error Parse(std::string_view data);

 private:
  std::string service_, method_, error_;
  MetaPtr meta_;
  uint64_t seq_ = 0;
  uint32_t type_ = 0;
  uint32_t status_ = 0;
  std::string unknown_;
};

class Message : public Header {
 public:
  std::string data;  // encoded argument or reply; empty for heartbeats and errors

  // Resets the header and empties the body, keeping its capacity for reuse.
  void Reset() {
    Header::Reset();
    data.clear();
  }
};

}  // namespace norvane
