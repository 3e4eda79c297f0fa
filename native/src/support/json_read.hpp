#pragma once
// Reading typed values out of JSON arguments and records, with one set of error texts:
// "invalid type: <found>, expected <what>", "invalid value: <found>, expected <what>",
// "missing field `<name>`" and "invalid length <n>, expected <what>". The description
// of the value found always comes from describe(), so every reader words it alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
Result<std::uint64_t> read_u64(const nlohmann::json& value);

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

// ---------------------------------------------------------------------------------------
// Sequences and records

namespace json_read {

// An integer 0 to 255, one element of a byte array.
Result<std::uint8_t> read_u8(const nlohmann::json& value);

// An array whose elements each go through `read`; the first element that fails ends it.
template <class Reader>
auto read_sequence(const nlohmann::json& value, Reader&& read)
    -> Result<std::vector<typename decltype(read(value))::value_type>> {
  using T = typename decltype(read(value))::value_type;
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<T> items;
  items.reserve(value.size());
  for (const auto& element : value) {
    auto item = read(element);
    if (!item) return fail(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

// Byte arrays travel as arrays of integers 0 to 255.
Result<std::vector<std::uint8_t>> read_bytes(const nlohmann::json& value);
Result<std::vector<std::string>> read_strings(const nlohmann::json& value);

// One field of a record: its key, whether the object form may leave it out, and how its
// value is converted and stored.
template <class Record>
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(const nlohmann::json& value, Record& record);
};

namespace detail {
template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Type = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The field reader that stores Reader's value in Member. An optional member takes null
// as no value and anything else through Reader.
template <auto Member, auto Reader>
Status into(const nlohmann::json& value,
            typename detail::MemberOf<decltype(Member)>::Record& record) {
  using Type = typename detail::MemberOf<decltype(Member)>::Type;
  auto read = [&] {
    if constexpr (detail::IsOptional<Type>::value) {
      return read_optional(value, Reader);
    } else {
      return Reader(value);
    }
  }();
  if (!read) return fail(std::move(read.error()));
  record.*Member = std::move(*read);
  return {};
}

// A record from its object form or its array form. Object: the members in ascending byte
// order of their keys, each known key converted at once (the first failure ends the
// reading), unknown keys skipped whatever their value; then the first required field
// not given, in field order, is missing. Array: one element per field in field order,
// optional fields included. Anything else is the wrong type for "struct <name>".
template <class Record, std::size_t N>
Result<Record> read_record(const nlohmann::json& value, std::string_view name,
                           const std::array<Field<Record>, N>& fields) {
  Record record{};
  if (value.is_object()) {
    // nlohmann::json keeps an object's members sorted by the bytes of their keys (a
    // repeated key keeps its last value), so plain iteration is byte order.
    std::array<bool, N> given{};
    for (auto member = value.begin(); member != value.end(); ++member) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key != member.key()) continue;
        if (auto read = fields[i].read(*member, record); !read) return fail(std::move(read.error()));
        given[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !given[i]) return fail(missing_field(fields[i].key));
    }
    return record;
  }
  if (value.is_array()) {
    // Elements are converted before the length is judged, as they arrive.
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= value.size()) {
        return fail(invalid_length(value.size(), "struct " + std::string(name) + " with " +
                                                     std::to_string(N) + " elements"));
      }
      if (auto read = fields[i].read(value[i], record); !read) return fail(std::move(read.error()));
    }
    if (value.size() > N) return fail(invalid_length(value.size(), kFewerElements));
    return record;
  }
  return fail(invalid_type(value, "struct " + std::string(name)));
}

}  // namespace json_read

// ---------------------------------------------------------------------------------------
// JSON from outside: transport lines, child output, the remote service's answers,
// runtime configurations. None of it is trusted to be well formed, shallow or free of
// repeated keys.

namespace json_read {

// Deeper nesting than this is refused before any value is built: a value that deep
// would overflow the stack of every recursive reader and writer downstream.
inline constexpr std::size_t kMaxOutsideDepth = 512;

// A key that an object gave more than once. `pointer` is the JSON pointer of the object
// that holds it ("" for the top level); the value that came last is the one kept.
struct DuplicateKey {
  std::string pointer;
  std::string key;

  bool operator==(const DuplicateKey&) const = default;
};

struct OutsideJson {
  nlohmann::json value;
  // Every repeated key, in the order they were met.
  std::vector<DuplicateKey> duplicates;
  // The source text of every floating-point member of a top-level object, by key, so a
  // caller that echoes such a number (an id beyond 64 bits) can echo it exactly.
  std::vector<std::pair<std::string, std::string>> top_level_float_texts;

  // The first repeated key of the object at `pointer`, if any.
  const DuplicateKey* duplicate_in(std::string_view pointer = "") const;
};

// "duplicate field `<key>`", the text of a record reader that refuses a repeated key.
std::string duplicate_field(std::string_view key);

// Parses one JSON text. Never throws: a syntax error, a number out of range (1e400) or
// nesting deeper than `max_depth` is the error text.
Result<OutsideJson> parse_outside(std::string_view text, std::size_t max_depth = kMaxOutsideDepth);

// Where and why a text stopped being JSON, for a caller that words its own answer
// instead of passing on the library's text.
struct SyntaxError {
  // The byte the parser stopped at, counting the first byte as 1; past the end of the
  // text (its length + 1) when the text ended too soon.
  std::size_t byte = 0;
  // Plain words: "unexpected character", "unexpected end of input", "invalid number",
  // "number out of range", "control character in a string", "invalid UTF-8 in a string",
  // "invalid escape in a string".
  std::string reason;
};

struct ParseFailure {
  std::string message;  // the error text of parse_outside
  // Absent when the text failed for another reason than its syntax (the nesting bound).
  std::optional<SyntaxError> syntax_error;
};

// parse_outside with the failure taken apart.
std::expected<OutsideJson, ParseFailure> parse_outside_in_detail(std::string_view text,
                                                                std::size_t max_depth = kMaxOutsideDepth);

}  // namespace json_read

namespace json_read {

// The duplicate-field error for the first repeated key of the object at `pointer` that
// names one of the record's fields; repeated keys that name no field are ignored like
// any other unknown key.
template <class Record, std::size_t N>
Status refuse_repeated_fields(const std::vector<DuplicateKey>& duplicates, std::string_view pointer,
                              const std::array<Field<Record>, N>& fields) {
  for (const auto& repeated : duplicates) {
    if (repeated.pointer != pointer) continue;
    for (const auto& field : fields) {
      if (field.key == repeated.key) return fail(duplicate_field(repeated.key));
    }
  }
  return {};
}

// read_record for a record that refuses a repeated key: `duplicates` are the repeated
// keys of the JSON the value came from, `pointer` is the value's place in it.
template <class Record, std::size_t N>
Result<Record> read_record(const nlohmann::json& value, std::string_view name,
                           const std::array<Field<Record>, N>& fields,
                           const std::vector<DuplicateKey>& duplicates, std::string_view pointer) {
  if (value.is_object()) {
    if (auto refused = refuse_repeated_fields(duplicates, pointer, fields); !refused) {
      return fail(std::move(refused.error()));
    }
  }
  return read_record(value, name, fields);
}

}  // namespace json_read
