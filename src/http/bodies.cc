// Decoding of the share and report bodies into their messages, and of the fission body into the
// operation's request.
//
// Protobuf's own JSON parser rebuilds a description of the message type on every call, which
// made it the largest single cost of an HTTP request. The bodies clients send are flat: JSON
// strings for the string fields, whole numbers for the integer ones, true or false. Those are
// decoded here directly through the message's reflection; any other value shape (a number
// given as a string, a fraction, an enum, a nested or repeated field) goes to protobuf's
// parser, so that what is accepted or refused, and how, stays exactly as that parser decides.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/bodies.h"
#include "record/json.h"

namespace share::http {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// A message type's fields under both names the JSON form accepts: the field name and its
// lowerCamelCase JSON name.
using FieldIndex = std::unordered_map<std::string_view, const FieldDescriptor*>;

const FieldIndex& IndexOf(const Descriptor* d) {
  static std::shared_mutex mu;
  static std::unordered_map<const Descriptor*, std::unique_ptr<FieldIndex>> all;
  {
    std::shared_lock lock(mu);
    if (auto it = all.find(d); it != all.end()) return *it->second;
  }
  auto idx = std::make_unique<FieldIndex>();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    idx->emplace(f->name(), f);
    idx->emplace(f->json_name(), f);
  }
  std::unique_lock lock(mu);
  return *all.try_emplace(d, std::move(idx)).first->second;
}

enum class Fast { Done, Fallback };

template <class T>
bool Whole(const boost::json::value& v, T& out) {
  if (v.is_int64()) {
    int64_t n = v.get_int64();
    if constexpr (std::is_signed_v<T>) {
      if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
    } else {
      if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(n);
    return true;
  }
  if (v.is_uint64()) {
    uint64_t n = v.get_uint64();
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(n);
    return true;
  }
  return false;
}

// Sets a whole number of the field's type; false when the value is no such number.
template <class T, class Set>
bool SetWhole(const boost::json::value& v, Set set) {
  T n;
  if (!Whole(v, n)) return false;
  set(n);
  return true;
}

// Sets what the common value shapes carry; anything else is left to protobuf's parser.
Fast DecodeFlat(const boost::json::object& obj, google::protobuf::Message* m) {
  const FieldIndex& idx = IndexOf(m->GetDescriptor());
  const auto* r = m->GetReflection();
  for (const auto& [key, v] : obj) {
    if (key.empty()) return Fast::Fallback;  // protobuf's parser refuses a nameless key
    auto it = idx.find(std::string_view(key.data(), key.size()));
    if (it == idx.end()) continue;  // keys the message does not have are ignored
    const FieldDescriptor* f = it->second;
    if (f->is_repeated()) return Fast::Fallback;
    if (v.is_null()) continue;  // null leaves the field at its default
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        if (f->type() != FieldDescriptor::TYPE_STRING || !v.is_string()) return Fast::Fallback;
        r->SetString(m, f, std::string(v.get_string()));
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        if (!SetWhole<int32_t>(v, [&](int32_t n) { r->SetInt32(m, f, n); })) return Fast::Fallback;
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        if (!SetWhole<int64_t>(v, [&](int64_t n) { r->SetInt64(m, f, n); })) return Fast::Fallback;
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        if (!SetWhole<uint32_t>(v, [&](uint32_t n) { r->SetUInt32(m, f, n); })) return Fast::Fallback;
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        if (!SetWhole<uint64_t>(v, [&](uint64_t n) { r->SetUInt64(m, f, n); })) return Fast::Fallback;
        break;
      case FieldDescriptor::CPPTYPE_BOOL:
        if (!v.is_bool()) return Fast::Fallback;
        r->SetBool(m, f, v.get_bool());
        break;
      default:
        return Fast::Fallback;
    }
  }
  return Fast::Done;
}

}  // namespace

errs::Error DecodeMessage(const std::string& body, google::protobuf::Message* m) {
  m->Clear();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (DecodeFlat(v.get_object(), m) == Fast::Done) return {};
    m->Clear();
  }
  return DecodeMessageWithProtobuf(body, m);
}

errs::Error DecodeMessageWithProtobuf(const std::string& body, google::protobuf::Message* m) {
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(body, m, opts);
  if (st.ok()) return {};
  return errs::Error::New(std::string(st.message()));
}

errs::Error DecodeFission(std::string_view body, FissionBody* out) {
  if (errs::Error err = record::Decode(body, *out)) return err;
  out->userprop = std::to_string(out->Userprop);
  out->userid = std::to_string(out->Userid);
  out->fromuserid = std::to_string(out->Fromuserid);
  out->gcount = std::to_string(out->Gcount);
  out->vvalue = std::to_string(out->Vvalue);
  out->fromuserprop = std::to_string(out->Fromuserprop);
  out->fromgcount = std::to_string(out->Fromgcount);
  out->fromvvalue = std::to_string(out->Fromvvalue);
  out->region = std::to_string(out->Region);
  out->gameid = std::to_string(out->Gameid);
  out->roomid = std::to_string(out->Roomid);
  out->fromsharetime = std::to_string(out->Fromsharetime);
  out->materialid = std::to_string(out->Materialid);
  return {};
}

}  // namespace share::http
