/*
 * Does the decoding work that does not depend on the record's type: tag lookup, error wording and
 * building the node tree from the cache. The header's templates record problems through Mismatch
 * and Add, and Collected joins them into one Error, so one run can report several bad fields.
 * BuildInput comes before that and stops at the first namespace that does not parse.
 */
#include "orvetta/decode.h"

namespace orvetta {

std::optional<std::string_view> LookupTag(std::string_view tags, std::string_view key) {
  // Same grammar as Go's reflect.StructTag: key:"value" pairs separated by blanks.
  while (!tags.empty()) {
    size_t i = 0;
    while (i < tags.size() && tags[i] == ' ') ++i;
    tags.remove_prefix(i);
    if (tags.empty()) break;
    i = 0;
    while (i < tags.size() && tags[i] > ' ' && tags[i] != ':' && tags[i] != '"') ++i;
    // A malformed pair ends the search, so a well-formed pair after it is not found.
    if (i == 0 || i + 1 >= tags.size() || tags[i] != ':' || tags[i + 1] != '"') break;
    std::string_view name = tags.substr(0, i);
    tags.remove_prefix(i + 2);
    i = 0;
    while (i < tags.size() && tags[i] != '"') {
      // Steps over the escaped character so that \" does not close the value; the backslash stays
      // in the result.
      if (tags[i] == '\\') ++i;
      ++i;
    }
    if (i >= tags.size()) break;
    std::string_view value = tags.substr(0, i);
    tags.remove_prefix(i + 1);
    if (name == key) {
      auto comma = value.find(',');
      return comma == std::string_view::npos ? value : value.substr(0, comma);
    }
  }
  return std::nullopt;
}

void Decoder::Mismatch(const std::string& path, std::string_view want, const Node& got) {
  // The value itself is left out on purpose: it may be a password.
  Add("'" + path + "' expected type '" + std::string(want) + "', got unconvertible type '" +
      std::string(got.TypeName()) + "'");
}

Error Decoder::Collected() const {
  if (errors_.empty()) return {};
  if (errors_.size() == 1) return Error(errors_[0]);
  std::string text = std::to_string(errors_.size()) + " error(s) decoding: ";
  for (size_t i = 0; i < errors_.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors_[i];
  }
  return Error(std::move(text));
}

Result<Node> BuildInput(const NamespaceCache& cache) {
  Node input = Node::Map();
  for (const auto& [name, kv] : cache) {
    bool yaml = name.find(".yaml") != std::string::npos;
    bool json = !yaml && name.find(".json") != std::string::npos;
    if (!yaml && !json) {
      Node props = Node::Map();
      for (const auto& [k, v] : kv) props.Set(k, Node::String(v));
      input.Set(name, std::move(props));
      continue;
    }
    auto content = kv.find("content");
    // A skipped namespace gets no entry, so the input can be smaller than the cache; Decode checks
    // for that before taking the first item.
    if (content == kv.end() || content->second.empty()) continue;
    auto parsed = yaml ? ParseYamlMap(content->second) : ParseJsonMap(content->second);
    if (!parsed) return std::unexpected(parsed.error().Wrap("namespace " + name));
    input.Set(name, std::move(*parsed));
  }
  return input;
}

}  // namespace orvetta
