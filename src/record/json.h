#pragma once
// Reading and writing the stored JSON records through their field tables (record/fields.h).
//
//   FuncConf conf;                                   // defaults stay for absent keys
//   if (auto err = record::Decode(bytes, conf)) ...  // err.Text(): what went wrong
//   auto text = record::Encode(conf);                // errs::Result<std::string>
//
// The rules every stored record follows, so that records written by the back office and by
// earlier versions of the service read back alike:
//   - keys the record does not have are ignored; keys match field keys without regard to case;
//   - a JSON null leaves a field as it is, except that it empties a list, a map or an optional;
//   - a value of the wrong type (a string for a number, 1.5 or 300 for an 8-bit integer, ...) is
//     a decoding error: "json: cannot unmarshal string into field FuncConf.used of type int8";
//   - maps with integer keys take their keys as decimal strings; map keys are written sorted
//     by their text, so equal records always encode to the same bytes;
//   - share::Time is read from its text form (anything that does not parse is the zero time)
//     and always written, "" for the zero time;
//   - Omit::Empty fields are left out when false, 0, "", empty or absent; empty lists and maps
//     of other fields are written as [] and {};
//   - strings are written as valid UTF-8: bytes that are not become U+FFFD.
// Supported member types: bool, integers, floating point, std::string, share::Time,
// std::vector, std::map (string or integer keys), std::optional and nested records.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>

#include "base/errs.h"
#include "base/time.h"
#include "record/fields.h"

namespace share::record {

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The name of a member type as error texts show it.
template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Time>) {
    return "Time";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else if constexpr (IsOptional<T>::value) {
    return "*" + TypeName<typename T::value_type>();
  } else {
    static_assert(Record<T>, "record: unsupported member type");
    return std::string(RecordFields(static_cast<const T*>(nullptr)).name);
  }
}

// Decoding state: the path of keys down to the value being read, and the first error.
struct Ctx {
  std::vector<std::string_view> path;
  std::string error;
};

std::string KindText(const boost::json::value& v);  // "string", "number 1.5", "array", ...
bool Fail(Ctx& ctx, const boost::json::value& v, const std::string& type);
bool FailKey(Ctx& ctx, std::string_view key, const std::string& type);
bool EqualFold(std::string_view a, std::string_view b);
// Parses text into v; "" on success, else the error text.
std::string Parse(std::string_view json, boost::json::value& v, boost::json::monotonic_resource& mr);
void AppendString(std::string& out, std::string_view s);

template <class T>
bool Read(const boost::json::value& v, T& out, Ctx& ctx);

template <Record T>
bool ReadRecord(const boost::json::object& obj, T& out, Ctx& ctx) {
  constexpr auto table = RecordFields(static_cast<const T*>(nullptr));
  constexpr size_t n = decltype(table)::size;
  size_t hint = 0;
  for (const auto& kv : obj) {
    std::string_view key(kv.key().data(), kv.key().size());
    // Keys usually come in table order: try the next field first, then any exact match, then
    // the case-insensitive one.
    size_t idx = n;
    [&]<size_t... I>(std::index_sequence<I...>) {
      const std::string_view keys[] = {std::get<I>(table.fields).key...};
      if (hint < n && keys[hint] == key) {
        idx = hint;
        return;
      }
      for (size_t i = 0; i < n; ++i) {
        if (keys[i] == key) {
          idx = i;
          return;
        }
      }
      for (size_t i = 0; i < n; ++i) {
        if (EqualFold(keys[i], key)) {
          idx = i;
          return;
        }
      }
    }(std::make_index_sequence<n>{});
    if (idx == n) continue;  // not ours: ignored
    hint = idx + 1;
    bool ok = true;
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((I == idx ? (ctx.path.push_back(std::get<I>(table.fields).key),
                    ok = Read(kv.value(), out.*(std::get<I>(table.fields).member), ctx),
                    ok ? (ctx.path.pop_back(), 0) : 0)
                 : 0),
       ...);
    }(std::make_index_sequence<n>{});
    if (!ok) return false;
  }
  return true;
}

template <Integer K>
bool ParseKey(std::string_view text, K& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  if (*b == '+') {  // "+3" is a decimal integer too; from_chars only knows '-'
    ++b;
    if (b == e || *b == '-') return false;
  }
  auto r = std::from_chars(b, e, out);
  return r.ec == std::errc{} && r.ptr == e;
}

