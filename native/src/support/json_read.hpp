#pragma once
// Reading typed values out of JSON arguments and records, with one set of error texts:
// "invalid type: <found>, expected <what>", "invalid value: <found>, expected <what>",
// "missing field `<name>`" and "invalid length <n>, expected <what>". The description
// of the value found always comes from describe(), so every reader words it alike.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace json_read {

// How a value found in the input is named in an error: string "x", integer 5,
// floating point 1.5, null, boolean true, map, sequence.
std::string describe(const nlohmann::json& value);

std::string invalid_type(const nlohmann::json& found, std::string_view expected);
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expected);

// The expectation text of an array that has more elements than the record has fields.
inline constexpr std::string_view kFewerElements = "fewer elements in array";

Result<std::string> read_string(const nlohmann::json& value);
Result<bool> read_bool(const nlohmann::json& value);
Result<std::int64_t> read_i64(const nlohmann::json& value);
Result<std::int32_t> read_i32(const nlohmann::json& value);
Result<std::uint32_t> read_u32(const nlohmann::json& value);

// null is no value; anything else goes through `read`.
template <class Reader>
auto read_optional(const nlohmann::json& value, Reader&& read)
    -> Result<std::optional<typename decltype(read(value))::value_type>> {
  using T = typename decltype(read(value))::value_type;
  if (value.is_null()) return std::optional<T>{};
  auto inner = read(value);
  if (!inner) return fail(std::move(inner.error()));
  return std::optional<T>{std::move(*inner)};
}

}  // namespace json_read
