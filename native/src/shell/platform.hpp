#pragma once
// Where this platform keeps the application's folders, and the platform names that the
// remote service knows us by.
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace platform {

inline constexpr const char* kIdentifier = "com.tolvane.translate";

// The per-user data directory. Linux: $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is
// absolute, else $HOME/.local/share/<identifier>. macOS: ~/Library/Application Support/<identifier>.
Result<std::filesystem::path> data_dir();

// The running executable, links resolved when possible; none when the system cannot name it.
std::optional<std::filesystem::path> current_executable();

// `Resources` in the parent of the executable's folder (on macOS Contents/MacOS/<exe> ->
// Contents/Resources), when that folder exists.
std::optional<std::filesystem::path> resources_dir_for(const std::filesystem::path& executable);

// "linux-x86_64" / "macos-x86_64".
std::string platform_tag();
// "LINUX_X64" / "MACOS_X64": the release-check platform and the suffix of per-platform keys.
std::string release_platform();
// "_LINUX_X64" / "_MACOS_X64".
std::string key_suffix();

}  // namespace platform
