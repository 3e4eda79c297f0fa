#pragma once
// Fallible operations answer their value or the finished, human-readable message.
#include <expected>
#include <string>

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

// Shorthand for the failing side: `return fail("...");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}
