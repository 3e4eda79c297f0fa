#pragma once
// A command's arguments, read one key at a time from the call's payload. Every failure
// reads "invalid args `<key>` for command `<command>`: <cause>", the cause worded by
// json_read, so the UI sees one form whatever went wrong.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/command.hpp"
#include "support/json_read.hpp"
#include "support/result.hpp"

namespace commands {

class Args {
 public:
  // All three are borrowed for the life of the reader. `repeated_keys` are the keys the
  // arguments gave twice (pointers relative to the arguments).
  Args(std::string_view command, const shell::Payload& payload,
       const std::vector<json_read::DuplicateKey>& repeated_keys = kNoRepeatedKeys)
      : command_(command), payload_(payload), repeated_keys_(repeated_keys) {}

  // For record readers that refuse a repeated key: the pointer of argument `key` is
  // "/<key>".
  const std::vector<json_read::DuplicateKey>& repeated_keys() const { return repeated_keys_; }

  // A required argument converted by `read`. null is a value here, so it fails as the
  // wrong kind.
  template <class Reader>
  auto required(std::string_view key, Reader&& read) const
      -> Result<typename decltype(read(std::declval<const nlohmann::json&>()))::value_type> {
    auto found = lookup(key);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(error(key, "command " + std::string(command_) + " missing required key " +
                                            std::string(key)));
    auto value = read(**found);
    if (!value) return fail(error(key, value.error()));
    return std::move(*value);
  }

  // An optional argument: absent and null both give no value.
  template <class Reader>
  auto optional(std::string_view key, Reader&& read) const -> Result<
      std::optional<typename decltype(read(std::declval<const nlohmann::json&>()))::value_type>> {
    using T = typename decltype(read(std::declval<const nlohmann::json&>()))::value_type;
    auto found = lookup(key);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return std::optional<T>{};
    auto value = json_read::read_optional(**found, read);
    if (!value) return fail(error(key, value.error()));
    return std::move(*value);
  }

  Result<std::string> text(std::string_view key) const {
    return required(key, json_read::read_string);
  }
  Result<std::optional<std::int32_t>> optional_integer(std::string_view key) const {
    return optional(key, json_read::read_i32);
  }

 private:
  // The value under the key; null when the key is absent or the payload is no object.
  // A raw byte payload has no keys to read at all.
  Result<const nlohmann::json*> lookup(std::string_view key) const;
  std::string error(std::string_view key, std::string_view cause) const;

  static inline const std::vector<json_read::DuplicateKey> kNoRepeatedKeys{};

  std::string_view command_;
  const shell::Payload& payload_;
  const std::vector<json_read::DuplicateKey>& repeated_keys_;
};

}  // namespace commands
