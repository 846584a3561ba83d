/*
 * Turns YAML and JSON text into the one Node tree that the decoder reads. yaml-cpp or Boost.JSON
 * parses the text first, then a recursive copy builds the Nodes, and a failure at any level
 * abandons the whole tree. JSON values arrive with their types, whereas plain YAML scalars are
 * typed here by trying null, bool, integer and float in turn before settling on string. Parse
 * errors come back as an Error with a "yaml: " or "json: " prefix.
 */
#include "orvetta/node.h"

#include <yaml-cpp/yaml.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <limits>
#include <strings.h>

namespace orvetta {

Node Node::Bool(bool v) {
  Node n;
  n.kind_ = Kind::Bool;
  n.bool_ = v;
  return n;
}
Node Node::Int(int64_t v) {
  Node n;
  n.kind_ = Kind::Int;
  n.int_ = v;
  return n;
}
Node Node::Float(double v) {
  Node n;
  n.kind_ = Kind::Float;
  n.float_ = v;
  return n;
}
Node Node::String(std::string v) {
  Node n;
  n.kind_ = Kind::String;
  n.string_ = std::move(v);
  return n;
}
Node Node::List() {
  Node n;
  n.kind_ = Kind::List;
  return n;
}
Node Node::Map() {
  Node n;
  n.kind_ = Kind::Map;
  return n;
}

// Decoder::Mismatch prints these names beside the expected ones (such as "float64" or "slice"), so
// both sides must use the same vocabulary.
std::string_view Node::TypeName() const noexcept {
  switch (kind_) {
    case Kind::Null: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::List: return "slice";
    case Kind::Map: return "map";
  }
  return "nil";
}

// keys_ and items_ run in parallel: the value of keys_[i] is items_[i]. Setting an existing key
// replaces its value and keeps its position, so a repeated key ends up with the last value.
void Node::Set(std::string key, Node value) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      items_[i] = std::move(value);
      return;
    }
  }
  keys_.push_back(std::move(key));
  items_.push_back(std::move(value));
}

const Node* Node::Find(std::string_view key) const noexcept {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &items_[i];
  }
  // Runs after the exact pass, so with both "Addr" and "addr" present the exact spelling wins;
  // otherwise the earliest inserted match does. The size test is needed because strncasecmp
  // compares just key.size() characters, and "addr" would otherwise match "address".
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i].size() == key.size() && ::strncasecmp(keys_[i].data(), key.data(), key.size()) == 0) {
      return &items_[i];
    }
  }
  return nullptr;
}

