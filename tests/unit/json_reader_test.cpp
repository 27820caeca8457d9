// The pull reader: syntax faults with their positions, strings, numbers and depth.
#include "codec/json_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::codec::json {
namespace {

// Reads any value, counting depth like every reader of known values does.
bool read_counted(Reader& reader) {
  // peek reports the next value's kind without consuming it; an empty result means the reader has
  // already recorded a fault, and outcome prints that fault.
  const auto kind = reader.peek();
  if (!kind) return false;
  switch (*kind) {
    case ValueKind::kArray: {
      // begin_array enters one level of depth, and this is where the counted read is refused:
      // nested(128) fails at column 128, on the 128th bracket.
      if (!reader.begin_array()) return false;
      for (;;) {
        // next_element gives kMore while another element follows and kDone at the closing bracket;
        // anything else is a syntax fault, so only kDone counts as success.
        const Step step = reader.next_element();
        if (step != Step::kMore) return step == Step::kDone;
        if (!read_counted(reader)) return false;
      }
    }
    case ValueKind::kObject: {
      if (!reader.begin_object()) return false;
      for (;;) {
        std::string_view key;
        // next_key also reads the colon; the key itself is unused, because only syntax and depth
        // matter here.
        const Step step = reader.next_key(key);
        if (step != Step::kMore) return step == Step::kDone;
        if (!read_counted(reader)) return false;
      }
    }
    case ValueKind::kString: {
      std::string text;
      return reader.read_string(text);
    }
    case ValueKind::kNumber: {
      Number number;
      return reader.read_number(number);
    }
    case ValueKind::kBool: {
      bool value = false;
      return reader.read_bool(value);
    }
    case ValueKind::kNull:
      return reader.read_null();
  }
  // Reached only if kind holds a value outside the enumerators.
  return false;
}

// "ok", or the error text, reading the whole text once counted and once skipped.
std::string outcome(std::string_view text, bool skip) {
  Reader reader(text);
  // Because && short-circuits, finish runs only after a successful value, and it faults on
  // anything but whitespace after it ("1 2" gives trailing characters at column 3).
  const bool ok = (skip ? reader.skip_value() : read_counted(reader)) && reader.finish();
  return ok ? "ok" : reader.error()->text();
}

struct SyntaxCase {
  std::string text;
  const char* expected;
};

// Both ways of reading a value agree on every fault of the text.
TEST(JsonReader, SyntaxFaultsWithPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[1" + std::string(400, '0') + "]", "number out of range at line 1 column 402"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n  1,\n  tru e\n]", "expected ident at line 3 column 6"},
      {"{\r\n\"a\":\n\n", "EOF while parsing a value at line 4 column 0"},
      {"[1e-400, -0, 18446744073709551616, \"\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\"]", "ok"},
      {" \t\r\n{\"a\" : [ ] , \"b\" : { } } \n", "ok"},
  };
  // Each text goes through read_counted and through skip_value, so both paths must give identical
  // messages and positions.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, false), c.expected) << "read: " << c.text;
    EXPECT_EQ(outcome(c.text, true), c.expected) << "skipped: " << c.text;
  }
}

TEST(JsonReader, Strings) {
  // The second string mixes simple escapes with a surrogate pair, which must decode to one
  // four-byte UTF-8 sequence and not two three-byte ones. The third holds a literal two-byte UTF-8
  // character that passes through unchanged.
  Reader reader(R"(["plain", "a\"b\\c\/d\u00e9\ud83d\ude00", "é"])");
  ASSERT_TRUE(reader.begin_array());
  std::string text;
  ASSERT_EQ(reader.next_element(), Step::kMore);
  ASSERT_TRUE(reader.read_string(text));
  EXPECT_EQ(text, "plain");
  ASSERT_EQ(reader.next_element(), Step::kMore);
  ASSERT_TRUE(reader.read_string(text));
  EXPECT_EQ(text, "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80");
  ASSERT_EQ(reader.next_element(), Step::kMore);
  ASSERT_TRUE(reader.read_string(text));
  EXPECT_EQ(text, "\xc3\xa9");
  EXPECT_EQ(reader.next_element(), Step::kDone);
  EXPECT_TRUE(reader.finish());
}

