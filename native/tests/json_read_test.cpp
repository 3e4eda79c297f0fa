// The shared JSON value readers and their error texts.
#include <gtest/gtest.h>

#include "support/json_read.hpp"

namespace {

using nlohmann::json;

// Each row pairs a value with the exact text describe gives for it: strings are quoted with their
// escapes written back out, a float keeps its decimal point even when whole (2.0 stays "floating
// point 2.0"), the largest unsigned 64-bit number still reads as an integer, and containers are
// named only by kind ("map", "sequence") with no contents.
TEST(JsonRead, DescribesEveryKindOfValueOneWay) {
  const std::vector<std::pair<json, std::string>> table = {
      {"x", R"(string "x")"},
      {"say \"hi\"\n", R"(string "say \"hi\"\n")"},
      {5, "integer 5"},
      {-5, "integer -5"},
      {json::parse("18446744073709551615"), "integer 18446744073709551615"},
      {1.5, "floating point 1.5"},
      {json::parse("2.0"), "floating point 2.0"},
      {nullptr, "null"},
      {true, "boolean true"},
      {false, "boolean false"},
      {json::object(), "map"},
      {json::array({1}), "sequence"},
  };
  for (const auto& [value, text] : table) EXPECT_EQ(json_read::describe(value), text);
}

TEST(JsonRead, ScalarReadersAndTheirTexts) {
  EXPECT_EQ(*json_read::read_string("a"), "a");
  EXPECT_EQ(json_read::read_string(1).error(), "invalid type: integer 1, expected a string");
  EXPECT_EQ(*json_read::read_bool(false), false);
  EXPECT_EQ(json_read::read_bool("true").error(),
            R"(invalid type: string "true", expected a boolean)");

  // The i32 bounds are inclusive: -2147483648 and 2147483647 pass, and one past either end fails
  // as "invalid value". A whole float such as 1.0 fails as "invalid type", so a float is never
  // narrowed to an integer.
  EXPECT_EQ(*json_read::read_i32(-2147483648LL), -2147483648LL);
  EXPECT_EQ(*json_read::read_i32(2147483647), 2147483647);
  EXPECT_EQ(json_read::read_i32(2147483648LL).error(),
            "invalid value: integer 2147483648, expected i32");
  EXPECT_EQ(json_read::read_i32(-2147483649LL).error(),
            "invalid value: integer -2147483649, expected i32");
  EXPECT_EQ(json_read::read_i32(1.0).error(), "invalid type: floating point 1.0, expected i32");

  // 4294967295 is the largest u32 and passes. -1 and 4294967296 fall one step outside the range on
  // each side.
  EXPECT_EQ(*json_read::read_u32(4294967295LL), 4294967295u);
  EXPECT_EQ(json_read::read_u32(-1).error(), "invalid value: integer -1, expected u32");
  EXPECT_EQ(json_read::read_u32(4294967296LL).error(),
            "invalid value: integer 4294967296, expected u32");

  // The i64 minimum is taken from parsed text so that the value is exact. 9223372036854775808,
  // which is the i64 maximum plus one, is refused with the same "invalid value" wording.
  EXPECT_EQ(*json_read::read_i64(json::parse("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json_read::read_i64(json::parse("9223372036854775808")).error(),
            "invalid value: integer 9223372036854775808, expected i64");
  EXPECT_EQ(json_read::read_i64("1").error(), R"(invalid type: string "1", expected i64)");
}

// Only JSON null becomes nullopt. An empty string is a real value. Any other type goes to the
// wrapped reader, and that reader's error text is passed on unchanged.
TEST(JsonRead, OptionalTakesNullAsNoValue) {
  auto none = json_read::read_optional(json(nullptr), json_read::read_string);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto empty = json_read::read_optional(json(""), json_read::read_string);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::optional<std::string>(""));
  EXPECT_EQ(json_read::read_optional(json(3), json_read::read_string).error(),
            "invalid type: integer 3, expected a string");
}

TEST(JsonRead, RecordTexts) {
  EXPECT_EQ(json_read::missing_field("fileName"), "missing field `fileName`");
  EXPECT_EQ(json_read::invalid_length(3, "struct R with 4 elements"),
            "invalid length 3, expected struct R with 4 elements");
  EXPECT_EQ(json_read::invalid_type(json::array(), "struct R"),
            "invalid type: sequence, expected struct R");
}

}  // namespace

// ---- JSON from outside -------------------------------------------------------------

TEST(JsonParseOutside, DepthIsBoundedBeforeAnyValueIsBuilt) {
  // Builds depth opening brackets followed by depth closing ones, so the nesting depth of the
  // result equals depth.
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // The limit is 512 levels. In the object rows, {"a":{"b": already spends two levels, so 510
  // brackets reach exactly 512 and pass, while 511 reach 513 and fail.
  const std::vector<Case> table = {
      {nested(512, '[', ']'), true},
      {nested(513, '[', ']'), false},
      {nested(100000, '[', ']'), false},
      {std::string(100000, '['), false},  // never closed: still refused by depth, not by running out
      {R"({"a":{"b":)" + nested(510, '[', ']') + "}}", true},
      {R"({"a":{"b":)" + nested(511, '[', ']') + "}}", false},
  };
  // Every refused row has to give the same depth message, including the unclosed text, which would
  // otherwise end with an end-of-input error.
  for (const auto& [text, ok] : table) {
    auto parsed = json_read::parse_outside(text);
    EXPECT_EQ(parsed.has_value(), ok) << text.size();
    if (!ok) {
      EXPECT_EQ(parsed.error(), "JSON nested deeper than 512 levels");
    }
  }
  // The optional second argument lowers the limit. "[[1]]" is two levels deep, so a limit of 1
  // refuses it and a limit of 2 accepts it.
  EXPECT_FALSE(json_read::parse_outside("[[1]]", 1));
  EXPECT_TRUE(json_read::parse_outside("[[1]]", 2));
}

TEST(JsonParseOutside, BadTextAndNumbersOutOfRangeAreErrorsNotExceptions) {
  // Each text is malformed in its own way: empty, unclosed, a trailing comma, a missing comma, an
  // out-of-range exponent, a lone surrogate escape, a cut-off literal, two values, or bytes that
  // are not UTF-8. Each one must come back as an error carrying the library's exception text, not
  // as a thrown exception.
  for (const char* text : {"", "{", "{\"a\":1,}", "[1 2]", "1e400", "{\"progress\":1e400}", "-1e999",
                           "\"\\ud800\"", "nul", "{} {}", "\"\xff\""}) {
    auto parsed = json_read::parse_outside(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find("json.exception"), std::string::npos) << parsed.error();
  }
  auto overflow = json_read::parse_outside(R"({"type":"loading","progress":1e400})");
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().find("number overflow"), std::string::npos) << overflow.error();
}

