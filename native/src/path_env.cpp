#include "path_env.hpp"

#include <algorithm>
#include <system_error>

#include "support/text.hpp"

namespace fs = std::filesystem;

namespace path_env {

std::string path_for_python_env(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return support::path_to_text(ec ? path : resolved);
}

bool path_contains_non_ascii(const fs::path& path) {
  // Every byte above 0x7F is part of a non-ASCII character or becomes U+FFFD.
  return std::ranges::any_of(path.native(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
}

}  // namespace path_env
