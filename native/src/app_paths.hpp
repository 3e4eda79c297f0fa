#pragma once
// The write-once registry of the three roots every file location derives from, and the
// location rules built on it (managed runtime, bundle resources, fonts, the Python folder
// and its ASCII-safe copy).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "support/result.hpp"

namespace app_paths {

inline constexpr const char* kNotInitializedMessage = "app paths not initialized";
inline constexpr const char* kAlreadyInitializedMessage = "app paths already initialized";

struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path source_dir;
  std::optional<std::filesystem::path> resource_dir;
};

// The stamp that marks a current ASCII-safe copy: "<version>+inpaint-fullframe-512-v1".
std::string bundle_source_stamp();

// Resolves and creates the data directory, then writes the registry (once per process).
Status init_app_paths(const shell::AppHandle& app);

// Creates the data directory (missing parents with default permissions); a newly made
// data directory is readable by its owner only, an existing one is accepted as it is.
// Every writer that may be first to need the data directory creates it through here.
Status create_data_dir(const std::filesystem::path& dir);

Result<AppPaths> app_paths();
Result<std::filesystem::path> python_storage_root();
Result<std::filesystem::path> managed_runtime_root();
Result<std::filesystem::path> managed_python_executable();
bool is_managed_runtime_installed();
bool is_managed_frozen_runtime_installed();
std::optional<std::filesystem::path> resolve_managed_python_home(
    const std::filesystem::path& interpreter);

bool is_runtime_setup_skipped();
Status set_runtime_setup_skipped(bool skipped);

std::optional<std::filesystem::path> app_bundle_resources_dir();
std::optional<std::filesystem::path> bundled_editor_fonts_dir();
// The editor-fonts folders worth trying, in order, without repeats.
std::vector<std::filesystem::path> editor_fonts_candidates(
    const std::optional<std::filesystem::path>& bundled_fonts_dir, const AppPaths* paths);
std::optional<std::filesystem::path> resolve_editor_fonts_dir();

Result<std::filesystem::path> bundled_python_root();
std::optional<std::filesystem::path> bundled_python_root_from_bundle();
Result<std::filesystem::path> resolve_bundled_python_runtime_root(
    const std::filesystem::path& python_dir);
// Copies the tree of `source` into `target`, replacing files of the same name and keeping
// the target's other files. Entries for which `skip` (given the source path) answers yes
// are left out.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target,
                          const std::function<bool(const std::filesystem::path&)>& skip = {});

}  // namespace app_paths
