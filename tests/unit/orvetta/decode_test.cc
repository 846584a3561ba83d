/*
 * Exercises the way from namespace text to typed records: LookupTag picks a key out of a tag
 * string, ParseYamlMap turns text into a node tree, and Decoder fills a record from that tree
 * through the record's Fields method. The Decode tests go through DecodeYaml, which joins parsing
 * and decoding into one Error, while the DecodeCache tests start earlier, from a map of namespaces
 * to their keys and values. Failures are checked by fragments of the message, so that wording is
 * part of what is pinned.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvetta/decode.h"
#include "orvetta/http.h"

namespace orvetta {
namespace {

// Addr has different names under yaml and json, which lets a test show that the chosen tag decides
// the key. Port has no json tag, so a json decode has just its field name to go by.
struct Inner {
  std::string Addr;
  int Port = 0;
  // The visitor receives the field name, the raw tag string and a reference it can write through.
  // A member left out of this method is invisible to the decoder.
  template <class V>
  void Fields(V& v) {
    v("Addr", R"(yaml:"addr" json:"address")", Addr);
    v("Port", R"(yaml:"port,omitempty")", Port);
  }
};

struct Doc {
  std::string Name;
  bool Debug = false;
  double Ratio = 0;
  int64_t Big = 0;
  // The narrow type is here for the range check: 300 parses as an integer but does not fit in
  // -128..127.
  int8_t Small = 0;
  std::vector<std::string> Tags;
  std::map<std::string, int> Weights;
  // The optional lets a test tell a section that was absent from one that was decoded with default
  // values.
  std::optional<Inner> Main;
  Inner Plain;
  // The preset text shows whether the decoder wrote here; an empty string could not tell a skipped
  // field from one decoded as empty.
  std::string Hidden = "untouched";
  template <class V>
  void Fields(V& v) {
    v("Name", R"(yaml:"name")", Name);
    v("Debug", R"(yaml:"debug")", Debug);
    v("Ratio", R"(yaml:"ratio")", Ratio);
    v("Big", R"(yaml:"big")", Big);
    v("Small", R"(yaml:"small")", Small);
    v("Tags", R"(yaml:"tags")", Tags);
    v("Weights", R"(yaml:"weights")", Weights);
    v("Main", R"(yaml:"main")", Main);
    v("Plain", "", Plain);
    // The "-" tag takes the field out of decoding, even when the document has a key equal to its
    // name.
    v("Hidden", R"(yaml:"-")", Hidden);
  }
};

// One field stands for one namespace, and its type says what is expected there: a nested record
// for a YAML or JSON document, a string map for plain properties.
struct Root {
  std::optional<Doc> Server;
  std::map<std::string, std::string> Application;
  std::optional<Inner> Extra;
  template <class V>
  void Fields(V& v) {
    v("Server", R"(yaml:"server.yaml")", Server);
    v("Application", R"(yaml:"application")", Application);
    v("Extra", R"(yaml:"extra.json")", Extra);
  }
};

// Parse and decode failures both come back as the returned Error, which tests false on success;
// that is why successful calls are wrapped in ASSERT_FALSE.
Error DecodeYaml(const std::string& text, Doc& doc, std::string_view tag = "yaml") {
  auto node = ParseYamlMap(text);
  if (!node) return node.error();
  return Decoder(tag).Decode(*node, doc);
}

TEST(LookupTag, GoTagGrammar) {
  // The value ends at the first comma, so "addr,omitempty" gives addr. An escaped quote does not
  // end the value and stays in it with its backslash. A missing key or an unterminated value gives
  // nullopt.
  struct Case {
    std::string_view tags, key;
    std::optional<std::string_view> want;
  } cases[] = {
      {R"(yaml:"addr")", "yaml", "addr"},
      {R"(yaml:"addr,omitempty" json:"-")", "json", "-"},
      {R"(yaml:"addr,omitempty" json:"-")", "yaml", "addr"},
      {R"(json:"a"  yaml:"b")", "yaml", "b"},
      {R"(yaml:"addr")", "config", std::nullopt},
      {"", "yaml", std::nullopt},
      {R"(yaml:"unterminated)", "yaml", std::nullopt},
      {R"(yaml:"x\"y")", "yaml", R"(x\"y)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupTag(c.tags, c.key), c.want) << c.tags << " / " << c.key;
}

TEST(Decode, YamlDocumentIntoRecord) {
  Doc doc;
  ASSERT_FALSE(DecodeYaml(R"(
name: share
debug: true
ratio: 0.5
big: 9000000000
small: -7
tags: [a, b]
weights: {x: 1, y: 2}
main: {addr: 10.0.0.1, port: 3306}
plain: {ADDR: via-case}
hidden: changed
unknown: ignored
)",
                          doc));
  EXPECT_EQ(doc.Name, "share");
  EXPECT_TRUE(doc.Debug);
  EXPECT_DOUBLE_EQ(doc.Ratio, 0.5);
  // Nine billion does not fit in 32 bits, so a decoder that narrowed on the way would fail here.
  EXPECT_EQ(doc.Big, 9000000000LL);
  EXPECT_EQ(doc.Small, -7);
  EXPECT_EQ(doc.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(doc.Weights, (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
  ASSERT_TRUE(doc.Main);
  EXPECT_EQ(doc.Main->Addr, "10.0.0.1");
  EXPECT_EQ(doc.Main->Port, 3306);
  // No yaml tag: matched by the field name, without regard to case.
  EXPECT_EQ(doc.Plain.Addr, "via-case");
  EXPECT_EQ(doc.Hidden, "untouched");
}

TEST(Decode, AbsentAndNullLeaveFieldsAlone) {
  Doc doc;
  doc.Name = "before";
  // Both "~" and an empty value are YAML nulls. The preset name survives, and the optional stays
  // empty instead of being filled with a default Inner.
  ASSERT_FALSE(DecodeYaml("name: ~\nmain:\n", doc));
  EXPECT_EQ(doc.Name, "before");
  EXPECT_FALSE(doc.Main.has_value());
}

TEST(Decode, OtherTagNameFallsBackToFieldNames) {
  // With a tag name the records do not carry, only keys equal to field names match.
  Doc doc;
  // Both "main" and "Main" match the field if case is ignored; the value must come from the exact
  // spelling, hence H2 and not h.
  ASSERT_FALSE(DecodeYaml("name: a\nmain: {addr: h}\nMain: {Addr: H2}\n", doc, "config"));
  EXPECT_EQ(doc.Name, "a");  // "Name" matches "name" without regard to case
  ASSERT_TRUE(doc.Main);
  EXPECT_EQ(doc.Main->Addr, "H2");
}

TEST(Decode, WrongTypesAreErrorsNamingThePath) {
  // Paths join nested keys with a dot, slice positions with a zero-based index and map entries
  // with their key in brackets. A fraction, a NaN or a number beyond 64 bits is refused for an
  // integer field, and an unquoted yes is a string, not a bool. In the last case both bad fields
  // are counted, so decoding goes on after the first error.
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"name: 12", "'name' expected type 'string', got unconvertible type 'int'"},
      {"name: [a]", "'name' expected type 'string', got unconvertible type 'slice'"},
      {"main: {port: \"3306\"}", "'main.port' expected type 'int', got unconvertible type 'string'"},
      {"main: {port: 1.5}", "'main.port' expected type 'int', got unconvertible type 'float64'"},
      {"main: text", "'main' expected type 'map', got unconvertible type 'string'"},
      {"debug: yes", "'debug' expected type 'bool', got unconvertible type 'string'"},
      {"small: 300", "'small' value 300 is out of range"},
      {"big: 1e300", "'big' expected type 'int', got unconvertible type 'float64'"},
      {"big: .nan", "'big' expected type 'int', got unconvertible type 'float64'"},
      {"big: 99999999999999999999", "'big' expected type 'int', got unconvertible type 'float64'"},
      {"big: 4.0e3\nsmall: .inf", "'small' expected type 'int'"},
      {"tags: a", "'tags' expected type 'slice'"},
      {"tags: [a, [b]]", "'tags[1]' expected type 'string'"},
      {"weights: {x: y}", "'weights[x]' expected type 'int'"},
      {"name: 1\nbig: x", "2 error(s) decoding"},
  };
  for (const auto& c : cases) {
    Doc doc;
    Error e = DecodeYaml(c.yaml, doc);
    ASSERT_TRUE(e) << c.yaml;
    EXPECT_NE(e.Message().find(c.want), std::string::npos)
        << c.yaml << " -> " << e.Message();
  }
}

TEST(Decode, ErrorsNeverCarryTheValue) {
  Doc doc;
  // A type mismatch reports the path and the two type names but not the text that failed to
  // convert. The out-of-range message tested above differs: it does print the number.
  Error e = DecodeYaml("main: {port: s3cret-value}", doc);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().find("s3cret"), std::string::npos) << e.Message();
}

TEST(ParseYaml, BadDocumentsAreErrorsNotCrashes) {
  const char* cases[] = {
      "a: [1, 2",                    // unterminated flow sequence
      "a: b\n  c: d\n e",            // broken indentation
      "- just\n- a list\n",          // not a mapping
      "plain scalar",                // not a mapping
      "a: &x [*x]",                  // alias to itself
      "\t- tab",                     // tab indentation
      "a: !!binary \"%%%\"\nb: {",  // broken after a tag
  };
  for (const char* text : cases) {
    auto node = ParseYamlMap(text);
    EXPECT_FALSE(node.has_value()) << text;
  }
}

TEST(ParseYaml, AliasExpansionIsBounded) {
  // Each level doubles the tree: 2^30 nodes if expanded naively.
  std::string text = "a0: &a0 [x, x]\n";
  // Line i refers twice to the anchor before it, as in "a1: &a1 [*a0, *a0]", so the text grows by
  // one short line while the expanded tree doubles.
  for (int i = 1; i <= 30; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  }
  auto node = ParseYamlMap(text);
  ASSERT_FALSE(node.has_value());
  // Checking the reason shows that the document was refused for its size and not for a slip in the
  // generated syntax.
  EXPECT_NE(node.error().Message().find("too large"), std::string::npos);
}

TEST(ParseYaml, ScalarsAreTypedLikeYaml) {
  // The quotes around 42 make it a string although the digits alone would be an integer, and 0x1f
  // is read as 1 * 16 + 15 = 31.
  auto node = ParseYamlMap("i: 42\nneg: -3\nhex: 0x1f\nf: 2.5\ns: '42'\nb: false\nn: null\nt: hello\n");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Find("i")->int_value(), 42);
  EXPECT_EQ(node->Find("neg")->int_value(), -3);
  EXPECT_EQ(node->Find("hex")->int_value(), 31);
  EXPECT_EQ(node->Find("f")->kind(), Node::Kind::Float);
  EXPECT_EQ(node->Find("s")->kind(), Node::Kind::String);
  EXPECT_EQ(node->Find("b")->kind(), Node::Kind::Bool);
  EXPECT_TRUE(node->Find("n")->IsNull());
  EXPECT_EQ(node->Find("t")->string_value(), "hello");
}

TEST(DecodeCache, NamespacesByKind) {
  NamespaceCache cache;
  // The YAML and JSON namespaces hold their whole document as text under the single key "content",
  // while "application" holds its properties directly as keys and values.
  cache["server.yaml"]["content"] = "name: share\nmain: {addr: db, port: 1}\n";
  cache["application"] = {{"timeout", "3"}, {"mode", "fast"}};
  cache["extra.json"]["content"] = R"({"address": "from-json", "port": 7})";
  Root root;
  ASSERT_FALSE(Decode(cache, false, "yaml", root));
  ASSERT_TRUE(root.Server);
  EXPECT_EQ(root.Server->Name, "share");
  EXPECT_EQ(root.Server->Main->Port, 1);
  EXPECT_EQ(root.Application, (std::map<std::string, std::string>{{"timeout", "3"}, {"mode", "fast"}}));
  ASSERT_TRUE(root.Extra);
  EXPECT_EQ(root.Extra->Port, 7);
  EXPECT_EQ(root.Extra->Addr, "");  // the yaml tag says "addr"; the JSON has "address"

  Root by_json;
  ASSERT_FALSE(Decode(cache, false, "json", by_json));
  EXPECT_FALSE(by_json.Server);  // "Server" is not "server.yaml"
  EXPECT_EQ(by_json.Extra.value_or(Inner{}).Addr, "");  // "Extra" is not "extra.json" either
}

// An empty document and a namespace without a "content" key both count as nothing to decode: no
// error is raised and the optionals stay unset.
TEST(DecodeCache, EmptyContentIsSkipped) {
  NamespaceCache cache;
  cache["server.yaml"]["content"] = "";
  cache["extra.json"] = {};
  Root root;
  ASSERT_FALSE(Decode(cache, false, "yaml", root));
  EXPECT_FALSE(root.Server);
  EXPECT_FALSE(root.Extra);
}

TEST(DecodeCache, MalformedContentIsAnErrorNamingTheNamespace) {
  struct Case {
    const char* ns;
    const char* content;
  } cases[] = {
      {"server.yaml", "name: [unclosed"},
      {"server.yaml", "- a\n- b\n"},
      {"extra.json", "{\"port\": 7"},
      {"extra.json", "[1, 2]"},
  };
  for (const auto& c : cases) {
    NamespaceCache cache;
    cache[c.ns]["content"] = c.content;
    Root root;
    Error e = Decode(cache, false, "yaml", root);
    ASSERT_TRUE(e) << c.content;
    EXPECT_NE(e.Message().find(std::string("namespace ") + c.ns), std::string::npos) << e.Message();
  }
}

TEST(DecodeCache, OneNamespaceMode) {
  NamespaceCache one;
  one["server.yaml"]["content"] = "name: direct\n";
  Doc doc;
  // With the mode on and a single namespace, the document goes into the record itself, so Doc is
  // passed here instead of a Root that wraps it.
  ASSERT_FALSE(Decode(one, true, "yaml", doc));
  EXPECT_EQ(doc.Name, "direct");

  // With two namespaces the mode does not apply: the record receives the namespace map.
  NamespaceCache two = one;
  two["application"] = {{"name", "props"}};
  Root root;
  ASSERT_FALSE(Decode(two, true, "yaml", root));
  ASSERT_TRUE(root.Server);
  EXPECT_EQ(root.Server->Name, "direct");

  // One properties namespace goes straight in too.
  NamespaceCache props;
  props["application"] = {{"name", "from-props"}};
  Doc from_props;
  ASSERT_FALSE(Decode(props, true, "yaml", from_props));
  EXPECT_EQ(from_props.Name, "from-props");
}

TEST(QueryEscape, LikeGo) {
  // A space becomes a plus, so a literal plus has to be escaped. Text outside ASCII is escaped
  // byte by byte in uppercase hex, which turns one three-byte UTF-8 character into three escapes.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"server.yaml", "server.yaml"},
      {R"([{"namespaceName":"a","notificationId":-1}])",
       "%5B%7B%22namespaceName%22%3A%22a%22%2C%22notificationId%22%3A-1%7D%5D"},
      {"k+&=/?", "k%2B%26%3D%2F%3F"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvetta
