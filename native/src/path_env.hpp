#pragma once
// Paths turned into text for the environment of Python children.
#include <filesystem>
#include <string>

namespace path_env {

// The canonical path (links, "." and ".." resolved), or the path as given when it cannot
// be resolved; invalid UTF-8 replaced by U+FFFD.
std::string path_for_python_env(const std::filesystem::path& path);

// Whether the path's text has any character above U+007F (a replaced byte counts).
bool path_contains_non_ascii(const std::filesystem::path& path);

}  // namespace path_env
