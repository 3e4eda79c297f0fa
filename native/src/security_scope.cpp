#include "security_scope.hpp"

#include <system_error>

namespace security_scope {

Status with_access(const std::filesystem::path& output_dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(output_dir, ec)) return {};
  return fail("Output directory does not exist");
}

}  // namespace security_scope
