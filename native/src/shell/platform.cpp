/*
 * Works out where the application keeps its per-user data, the running executable and its
 * resources folder, and the platform names used towards the remote service. The data directory
 * comes only from the environment: on Linux an absolute, non-empty XDG_DATA_HOME wins, otherwise
 * HOME is used, and on macOS HOME always is. A home directory that is unset, empty or not UTF-8
 * makes the data directory fail instead of falling back. Executable and resources lookups answer
 * none when the file system cannot name them.
 */
#include "shell/platform.hpp"

#include <unistd.h>

#include <system_error>

#include "support/env.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace platform {

namespace {

// The store keeps paths as text, so a data directory whose name is no UTF-8 could not be
// named in it: such a variable stops start-up instead of being passed over.
std::string not_utf8(const char* variable) {
  return std::string("unknown path: the value of ") + variable + " is not valid UTF-8";
}

Result<fs::path> home_dir() {
  auto home = env::get_raw("HOME");
  if (!home || home->empty()) return fail("unknown path: the home directory is not set");
  if (!support::is_valid_utf8(*home)) return fail(not_utf8("HOME"));
  return fs::path(*home);
}

}  // namespace

Result<fs::path> data_dir() {
#ifdef __APPLE__
  auto home = home_dir();
  if (!home) return fail(std::move(home.error()));
  return *home / "Library" / "Application Support" / kIdentifier;
#else
  // An empty or relative XDG_DATA_HOME is passed over for HOME, but an absolute one that is not
  // UTF-8 fails here rather than falling back.
  if (auto xdg = env::get_raw("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    if (!support::is_valid_utf8(*xdg)) return fail(not_utf8("XDG_DATA_HOME"));
    return fs::path(*xdg) / kIdentifier;
  }
  auto home = home_dir();
  if (!home) return fail(std::move(home.error()));
  return *home / ".local" / "share" / kIdentifier;
#endif
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  // Read through the /proc link; where that link cannot be read the error turns into none.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> resources_dir_for(const fs::path& executable) {
  std::error_code ec;
  // When the path cannot be resolved (for example it does not exist), the path as given is used.
  fs::path resolved = fs::canonical(executable, ec);
  if (ec) resolved = executable;
  fs::path folder = resolved.parent_path();
  // A folder with no relative part is a root such as "/", so an executable at "/x" has no parent
  // folder to hold Resources. Example: /A.app/Contents/MacOS/x gives folder /A.app/Contents/MacOS,
  // root /A.app/Contents, result /A.app/Contents/Resources.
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
