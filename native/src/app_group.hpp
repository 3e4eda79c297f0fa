#pragma once
// The application data directory: where the shell puts it, and how child processes see it.
#include <filesystem>
#include <string>

#include "shell/app.hpp"
#include "support/result.hpp"

namespace app_group {

// The shell's per-user data directory for this application; no override of any kind.
Result<std::filesystem::path> resolve_data_dir(const shell::AppHandle& app);

// The registered data directory as text (invalid UTF-8 replaced), for child environments.
Result<std::string> shared_data_dir_env_value();

}  // namespace app_group
