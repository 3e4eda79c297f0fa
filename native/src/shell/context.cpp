/*
 * Formats and parses release versions of exactly three decimal numbers. Parsing stops at the first
 * fault and quotes the whole text in the error.
 */
#include "shell/context.hpp"

#include <charconv>

namespace shell {

std::string Version::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

Result<Version> parse_version(std::string_view text) {
  auto invalid = [text](const char* why) {
    return fail("invalid version \"" + std::string(text) + "\": " + why);
  };
  std::uint64_t parts[3] = {};
  std::string_view rest = text;
  for (int index = 0; index < 3; ++index) {
    // A missing dot fails here, so "1.2" is refused when the patch number is due.
    if (index > 0) {
      if (rest.empty() || rest.front() != '.') {
        return invalid("expected three numbers separated by '.'");
      }
      rest.remove_prefix(1);
    }
    // For an unsigned target, from_chars takes no sign or leading space, so "-1" or " 1" reads
    // nothing and fails as "expected a number".
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parts[index]);
    std::size_t length = static_cast<std::size_t>(end - rest.data());
    if (error == std::errc::result_out_of_range) {
      return invalid("number too large");
    }
    if (error != std::errc() || length == 0) {
      return invalid("expected a number");
    }
    // A lone "0" passes; "1.02.3" fails on the minor number.
    if (length > 1 && rest.front() == '0') {
      return invalid("number with a leading zero");
    }
    rest.remove_prefix(length);
  }
  if (!rest.empty()) {
    return invalid("unexpected text after the patch number");
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace shell
