#pragma once
// Map-to-record decoding driven by a field-tag name.
//
// A record lists its fields once, each with its field name and Go-style tags:
//
//   struct EntityRedis {
//     std::string Addr;
//     int DB = 0;
//     template <class V> void Fields(V& v) {
//       v("Addr", R"(yaml:"addr")", Addr);
//       v("DB", R"(yaml:"db")", DB);
//     }
//   };
//
// Decoding with tag name "yaml" matches the key "addr" to Addr. A field without a tag of the
// chosen name is matched by its field name, and every match falls back to a comparison without
// regard to case; a tag value "-" skips the field. Unknown keys are ignored, absent or null
// values leave the field as it was, and a value of the wrong type is an error naming the path.
//
// Supported members: std::string, bool, integers, floating point, std::vector<T>,
// std::map<std::string, T>, std::optional<T>, std::shared_ptr<T>, and records with Fields().
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvetta/error.h"
#include "orvetta/node.h"

namespace orvetta {

// The value of `key` in a Go-style tag string (`yaml:"addr,omitempty" json:"-"` gives "addr"
// for yaml), without its options; nullopt when the tag has no such key.
std::optional<std::string_view> LookupTag(std::string_view tags, std::string_view key);

class Decoder;

namespace detail {

struct FieldProbe {
  template <class M>
  void operator()(std::string_view, std::string_view, M&) {}
};

}  // namespace detail

template <class T>
concept Record = std::is_class_v<T> && requires(T& t, detail::FieldProbe& p) { t.Fields(p); };

class Decoder {
 public:
  explicit Decoder(std::string_view tag_name) : tag_(tag_name) {}

  // Decodes `node` into `out`. All problems are collected; the result names each path.
  template <class T>
  Error Decode(const Node& node, T& out, std::string_view path = {}) {
    errors_.clear();
    Into(node, out, std::string(path));
    return Collected();
  }

 private:
  template <class R>
  struct FieldVisitor {
    Decoder& d;
    const Node& map;
    const std::string& path;
    template <class M>
    void operator()(std::string_view name, std::string_view tags, M& member) {
      std::string_view key = name;
      if (auto t = LookupTag(tags, d.tag_); t && !t->empty()) key = *t;
      if (key == "-") return;
      const Node* v = map.Find(key);
      if (v == nullptr) return;
      d.Into(*v, member, path.empty() ? std::string(key) : path + "." + std::string(key));
    }
  };

  // A float that converts to int64 exactly (range checked first: converting one outside the
  // range, or NaN, is undefined).
  static bool IsWhole(double f) {
    return f >= -9223372036854775808.0 && f < 9223372036854775808.0 && f == static_cast<double>(static_cast<int64_t>(f));
  }

  void Mismatch(const std::string& path, std::string_view want, const Node& got);
  void Add(std::string message) { errors_.push_back(std::move(message)); }
  Error Collected() const;

  void Into(const Node& n, std::string& out, const std::string& path) {
    if (n.IsNull()) return;
    if (n.kind() != Node::Kind::String) return Mismatch(path, "string", n);
    out = n.string_value();
  }

  void Into(const Node& n, bool& out, const std::string& path) {
    if (n.IsNull()) return;
    if (n.kind() != Node::Kind::Bool) return Mismatch(path, "bool", n);
    out = n.bool_value();
  }

  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void Into(const Node& n, T& out, const std::string& path) {
    if (n.IsNull()) return;
    int64_t v = 0;
    if (n.kind() == Node::Kind::Int) {
      v = n.int_value();
    } else if (n.kind() == Node::Kind::Float && IsWhole(n.float_value())) {
      v = static_cast<int64_t>(n.float_value());
    } else {
      return Mismatch(path, "int", n);
    }
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) || v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return Add("'" + path + "' value " + std::to_string(v) + " is out of range");
      }
    } else {
      if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Add("'" + path + "' value " + std::to_string(v) + " is out of range");
      }
    }
    out = static_cast<T>(v);
  }

  template <std::floating_point T>
  void Into(const Node& n, T& out, const std::string& path) {
    if (n.IsNull()) return;
    if (n.kind() == Node::Kind::Float) {
      out = static_cast<T>(n.float_value());
    } else if (n.kind() == Node::Kind::Int) {
      out = static_cast<T>(n.int_value());
    } else {
      Mismatch(path, "float64", n);
    }
  }

  template <class T>
  void Into(const Node& n, std::vector<T>& out, const std::string& path) {
    if (n.IsNull()) return;
    if (n.kind() != Node::Kind::List) return Mismatch(path, "slice", n);
    std::vector<T> items(n.size());
    for (size_t i = 0; i < n.size(); ++i) Into(n.items()[i], items[i], path + "[" + std::to_string(i) + "]");
    out = std::move(items);
  }

  template <class T>
  void Into(const Node& n, std::map<std::string, T>& out, const std::string& path) {
    if (n.IsNull()) return;
    if (n.kind() != Node::Kind::Map) return Mismatch(path, "map", n);
    for (size_t i = 0; i < n.size(); ++i) {
      Into(n.items()[i], out[n.keys()[i]], path + "[" + n.keys()[i] + "]");
    }
  }

  template <class T>
  void Into(const Node& n, std::optional<T>& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!out) out.emplace();
    Into(n, *out, path);
  }

  template <class T>
  void Into(const Node& n, std::shared_ptr<T>& out, const std::string& path) {
    if (n.IsNull()) return;
    if (!out) out = std::make_shared<T>();
    Into(n, *out, path);
  }

  template <Record R>
  void Into(const Node& n, R& out, const std::string& path) {
    if (n.IsNull()) return;
    if (n.kind() != Node::Kind::Map) return Mismatch(path, "map", n);
    FieldVisitor<R> visitor{*this, n, path};
    out.Fields(visitor);
  }

  std::string tag_;
  std::vector<std::string> errors_;
};

// The cache of a client: namespace name to its keys and values.
using NamespaceCache = std::map<std::string, std::map<std::string, std::string>>;

// The input map that records are decoded from: one entry per namespace. Namespaces whose name
// contains ".yaml" are read from the YAML text under their "content" key, other namespaces
// whose name contains ".json" from the JSON text under "content", and the rest are taken key
// by key. Content that does not parse is an error naming the namespace.
Result<Node> BuildInput(const NamespaceCache& cache);

// Decodes `cache` into `v`: with one-namespace mode and exactly one namespace, that namespace's
// map goes straight into the record; otherwise the record receives namespace name -> map.
template <class T>
Error Decode(const NamespaceCache& cache, bool one_namespace_mode, std::string_view tag_name, T& v) {
  auto input = BuildInput(cache);
  if (!input) return input.error();
  Decoder d(tag_name);
  if (one_namespace_mode && cache.size() == 1) {
    // A YAML or JSON namespace without content has nothing to give.
    if (input->size() == 0) return {};
    return d.Decode(input->items()[0], v, input->keys()[0]);
  }
  return d.Decode(*input, v);
}

}  // namespace orvetta
