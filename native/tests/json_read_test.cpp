// The shared JSON value readers and their error texts.
#include <gtest/gtest.h>

#include "support/json_read.hpp"

namespace {

using nlohmann::json;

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

  EXPECT_EQ(*json_read::read_i32(-2147483648LL), -2147483648LL);
  EXPECT_EQ(*json_read::read_i32(2147483647), 2147483647);
  EXPECT_EQ(json_read::read_i32(2147483648LL).error(),
            "invalid value: integer 2147483648, expected i32");
  EXPECT_EQ(json_read::read_i32(-2147483649LL).error(),
            "invalid value: integer -2147483649, expected i32");
  EXPECT_EQ(json_read::read_i32(1.0).error(), "invalid type: floating point 1.0, expected i32");

  EXPECT_EQ(*json_read::read_u32(4294967295LL), 4294967295u);
  EXPECT_EQ(json_read::read_u32(-1).error(), "invalid value: integer -1, expected u32");
  EXPECT_EQ(json_read::read_u32(4294967296LL).error(),
            "invalid value: integer 4294967296, expected u32");

  EXPECT_EQ(*json_read::read_i64(json::parse("-9223372036854775808")),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(json_read::read_i64(json::parse("9223372036854775808")).error(),
            "invalid value: integer 9223372036854775808, expected i64");
  EXPECT_EQ(json_read::read_i64("1").error(), R"(invalid type: string "1", expected i64)");
}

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
