#pragma once
// The application context: everything the shell is started with that the application
// fixes at build time (manifest values, package information, the default window icon and
// the embedded UI table). It is built once at start-up and then only read.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/grant.hpp"
#include "support/result.hpp"

namespace shell {

// One file of the embedded UI: its URL path (such as "/index.html") and its stored,
// Brotli-compressed bytes.
struct EmbeddedFile {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The embedded UI table. It only views tables compiled into the program, so copies are
// cheap and nothing of it is ever released.
struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;
};

// A release version: major.minor.patch.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  std::string to_string() const;
  bool operator==(const Version&) const = default;
};

// Parses "major.minor.patch" (decimal numbers without leading zeros).
Result<Version> parse_version(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the start page, a path inside the embedded UI
  double width = 800;
  double height = 600;
};

struct Config {
  std::string product_name;
  std::string identifier;
  std::string version;
  std::string main_binary_name;
  std::vector<WindowConfig> windows;  // the windows created at start, in order
};

struct PackageInfo {
  std::string name;
  Version version;
};

// An uncompressed RGBA image, four bytes a pixel, row by row.
struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Context {
  Config config;
  PackageInfo package_info;
  Icon default_window_icon;
  EmbeddedAssets assets;
  Grant grant;
  // Where the asset protocol may serve files from, in order; path variables as in Grant.
  std::vector<std::string> asset_scope;
};

}  // namespace shell
