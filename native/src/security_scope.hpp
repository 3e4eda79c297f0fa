#pragma once
// Access to folders the user chose. No sandbox right is requested anywhere; the chosen
// paths are used as they are.
#include <filesystem>

#include "support/result.hpp"

namespace security_scope {

// Succeeds when the output folder exists (links followed); else "Output directory does not exist".
Status with_access(const std::filesystem::path& output_dir);

}  // namespace security_scope
