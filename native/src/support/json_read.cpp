/*
 * Reads typed values out of an already parsed nlohmann::json and answers a Result whose failure
 * text follows fixed patterns such as "invalid type: <found>, expected <what>". A value of the
 * wrong JSON kind fails as an invalid type, an integer outside the target's range as an invalid
 * value. Every integer reader shares read_integer, which first turns the value into a sign and a
 * magnitude so one comparison checks any target type. describe names the value found in these
 * messages.
 */
#include "support/json_read.hpp"

#include <limits>

namespace json_read {

namespace {

// Integers of any JSON sign as one wide value, so range checks need no case split.
struct WideInteger {
  // True only for values below zero.
  bool negative;
  // The absolute value; it reaches 2^63 for the smallest int64.
  std::uint64_t magnitude;
};

WideInteger wide(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return {false, value.get<std::uint64_t>()};
  std::int64_t v = value.get<std::int64_t>();
  if (v >= 0) return {false, static_cast<std::uint64_t>(v)};
  // Negation is done on v + 1 so that the smallest int64 does not overflow: -9223372036854775808
  // gives 9223372036854775807, plus 1 is 9223372036854775808.
  return {true, static_cast<std::uint64_t>(-(v + 1)) + 1};
}

template <class T>
Result<T> read_integer(const nlohmann::json& value, std::string_view expected) {
  // Both signed and unsigned JSON integers pass; a float such as 3.0 fails as an invalid type, not
  // a value.
  if (!value.is_number_integer()) return fail(invalid_type(value, expected));
  WideInteger n = wide(value);
  bool fits;
  if (n.negative) {
    // A negative fits only a signed type, and only down to -(max + 1): for i32, -2147483648 fits
    // and -2147483649 does not; any negative fails for u32.
    fits = std::numeric_limits<T>::is_signed &&
           n.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
  } else {
    fits = n.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  }
  if (!fits) return fail(invalid_value(value, expected));
  // The reverse of wide: magnitude 2^63 becomes -(2^63 - 1) - 1, the smallest int64, with no
  // overflow on the way.
  if (n.negative) return static_cast<T>(-static_cast<std::int64_t>(n.magnitude - 1) - 1);
  return static_cast<T>(n.magnitude);
}

}  // namespace

std::string describe(const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return value.get<bool>() ? "boolean true" : "boolean false";
    case Kind::number_integer:
    case Kind::number_unsigned:
      return "integer " + value.dump();
    case Kind::number_float:
      return "floating point " + value.dump();
    case Kind::string:
      // The replace handler stops invalid UTF-8 in the string from throwing while the message is
      // built.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    case Kind::binary:
      return "byte array";
    case Kind::discarded:
      break;
  }
  // Only the discarded kind gets here.
  return "unit value";
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return "invalid value: " + describe(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

Result<std::string> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::int64_t> read_i64(const nlohmann::json& value) {
  return read_integer<std::int64_t>(value, "i64");
}

Result<std::int32_t> read_i32(const nlohmann::json& value) {
  return read_integer<std::int32_t>(value, "i32");
}

Result<std::uint32_t> read_u32(const nlohmann::json& value) {
  return read_integer<std::uint32_t>(value, "u32");
}

Result<std::uint64_t> read_u64(const nlohmann::json& value) {
  return read_integer<std::uint64_t>(value, "u64");
}

}  // namespace json_read

namespace json_read {

// Values from 0 to 255 pass; 256 or -1 fails as an invalid value.
Result<std::uint8_t> read_u8(const nlohmann::json& value) {
  return read_integer<std::uint8_t>(value, "u8");
}

Result<std::vector<std::uint8_t>> read_bytes(const nlohmann::json& value) {
  return read_sequence(value, read_u8);
}

Result<std::vector<std::string>> read_strings(const nlohmann::json& value) {
  return read_sequence(value, read_string);
}

}  // namespace json_read
