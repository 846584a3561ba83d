/*
 * Checks JSON encoding and decoding of plain structs through the record library. Two structs
 * describe their fields in tables, and the tests drive both directions through those tables: exact
 * round trips, key order and omission, lenient key matching, null handling, error texts and broken
 * UTF-8. Decoding into an existing object changes it in place and returns an error that tests
 * false on success. The one-argument form returns either a new object or the error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "record/json.h"

namespace share::recordtest {

using record::F;
using record::Omit;

struct Band {
  int32_t Min = 0;
  int32_t Max = 0;
  bool operator==(const Band&) const = default;
};
// The pointer is unnamed and unread; its type alone selects the overload. The table's name and
// keys also surface in error texts, such as "map[int32]Band" and "Sample.bands.min", so renaming
// either breaks the expected messages below.
constexpr auto RecordFields(const Band*) {
  return record::Table("Band", F("min", &Band::Min), F("max", &Band::Max));
}

struct Sample {
  int8_t Used = 1;  // a default that absent keys keep
  uint8_t Mask = 0;
  int32_t Count = 0;
  int64_t Big = 0;
  double Ratio = 0;
  bool Flag = false;
  std::string Name;
  Time When;
  std::vector<std::string> Tags;
  std::vector<int32_t> Codes;
  std::map<int32_t, Band> Bands;
  std::map<std::string, std::map<std::string, uint8_t>> Nested;
  std::optional<Band> Limit;
  std::map<std::string, std::vector<std::string>> Lists;
  std::string Note;
  bool Off = false;
  bool operator==(const Sample&) const = default;
};
// Table order is output order. Fields without Omit::Empty are written even at zero or empty, so
// moving an entry or changing its flag alters the exact text expected from a default Sample.
constexpr auto RecordFields(const Sample*) {
  return record::Table("Sample", F("used", &Sample::Used), F("mask", &Sample::Mask),
                       F("count", &Sample::Count), F("big", &Sample::Big), F("ratio", &Sample::Ratio, Omit::Empty),
                       F("flag", &Sample::Flag), F("name", &Sample::Name), F("when", &Sample::When),
                       F("tags", &Sample::Tags), F("codes", &Sample::Codes, Omit::Empty),
                       F("bands", &Sample::Bands), F("nested", &Sample::Nested, Omit::Empty),
                       F("limit", &Sample::Limit, Omit::Empty), F("lists", &Sample::Lists, Omit::Empty),
                       F("note", &Sample::Note, Omit::Empty), F("off", &Sample::Off, Omit::Empty));
}

// Gives every field a value other than its default, so a field lost in either direction makes the
// round trip unequal. A field added to Sample needs a value here too.
Sample Rich() {
  Sample s;
  s.Used = -3;
  s.Mask = 255;
  // The lowest int32. Written directly, 2147483648 would not fit a 32-bit int before the minus
  // applied.
  s.Count = -2147483647 - 1;
  s.Big = 9007199254740993;  // not representable as a double: must stay an integer
  s.Ratio = 0.125;
  s.Flag = true;
  s.Name = "广东省 \"quoted\" \\ back\nline\ttab\x01";
  s.When = Time::Parse("2024-03-05 14:07:09");
  s.Tags = {"a", "", "乙"};
  s.Codes = {440100, 0, -1};
  s.Bands = {{1, {0, 5}}, {2, {6, 10}}, {10, {11, 99}}};
  s.Nested = {{"app", {{"0", 1}, {"1001", 12}}}};
  s.Limit = Band{2, 4};
  s.Lists = {{"c1", {"x", "y"}}};
  s.Note = "n";
  s.Off = true;
  return s;
}

TEST(Record, RoundTripIsExact) {
  for (const Sample& in : {Rich(), Sample{}}) {
    auto text = record::Encode(in);
    ASSERT_TRUE(text.has_value());
    Sample out;
    // 99 is neither -3 nor the default 1, so equality holds only if decoding really writes the
    // key, even when its value equals the default.
    out.Used = 99;
    ASSERT_FALSE(record::Decode(*text, out)) << *text;
    EXPECT_EQ(out, in) << *text;
    auto again = record::Encode(out);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *text);
  }
}

TEST(Record, WritesKeysInTableOrderAndOmitsEmptyFields) {
  EXPECT_EQ(record::Encode(Sample{}).value(),
            R"({"used":1,"mask":0,"count":0,"big":0,"flag":false,"name":"","when":"","tags":[],"bands":{}})");
  Sample s;
  // The map iterates as 2, 9, 10, but the output must run "10", "2", "9", so the encoder cannot
  // simply follow the map's order.
  s.Bands = {{2, {6, 10}}, {10, {11, 20}}, {9, {1, 1}}};
  s.Limit = Band{};
  s.Ratio = 1.5;
  auto text = record::Encode(s).value();
  // Integer keys as decimal strings, in the order of their text; a present optional is written
  // even when its record is all zero.
  EXPECT_NE(text.find(R"("bands":{"10":{"min":11,"max":20},"2":{"min":6,"max":10},"9":{"min":1,"max":1}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("limit":{"min":0,"max":0})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("ratio":1.5)"), std::string::npos) << text;
}

TEST(Record, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  Sample s;
  // Signed key text is accepted: "+4" becomes 4 and "-1" becomes -1. An empty object still creates
  // its entry, with a default Band.
  ASSERT_FALSE(record::Decode(
      R"({"USED":5,"Name":"x","unknown":{"deep":[1,2,{"a":null}]},"BaNdS":{"3":{"MIN":1,"max":2},"+4":{},"-1":{}},"LIMIT":{"Max":7}})",
      s));
  EXPECT_EQ(s.Used, 5);
  EXPECT_EQ(s.Name, "x");
  EXPECT_EQ(s.Bands, (std::map<int32_t, Band>{{-1, {}}, {3, {1, 2}}, {4, {}}}));
  ASSERT_TRUE(s.Limit.has_value());
  EXPECT_EQ(s.Limit->Max, 7);
}

TEST(Record, AbsentKeysKeepDefaultsAndNullEmptiesOnlyContainers) {
  Sample s;
  // Values are set beforehand so that a null that clears can be told from one that is ignored:
  // Count must stay 4 while Tags and Limit end up empty.
  s.Count = 4;
  s.Tags = {"keep?"};
  s.Limit = Band{1, 1};
  ASSERT_FALSE(record::Decode(R"({"count":null,"tags":null,"limit":null,"when":null})", s));
  EXPECT_EQ(s.Used, 1);
  EXPECT_EQ(s.Count, 4);
  EXPECT_TRUE(s.Tags.empty());
  EXPECT_FALSE(s.Limit.has_value());
  EXPECT_TRUE(s.When.IsZero());
  // The literal null as a whole document changes nothing.
  s.Count = 8;
  EXPECT_FALSE(record::Decode("null", s));
  EXPECT_EQ(s.Count, 8);
}

TEST(Record, TimeReadsItsTextFormAndAnythingElseAsZero) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"when":"2024-03-05 14:07:09"})", "2024-03-05 14:07:09"},
      {R"({"when":""})", ""},
      {R"({"when":"2024-02-30 10:00:00"})", ""},
      {R"({"when":12345})", ""},
      {R"({"when":"2024-03-05T14:07:09Z"})", ""},
  };
  for (const auto& c : cases) {
    Sample s;
    // Starts from a non-zero time, so an empty result proves that decoding reset the field instead
    // of skipping it. Unlike other fields, a number or an impossible date such as February 30 is
    // no error here.
    s.When = Time::Now();
    ASSERT_FALSE(record::Decode(c.json, s)) << c.json;
    EXPECT_EQ(s.When.String(), c.want) << c.json;
  }
}

// Each message names the innermost type that failed but only the path of record fields: a bad
// element of tags reports "string" under Sample.tags, and a map key never appears in the path. A
// bad key is reported as a number with its raw text, hence the double space for the empty key.
// Range limits count as type errors, as with 300 for int8 or 256 for uint8.
TEST(Record, WrongValueTypesAreErrors) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"used":"1"})", "json: cannot unmarshal string into field Sample.used of type int8"},
      {R"({"used":300})", "json: cannot unmarshal number 300 into field Sample.used of type int8"},
      {R"({"mask":-1})", "json: cannot unmarshal number -1 into field Sample.mask of type uint8"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Sample.count of type int32"},
      {R"({"count":2147483648})", "json: cannot unmarshal number 2147483648 into field Sample.count of type int32"},
      {R"({"flag":1})", "json: cannot unmarshal number 1 into field Sample.flag of type bool"},
      {R"({"name":true})", "json: cannot unmarshal bool into field Sample.name of type string"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field Sample.tags of type []string"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number 2 into field Sample.tags of type string"},
      {R"({"bands":[]})", "json: cannot unmarshal array into field Sample.bands of type map[int32]Band"},
      {R"({"bands":{"x":{}}})", "json: cannot unmarshal number x into field Sample.bands of type int32"},
      {R"({"bands":{"1.0":{}}})", "json: cannot unmarshal number 1.0 into field Sample.bands of type int32"},
      {R"({"bands":{"+-1":{}}})", "json: cannot unmarshal number +-1 into field Sample.bands of type int32"},
      {R"({"bands":{"":{}}})", "json: cannot unmarshal number  into field Sample.bands of type int32"},
      {R"({"bands":{"1":{"min":"0"}}})", "json: cannot unmarshal string into field Sample.bands.min of type int32"},
      {R"({"limit":[1]})", "json: cannot unmarshal array into field Sample.limit of type Band"},
      {R"({"nested":{"a":{"0":256}}})", "json: cannot unmarshal number 256 into field Sample.nested of type uint8"},
      {R"([1,2])", "json: cannot unmarshal array into value of type Sample"},
      {R"("text")", "json: cannot unmarshal string into value of type Sample"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto err = record::Decode(c.json, s);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Text(), c.error) << c.json;
  }
}

TEST(Record, SyntaxErrorsAreErrors) {
  // The \xff case is an ordinary literal because a raw string would hold the backslash itself.
  // Invalid UTF-8 is refused on input, while encoding replaces it.
  for (const char* json : {"", "{", R"({"used":1)", R"({"used":1}x)", R"({used:1})", "{\"name\":\"\xff\"}",
                           R"({"used":1,})", "nul"}) {
    auto r = record::Decode<Sample>(json);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_FALSE(r.error().Text().empty());
  }
  EXPECT_EQ(record::Decode<Sample>(R"({"used":1)").error().Text(), "unexpected end of JSON input");
  // The offset counts from zero: the object fills bytes 0 to 9, the space is byte 10 and x is byte
  // 11.
  EXPECT_EQ(record::Decode<Sample>(R"({"used":1} x)").error().Text(),
            "json: invalid character 'x' after top-level value (offset 11)");
}

TEST(Record, BrokenUtf8IsWrittenAsReplacementCharacters) {
  Sample s;
  // The \xc3 is cut short because the next byte is the lead byte of "é", not a continuation. Each
  // bad byte yields its own U+FFFD, so the three-byte surrogate becomes three.
  s.Name = std::string("ok\xff\xc3", 4) + "é" + std::string("\xed\xa0\x80", 3);  // stray, cut, surrogate
  auto text = record::Encode(s).value();
  auto back = record::Decode<Sample>(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(back->Name, "ok\uFFFD\uFFFDé\uFFFD\uFFFD\uFFFD");
}

TEST(Record, NonFiniteNumbersCannotBeWritten) {
  Sample s;
  // JSON has no NaN. Although ratio is omitted when empty, NaN does not count as empty, so the
  // whole encoding fails.
  s.Ratio = std::nan("");
  EXPECT_FALSE(record::Encode(s).has_value());
}

}  // namespace share::recordtest