template <class T>
bool Read(const boost::json::value& v, T& out, Ctx& ctx) {
  if constexpr (std::is_same_v<T, Time>) {
    // Whatever does not parse as the text form is the zero time.
    if (v.is_string()) {
      out = Time::Parse(std::string_view(v.get_string().data(), v.get_string().size()));
    } else {
      out = Time();
    }
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Read(v, *out, ctx);
  } else {
    if (v.is_null()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value) out.clear();
      return true;
    }
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return Fail(ctx, v, "bool");
      out = v.get_bool();
      return true;
    } else if constexpr (Integer<T>) {
      if (v.is_int64()) {
        int64_t x = v.get_int64();
        if (!std::in_range<T>(x)) return Fail(ctx, v, TypeName<T>());
        out = static_cast<T>(x);
        return true;
      }
      if (v.is_uint64()) {
        uint64_t x = v.get_uint64();
        if (!std::in_range<T>(x)) return Fail(ctx, v, TypeName<T>());
        out = static_cast<T>(x);
        return true;
      }
      return Fail(ctx, v, TypeName<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.is_double()) {
        out = static_cast<T>(v.get_double());
      } else if (v.is_int64()) {
        out = static_cast<T>(v.get_int64());
      } else if (v.is_uint64()) {
        out = static_cast<T>(v.get_uint64());
      } else {
        return Fail(ctx, v, TypeName<T>());
      }
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Fail(ctx, v, "string");
      out.assign(v.get_string().data(), v.get_string().size());
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return Fail(ctx, v, TypeName<T>());
      const auto& arr = v.get_array();
      out.clear();
      out.reserve(arr.size());
      for (const auto& e : arr) {
        typename T::value_type item{};
        if (!Read(e, item, ctx)) return false;
        out.push_back(std::move(item));
      }
      return true;
    } else if constexpr (IsMap<T>::value) {
      using K = typename T::key_type;
      if (!v.is_object()) return Fail(ctx, v, TypeName<T>());
      for (const auto& kv : v.get_object()) {
        std::string_view ks(kv.key().data(), kv.key().size());
        K key{};
        if constexpr (std::is_same_v<K, std::string>) {
          key = std::string(ks);
        } else {
          static_assert(Integer<K>, "record: map keys are strings or integers");
          if (!ParseKey(ks, key)) return FailKey(ctx, ks, TypeName<K>());
        }
        typename T::mapped_type item{};
        if (!Read(kv.value(), item, ctx)) return false;
        out.insert_or_assign(std::move(key), std::move(item));
      }
      return true;
    } else {
      static_assert(Record<T>, "record: unsupported member type");
      if (!v.is_object()) return Fail(ctx, v, TypeName<T>());
      return ReadRecord(v.get_object(), out, ctx);
    }
  }
}

// ---- writing ----

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // times and nested records are always written
  }
}

template <class T>
bool Write(std::string& out, const T& v);

template <Record T>
bool WriteRecord(std::string& out, const T& rec) {
  constexpr auto table = RecordFields(static_cast<const T*>(nullptr));
  out += '{';
  bool first = true;
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!ok) return;
          const auto& member = rec.*(field.member);
          if (field.omit == Omit::Empty && IsEmpty(member)) return;
          if (!first) out += ',';
          first = false;
          AppendString(out, field.key);
          out += ':';
          ok = Write(out, member);
        };
        (one(f), ...);
      },
      table.fields);
  out += '}';
  return ok;
}

template <class T>
bool Write(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
    return true;
  } else if constexpr (Integer<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return false;
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(v));
    out.append(buf, r.ptr);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    AppendString(out, v.String());
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "null";
      return true;
    }
    return Write(out, *v);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (!Write(out, e)) return false;
    }
    out += ']';
    return true;
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    out += '{';
    bool first = true;
    auto entry = [&](std::string_view key, const auto& val) {
      if (!first) out += ',';
      first = false;
      AppendString(out, key);
      out += ':';
      return Write(out, val);
    };
    if constexpr (std::is_same_v<K, std::string>) {
      for (const auto& [k, val] : v) {
        if (!entry(k, val)) return false;
      }
    } else {
      // Keys in the order of their text ("10" before "9"), as string-keyed maps are.
      std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
      items.reserve(v.size());
      for (const auto& [k, val] : v) items.emplace_back(std::to_string(k), &val);
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, val] : items) {
        if (!entry(k, *val)) return false;
      }
    }
    out += '}';
    return true;
  } else {
    static_assert(Record<T>, "record: unsupported member type");
    return WriteRecord(out, v);
  }
}

errs::Error EncodeError();
errs::Error DecodeError(std::string text);

}  // namespace detail

// Decodes a parsed JSON value over `out`: fields whose keys are absent keep their values, so
// defaults set before the call (FuncConf::Used = 1) survive. On error `out` may be partly
// written; decode into a fresh value when that matters.
template <Record T>
errs::Error DecodeValue(const boost::json::value& v, T& out) {
  if (v.is_null()) return {};
  detail::Ctx ctx;
  if (!v.is_object()) {
    return detail::DecodeError("json: cannot unmarshal " + detail::KindText(v) + " into value of type " +
                               detail::TypeName<T>());
  }
  ctx.path.push_back(RecordFields(static_cast<const T*>(nullptr)).name);
  if (!detail::ReadRecord(v.get_object(), out, ctx)) return detail::DecodeError(std::move(ctx.error));
  return {};
}

// Decodes JSON text over `out` (see DecodeValue). Syntax errors and wrong value types are
// errors; the text "null" changes nothing.
template <Record T>
errs::Error Decode(std::string_view json, T& out) {
  alignas(std::max_align_t) unsigned char buf[4096];
  boost::json::monotonic_resource mr(buf, sizeof buf);
  boost::json::value v;
  std::string err = detail::Parse(json, v, mr);
  if (!err.empty()) return detail::DecodeError(std::move(err));
  return DecodeValue(v, out);
}

// Decodes into a default-constructed record.
template <Record T>
errs::Result<T> Decode(std::string_view json) {
  T out{};
  if (auto err = Decode(json, out)) return errs::Unexpected(err);
  return out;
}

// Appends the record's JSON text. Fails only for values JSON cannot hold (NaN, infinities);
// `out` then holds a partial text.
template <Record T>
errs::Error AppendJSON(std::string& out, const T& rec) {
  if (!detail::WriteRecord(out, rec)) return detail::EncodeError();
  return {};
}

template <Record T>
errs::Result<std::string> Encode(const T& rec) {
  std::string out;
  out.reserve(256);
  if (auto err = AppendJSON(out, rec)) return errs::Unexpected(err);
  return out;
}

}  // namespace share::record