TEST(JsonReader, Numbers) {
  struct Case {
    const char* text;
    const char* described;
  };
  // Integers that fit unsigned or signed 64 bits stay integers, and one past either end becomes
  // floating point. "-0" as an integer is 0, while "-1e-400" underflows to -0.0. Floats always
  // print with a point or an exponent, as with "1.0" and "200.0".
  const Case cases[] = {
      {"0", "integer `0`"},
      {"-0", "integer `0`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
      {"1.0", "floating point `1.0`"},
      {"1.5e-7", "floating point `1.5e-7`"},
      {"2E2", "floating point `200.0`"},
      {"1e-400", "floating point `0.0`"},
      {"-1e-400", "floating point `-0.0`"},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    Number number;
    ASSERT_TRUE(reader.read_number(number)) << c.text;
    EXPECT_EQ(number.describe(), c.described) << c.text;
  }
}

TEST(JsonReader, TypeErrorsDescribeWhatWasFound) {
  // fail_invalid_type always fails. It describes the value at the cursor, consuming scalars so the
  // column lies after them; for "[1]" and "{}" the column stays 0 because the container is not
  // read.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: unit value, expected a thing at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected a thing at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected a thing at line 1 column 5"},
      {"12", "invalid type: integer `12`, expected a thing at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected a thing at line 1 column 3"},
      {R"("a\"b\\\n\u0001")",
       R"(invalid type: string "a\"b\\\n\u{1}", expected a thing at line 1 column 16)"},
      {"[1]", "invalid type: sequence, expected a thing at line 1 column 0"},
      {"{}", "invalid type: map, expected a thing at line 1 column 0"},
  };
  for (const auto& [text, expected] : cases) {
    Reader reader(text);
    EXPECT_FALSE(reader.fail_invalid_type("a thing"));
    EXPECT_EQ(reader.error()->text(), expected);
  }
  Reader reader("null");
  // With NullWord::kNull a null is described as "null" rather than "unit value"; message holds the
  // text without its position.
  reader.set_null_word(NullWord::kNull);
  EXPECT_FALSE(reader.fail_invalid_type("a string"));
  EXPECT_EQ(reader.error()->message, "invalid type: null, expected a string");
}

// nested(3, "x") gives "[[[x]]]".
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonReader, DepthLimitCountsKnownValuesOnly) {
  EXPECT_EQ(outcome(nested(127), false), "ok");
  // The counted read allows 127 levels. Inside an object the object itself takes one level, so 126
  // arrays fit; the 127th is refused at column 132, which is the five characters of {"a": plus 127
  // brackets.
  EXPECT_EQ(outcome(nested(128), false), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome("{\"a\":" + nested(126) + "}", false), "ok");
  EXPECT_EQ(outcome("{\"a\":" + nested(127) + "}", false),
            "recursion limit exceeded at line 1 column 132");
  // Skipped values are not counted, whatever their depth, and need no stack.
  EXPECT_EQ(outcome(nested(100'000, "{\"a\":[{}]}"), true), "ok");
  const std::string two_million(2'000'000, '[');
  // Two million opening brackets with nothing after them reach end of input, which is reported at
  // the final column.
  EXPECT_EQ(outcome(two_million, true), "EOF while parsing a list at line 1 column 2000000");
  EXPECT_EQ(outcome(nested(2'000'000), true), "ok");
  // A closing brace right after an opening bracket is a value fault, reported at the brace's own
  // column.
  EXPECT_EQ(outcome(two_million + "}", true), "expected value at line 1 column 2000001");
}

}  // namespace
}  // namespace vantor::codec::json