// The library quotes the token it stopped at; a token of megabytes is not carried into
// the error text, which often goes back to whoever sent it.
TEST(JsonParseOutside, AnErrorQuotesOnlyTheStartOfAHugeToken) {
  // Each input fails inside a token of about a megabyte. The error must still stay within 250
  // bytes and begin with the library's own prefix.
  for (const std::string& text : {"\"" + std::string(1u << 20, 'x'), "1" + std::string(1u << 20, '0'),
                                  "[\"" + std::string(1000, 'x') + "\xc3\xa9" + std::string(1u << 20, 'y')}) {
    auto parsed = json_read::parse_outside(text);
    ASSERT_FALSE(parsed);
    EXPECT_LE(parsed.error().size(), 250u);
    EXPECT_TRUE(parsed.error().starts_with("[json.exception.")) << parsed.error();
  }
}

TEST(JsonParseOutside, BuildsTheSameValueAsTheLibrary) {
  const std::string text =
      R"({"a":[1,-2,18446744073709551615,1.5,"x",null,true,{"b":{}}],"c":{"d":[[],[{}]]},"e":"\u00e9"})";
  auto parsed = json_read::parse_outside(text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->value, json::parse(text));
  EXPECT_TRUE(parsed->duplicates.empty());
}

// Each repeat of a key adds one record, so "y" given three times yields two records. Records
// follow the order of the text.
TEST(JsonParseOutside, RecordsEveryRepeatedKeyAndWhereItStands) {
  auto parsed = json_read::parse_outside(
      R"({"a":1,"b":{"x":1,"x":[2]},"a":{"k":1},"l":[0,{"y":1,"y":2,"y":3}],"s/~":{"z":0,"z":1}})");
  ASSERT_TRUE(parsed) << parsed.error();
  // Each record names the containing object by a JSON Pointer, with "" for the root, and then the
  // key. "/" and "~" in a key are escaped as ~1 and ~0, which turns "s/~" into "/s~1~0".
  const std::vector<json_read::DuplicateKey> expected = {
      {"/b", "x"}, {"", "a"}, {"/l/1", "y"}, {"/l/1", "y"}, {"/s~1~0", "z"}};
  EXPECT_EQ(parsed->duplicates, expected);
  // duplicate_in looks up a location by its pointer and answers null when no repeat was seen
  // there.
  ASSERT_NE(parsed->duplicate_in(""), nullptr);
  EXPECT_EQ(parsed->duplicate_in("")->key, "a");
  EXPECT_EQ(parsed->duplicate_in("/nowhere"), nullptr);
  // The value given last is the one kept, as the library keeps it.
  EXPECT_EQ(parsed->value["a"], json::parse(R"({"k":1})"));
  EXPECT_EQ(parsed->value["b"]["x"], json::parse("[2]"));
  EXPECT_EQ(parsed->value["l"][1]["y"], 3);
  EXPECT_EQ(json_read::duplicate_field("x"), "duplicate field `x`");
}

TEST(JsonParseOutside, KeepsTheTextOfTopLevelFloats) {
  // Only top-level members whose values are floats keep their text. The 30-digit id cannot fit a
  // 64-bit integer, so it is read as a float and its digits are kept. "1.50" keeps its trailing
  // zero. Nested "g" and integer "i" are not recorded.
  auto parsed = json_read::parse_outside(R"({"id":123456789012345678901234567890,"f":1.50,"n":{"g":2.5},"i":7})");
  ASSERT_TRUE(parsed);
  using Texts = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parsed->top_level_float_texts, (Texts{{"id", "123456789012345678901234567890"}, {"f", "1.50"}}));
}
