#pragma once
// A generic document value: what a YAML or JSON namespace, or a properties namespace, becomes
// before it is decoded into a record. Maps keep their keys in document order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvetta/error.h"

namespace orvetta {

class Node {
 public:
  enum class Kind { Null, Bool, Int, Float, String, List, Map };

  Node() = default;
  static Node Bool(bool v);
  static Node Int(int64_t v);
  static Node Float(double v);
  static Node String(std::string v);
  static Node List();
  static Node Map();

  Kind kind() const noexcept { return kind_; }
  bool IsNull() const noexcept { return kind_ == Kind::Null; }
  // The Go-style type name used in decoding errors ("string", "int", "map", ...).
  std::string_view TypeName() const noexcept;

  bool bool_value() const noexcept { return bool_; }
  int64_t int_value() const noexcept { return int_; }
  double float_value() const noexcept { return float_; }
  const std::string& string_value() const noexcept { return string_; }

  // List items, or map values (parallel to keys()).
  const std::vector<Node>& items() const noexcept { return items_; }
  const std::vector<std::string>& keys() const noexcept { return keys_; }
  size_t size() const noexcept { return items_.size(); }

  void Append(Node item) { items_.push_back(std::move(item)); }
  // Sets a map entry; a repeated key replaces the earlier value (the last one wins).
  void Set(std::string key, Node value);

  // Exact key first, then the first key equal to it without regard to case.
  const Node* Find(std::string_view key) const noexcept;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  int64_t int_ = 0;
  double float_ = 0;
  std::string string_;
  std::vector<std::string> keys_;
  std::vector<Node> items_;
};

// A YAML document as a map. Empty text is an empty map; a document that is not a mapping, or
// that does not parse, is an error naming the problem.
Result<Node> ParseYamlMap(std::string_view text);
// Any JSON document (a null document is a null node).
Result<Node> ParseJson(std::string_view text);
// A JSON document as a map, with the same rules.
Result<Node> ParseJsonMap(std::string_view text);

}  // namespace orvetta
