#include "shell/platform.hpp"

#include <unistd.h>

#include <system_error>

#include "support/env.hpp"

namespace fs = std::filesystem;

namespace platform {

Result<fs::path> data_dir() {
#ifdef __APPLE__
  auto home = env::get("HOME");
  if (!home || home->empty()) return fail("unknown path: the home directory is not set");
  return fs::path(*home) / "Library" / "Application Support" / kIdentifier;
#else
  if (auto xdg = env::get("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / kIdentifier;
  }
  auto home = env::get("HOME");
  if (!home || home->empty()) return fail("unknown path: the home directory is not set");
  return fs::path(*home) / ".local" / "share" / kIdentifier;
#endif
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> resources_dir_for(const fs::path& executable) {
  std::error_code ec;
  fs::path resolved = fs::canonical(executable, ec);
  if (ec) resolved = executable;
  fs::path folder = resolved.parent_path();
  if (folder.empty() || !folder.has_relative_path()) return std::nullopt;
  fs::path root = folder.parent_path();
  if (root.empty()) return std::nullopt;
  fs::path resources = root / "Resources";
  if (!fs::is_directory(resources, ec)) return std::nullopt;
  return resources;
}

#ifdef __APPLE__
std::string platform_tag() { return "macos-x86_64"; }
std::string release_platform() { return "MACOS_X64"; }
#else
std::string platform_tag() { return "linux-x86_64"; }
std::string release_platform() { return "LINUX_X64"; }
#endif
std::string key_suffix() { return "_" + release_platform(); }

}  // namespace platform
