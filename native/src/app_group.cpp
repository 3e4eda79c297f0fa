/*
 * Finds the application data directory through the shell handle, and gives the registered storage
 * root as text for child process environments.
 */
#include "app_group.hpp"

#include "app_paths.hpp"
#include "support/text.hpp"

namespace app_group {

Result<std::filesystem::path> resolve_data_dir(const shell::AppHandle& app) { return app.app_data_dir(); }

Result<std::string> shared_data_dir_env_value() {
  auto data_dir = app_paths::python_storage_root();
  if (!data_dir) return fail(data_dir.error());
  return support::path_to_text(*data_dir);
}

}  // namespace app_group