namespace {

// Aliases let a small YAML text expand into a huge tree; configuration documents are small,
// so anything past these bounds is refused instead of eating the process's memory.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = 200000;

// Takes an optional sign, an optional 0x or 0o prefix and digits: "-0x10" is stripped to "10",
// read in base 16 as 16 and stored as -16. A plain leading zero stays decimal, so "010" is 10. On
// failure out is left untouched.
bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The whole text has to be used up, so "12ms" is not taken for 12.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (neg) {
    // The negative side reaches one further, to 2^63. Negating in unsigned arithmetic wraps to the
    // right bit pattern, where negating that value as int64_t would overflow.
    if (v > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // A YAML float needs a digit; from_chars alone would also take "inf" and "nan".
  if (s.find_first_of("0123456789") == std::string_view::npos) return false;
  if (s.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
  std::string_view t = s;
  // from_chars does not accept a leading plus sign.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

// Plain scalars are typed by the YAML 1.2 core schema; quoted ones are always strings.
Node Scalar(const YAML::Node& y) {
  const std::string& text = y.Scalar();
  const std::string& tag = y.Tag();
  // yaml-cpp tags quoted scalars "!". This test must come first, or a quoted "8080" would become
  // an integer and a quoted empty string null.
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") return Node::String(text);
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return Node();
  if (text == "true" || text == "True" || text == "TRUE") return Node::Bool(true);
  if (text == "false" || text == "False" || text == "FALSE") return Node::Bool(false);
  int64_t i = 0;
  if (ParseInt(text, i)) return Node::Int(i);
  double d = 0;
  // Integers too large for int64_t end up here, so 9223372036854775808 becomes a Float. A value
  // outside double's range, such as 1e999, fails here too and stays a string.
  if (ParseFloat(text, d)) return Node::Float(d);
  return Node::String(text);
}

struct YamlBuilder {
  size_t nodes = 0;

  Result<Node> Build(const YAML::Node& y, int depth) {
    // The root has depth 0, so 64 levels below it are accepted and the next one is refused.
    if (depth > kMaxDepth) return Fail("yaml: document nested too deeply");
    // Counts visits, not distinct nodes: a subtree reached through ten aliases is counted ten
    // times, which is what bounds alias expansion.
    if (++nodes > kMaxNodes) return Fail("yaml: document too large");
    switch (y.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Node();
      case YAML::NodeType::Scalar:
        return Scalar(y);
      case YAML::NodeType::Sequence: {
        Node list = Node::List();
        for (const auto& item : y) {
          auto v = Build(item, depth + 1);
          if (!v) return v;
          list.Append(std::move(*v));
        }
        return list;
      }
      case YAML::NodeType::Map: {
        Node map = Node::Map();
        for (const auto& kv : y) {
          if (!kv.first.IsScalar() && !kv.first.IsNull()) return Fail("yaml: map key is not a scalar");
          auto v = Build(kv.second, depth + 1);
          if (!v) return v;
          // Keys keep their source text and are not typed, so the key 8080 is stored as "8080"; a
          // null key is stored as the empty string.
          map.Set(kv.first.IsNull() ? std::string() : kv.first.Scalar(), std::move(*v));
        }
        return map;
      }
    }
    return Node();
  }
};

Result<Node> FromJson(const boost::json::value& v, int depth) {
  if (depth > kMaxDepth) return Fail("json: document nested too deeply");
  switch (v.kind()) {
    case boost::json::kind::null: return Node();
    case boost::json::kind::bool_: return Node::Bool(v.get_bool());
    case boost::json::kind::int64: return Node::Int(v.get_int64());
    case boost::json::kind::uint64: {
      uint64_t u = v.get_uint64();
      if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return Node::Int(static_cast<int64_t>(u));
      // Values above the int64_t range lose precision as a double. The decoder's whole-number
      // check stops below 2^63, so an integer field reports a type mismatch for them.
      return Node::Float(static_cast<double>(u));
    }
    case boost::json::kind::double_: return Node::Float(v.get_double());
    case boost::json::kind::string: return Node::String(std::string(v.get_string()));
    case boost::json::kind::array: {
      Node list = Node::List();
      for (const auto& item : v.get_array()) {
        auto n = FromJson(item, depth + 1);
        if (!n) return n;
        list.Append(std::move(*n));
      }
      return list;
    }
    case boost::json::kind::object: {
      Node map = Node::Map();
      for (const auto& kv : v.get_object()) {
        auto n = FromJson(kv.value(), depth + 1);
        if (!n) return n;
        map.Set(std::string(kv.key()), std::move(*n));
      }
      return map;
    }
  }
  return Node();
}

}  // namespace

Result<Node> ParseYamlMap(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
  // Empty text, or text with nothing but comments, counts as an empty map and not as an error.
  if (doc.IsNull() || !doc.IsDefined()) return Node::Map();
  if (!doc.IsMap()) return Fail("yaml: document is not a mapping");
  YamlBuilder b;
  try {
    return b.Build(doc, 0);
  } catch (const std::exception& e) {
    return Fail(std::string("yaml: ") + e.what());
  }
}

// Accepts any top-level value, so a caller that needs an object checks the kind itself, as NewConf
// does.
Result<Node> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Fail("json: " + ec.message());
  return FromJson(v, 0);
}

Result<Node> ParseJsonMap(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  // Must come before the null test: a failed parse also returns a null value, and broken text
  // would otherwise pass as an empty map.
  if (ec) return Fail("json: " + ec.message());
  if (v.is_null()) return Node::Map();
  if (!v.is_object()) return Fail("json: document is not an object");
  return FromJson(v, 0);
}

}  // namespace orvetta
