/*
 * Holds the process-wide record of the data, source and resource directories, written once by
 * init_app_paths and read without a lock through an acquire load. Every location helper that needs
 * the registry fails or answers none until that write happens. Managed-runtime, fonts and
 * Python-folder lookups all derive from those roots. When path_env reports the bundled Python
 * folder's path as non-ASCII, the folder is copied into the data directory under a mutex. The copy
 * is reused while its stamp file matches bundle_source_stamp; otherwise it is removed and rebuilt.
 */
#include "app_paths.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <ranges>
#include <system_error>

#include "app_group.hpp"
#include "path_env.hpp"
#include "shell/platform.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace app_paths {

namespace {

// Part of the stamp; changing it makes every existing copy stale, because ascii_copy_is_current
// compares the whole stamp text.
constexpr const char* kBundleStampTag = "inpaint-fullframe-512-v1";
constexpr const char* kAsciiCopyName = "bundled-python";
constexpr const char* kStampFileName = ".bundle-source-version";
// If this file exists in the data directory, the runtime setup counts as skipped, whatever the
// file contains.
constexpr const char* kSkippedMarkerName = "runtime_setup_skipped";

// Written once during start-up, before any reader thread exists; read without a lock.
struct Registry {
  // Serialises writers, so only one init_app_paths call can pass the written check.
  std::mutex write_mutex;
  // Set with release only after value is complete; readers load it with acquire, so a true flag
  // means they see the full value.
  std::atomic<bool> written{false};
  AppPaths value;
};

Registry APP_PATHS;

// Answers null before registration; require_registered turns that null into
// kNotInitializedMessage.
const AppPaths* registered() {
  return APP_PATHS.written.load(std::memory_order_acquire) ? &APP_PATHS.value : nullptr;
}

Result<const AppPaths*> require_registered() {
  if (const AppPaths* paths = registered()) return paths;
  return fail(kNotInitializedMessage);
}

// Task threads and the service boot may resolve the Python folder at the same moment;
// one refresh at a time keeps them from removing or stamping each other's half copy.
std::mutex& ascii_copy_mutex() {
  static std::mutex instance;
  return instance;
}

bool is_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_dir_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

Status error_status(const std::error_code& ec) { return fail(support::error_code_text(ec)); }

// The parent folder, none for an empty path or a root.
std::optional<fs::path> parent_of(fs::path path) {
  // A trailing separator leaves an empty filename, so the path is trimmed first: for "/a/b/" this
  // gives "/a/b", whose parent is then "/a".
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  // A root such as "/" and the empty path have no relative part, and so no parent.
  if (path.relative_path().empty()) return std::nullopt;
  return path.parent_path();
}

// Components as a path compares them: repeated separators, a trailing separator and
// inner "." components do not count.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    // Example: "a//b/./c/" iterates as a, b, ., c and an empty element; the empty one and the
    // inner dot are dropped, giving {a, b, c}.
    if (text.empty() || (text == "." && !parts.empty())) continue;
    parts.push_back(text);
  }
  return parts;
}

// Removes a folder tree; a link is removed itself, never followed, and anything else
// that is not a folder is refused the way the system refuses to list it.
Status remove_dir_tree(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return error_status(ec);
  // A link to a folder is unlinked, so remove_all never deletes what the link points at.
  if (fs::is_symlink(status)) {
    if (::unlink(path.c_str()) != 0) return fail(support::last_os_error_text());
    return {};
  }
  if (!fs::is_directory(status)) return fail(support::os_error_text(ENOTDIR));
  fs::remove_all(path, ec);
  if (ec) return error_status(ec);
  return {};
}

bool ascii_copy_is_current(const fs::path& copy) {
  // The copy counts as current only when the pipeline folder, its image_io.py and a stamp file all
  // exist; a copy interrupted before stamping fails here.
  if (!is_dir_at(copy / "pipeline")) return false;
  if (!is_file_at(copy / "pipeline" / "image_io.py")) return false;
  fs::path stamp = copy / kStampFileName;
  if (!is_file_at(stamp)) return false;
  auto text = support::read_file(stamp);
  // An unreadable or non-UTF-8 stamp counts as stale; blanks around the stamp text are ignored.
  if (!text || !support::is_valid_utf8(*text)) return false;
  return support::trim(*text) == bundle_source_stamp();
}

}  // namespace

std::string bundle_source_stamp() { return std::string(VENDREL_VERSION) + "+" + kBundleStampTag; }

Status create_data_dir(const fs::path& dir) { return support::create_dir_all_status(dir, 0700); }

Status init_app_paths(const shell::AppHandle& app) {
  auto data_dir = app_group::resolve_data_dir(app);
  if (!data_dir) return fail(data_dir.error());
  // The directory is created before the lock is taken, so two racing callers may both create it,
  // but only the first records paths.
  if (auto made = create_data_dir(*data_dir); !made) return made;
  std::optional<fs::path> resource_dir;
  if (auto dir = app.resource_dir()) resource_dir = *dir;

  std::lock_guard lock(APP_PATHS.write_mutex);
  if (APP_PATHS.written.load(std::memory_order_relaxed)) return fail(kAlreadyInitializedMessage);
  APP_PATHS.value = AppPaths{*data_dir, fs::path(VENDREL_SOURCE_DIR), std::move(resource_dir)};
  APP_PATHS.written.store(true, std::memory_order_release);
  return {};
}

Result<AppPaths> app_paths() {
  auto paths = require_registered();
  if (!paths) return fail(paths.error());
  // Answers a copy of the record, so callers hold no reference into the registry.
  return **paths;
}

Result<fs::path> python_storage_root() {
  auto paths = require_registered();
  if (!paths) return fail(paths.error());
  return (*paths)->data_dir;
}

Result<fs::path> managed_runtime_root() {
  auto paths = require_registered();
  if (!paths) return fail(paths.error());
  return (*paths)->data_dir / "runtime";
}

Result<fs::path> managed_python_executable() {
  auto root = managed_runtime_root();
  if (!root) return root;
  return *root / "envs" / "tolvane-translate" / "bin" / "python";
}

bool is_managed_runtime_installed() {
  auto python = managed_python_executable();
  return python && is_file_at(*python);
}

bool is_managed_frozen_runtime_installed() {
  auto root = managed_runtime_root();
  if (!root) return false;
  fs::path macos = *root / "helpers" / "runtime.app" / "Contents" / "MacOS";
  return is_file_at(macos / "services") && is_file_at(macos / "worker");
}

std::optional<fs::path> resolve_managed_python_home(const fs::path& interpreter) {
  std::error_code ec;
  // Links are resolved first, so the home is that of the real interpreter; if canonical fails, the
  // given path is used as it is.
  fs::path resolved = fs::canonical(interpreter, ec);
  if (ec) resolved = interpreter;
  auto bin = parent_of(resolved);
  if (!bin) return std::nullopt;
  // Two levels up: /x/env/bin/python gives /x/env, and "/python" gives none because "/" has no
  // parent.
  return parent_of(*bin);
}

bool is_runtime_setup_skipped() {
  const AppPaths* paths = registered();
  return paths && is_file_at(paths->data_dir / kSkippedMarkerName);
}

Status set_runtime_setup_skipped(bool skipped) {
  auto paths = require_registered();
  if (!paths) return fail(paths.error());
  const fs::path& data_dir = (*paths)->data_dir;
  fs::path marker = data_dir / kSkippedMarkerName;
  if (skipped) {
    if (auto made = create_data_dir(data_dir); !made) return made;
    return support::write_file_status(marker, "1");
  }
  // When can_read_metadata answers no for the marker, clearing counts as done.
  if (!support::can_read_metadata(marker)) return {};
  if (::unlink(marker.c_str()) != 0) return fail(support::last_os_error_text());
  return {};
}

std::optional<fs::path> app_bundle_resources_dir() {
  auto executable = platform::current_executable();
  if (!executable) return std::nullopt;
  return platform::resources_dir_for(*executable);
}

std::optional<fs::path> bundled_editor_fonts_dir() {
  auto resources = app_bundle_resources_dir();
  if (!resources) return std::nullopt;
  fs::path fonts = *resources / "fonts" / "editor";
  if (!is_dir_at(fonts)) return std::nullopt;
  return fonts;
}

std::vector<fs::path> editor_fonts_candidates(const std::optional<fs::path>& bundled_fonts_dir,
                                              const AppPaths* paths) {
  std::vector<fs::path> candidates;
  // Duplicates are judged by components, so "/f/" and "/f" count as one candidate; the first one
  // seen keeps its place.
  auto add = [&](fs::path candidate) {
    if (candidate.empty()) return;
    auto parts = components(candidate);
    if (std::ranges::any_of(candidates, [&](const fs::path& seen) { return components(seen) == parts; })) {
      return;
    }
    candidates.push_back(std::move(candidate));
  };
  // The order sets the preference: the bundle's own fonts, then the shell's resource folder, then
  // the source tree's public fonts.
  if (bundled_fonts_dir) add(*bundled_fonts_dir);
  if (paths && paths->resource_dir) add(*paths->resource_dir / "fonts" / "editor");
  if (paths) {
    fs::path development = paths->source_dir / "../public/fonts/editor";
    std::error_code ec;
    // The development path is canonicalised when that succeeds, so it can match an earlier
    // candidate; otherwise the unresolved text is kept.
    fs::path resolved = fs::canonical(development, ec);
    add(ec ? development : resolved);
  }
  return candidates;
}

std::optional<fs::path> resolve_editor_fonts_dir() {
  for (fs::path& candidate : editor_fonts_candidates(bundled_editor_fonts_dir(), registered())) {
    if (is_dir_at(candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

Result<fs::path> bundled_python_root() {
  auto paths = require_registered();
  if (!paths) return fail(paths.error());
  // The default is the python folder beside the source tree; a python folder in the resource
  // directory, when present, takes precedence.
  fs::path chosen = (*paths)->source_dir / "../python";
  if (const auto& resources = (*paths)->resource_dir; resources && is_dir_at(*resources / "python")) {
    chosen = *resources / "python";
  }
  return resolve_bundled_python_runtime_root(chosen);
}

std::optional<fs::path> bundled_python_root_from_bundle() {
  auto resources = app_bundle_resources_dir();
  if (!resources) return std::nullopt;
  fs::path python = *resources / "python";
  if (!is_dir_at(python)) return std::nullopt;
  auto resolved = resolve_bundled_python_runtime_root(python);
  // Any failure, a failed ASCII copy included, becomes none here, while bundled_python_root
  // reports it.
  if (!resolved) return std::nullopt;
  return *resolved;
}

Result<fs::path> resolve_bundled_python_runtime_root(const fs::path& python_dir) {
  // A path that path_env finds free of non-ASCII text is used in place, with no copy and no
  // registry check.
  if (!path_env::path_contains_non_ascii(python_dir)) return python_dir;
  auto paths = require_registered();
  if (!paths) return fail(paths.error());
  fs::path copy = (*paths)->data_dir / kAsciiCopyName;

  // Everything from the currency check to stamping runs under one lock, so no other thread sees or
  // removes a half-built copy.
  std::lock_guard lock(ascii_copy_mutex());
  if (ascii_copy_is_current(copy)) return copy;
  // Links are not followed, so a dangling link at the copy location is still found and removed.
  if (support::can_read_metadata(copy, /*follow_links=*/false)) {
    if (auto removed = remove_dir_tree(copy); !removed) return fail(removed.error());
  }
  if (auto copied = copy_dir_recursive(python_dir, copy); !copied) return fail(copied.error());
  // The stamp is written last; if copying fails midway, the copy stays unstamped and is rebuilt on
  // the next call.
  if (auto stamped = support::write_file_status(copy / kStampFileName, bundle_source_stamp()); !stamped) {
    return fail(stamped.error());
  }
  return copy;
}

Status copy_dir_recursive(const fs::path& source, const fs::path& target,
                          const std::function<bool(const fs::path&)>& skip) {
  if (auto made = support::create_dir_all_status(target); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return error_status(ec);
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    // symlink_status makes a link to a folder count as a non-folder, so it goes through copy_file
    // instead of being walked.
    fs::file_type type = entry.symlink_status(ec).type();
    if (ec) return error_status(ec);
    fs::path destination = target / entry.path().filename();
    // Skipped entries are neither copied nor descended into; a skipped folder drops its whole
    // subtree.
    if (skip && skip(entry.path())) {
      it.increment(ec);
      if (ec) return error_status(ec);
      continue;
    }
    // A link is copied as the file it names, never descended into.
    if (type == fs::file_type::directory) {
      if (auto copied = copy_dir_recursive(entry.path(), destination, skip); !copied) return copied;
    } else {
      if (auto made = support::create_dir_all_status(destination.parent_path()); !made) return made;
      fs::copy_file(entry.path(), destination, fs::copy_options::overwrite_existing, ec);
      if (ec) return error_status(ec);
    }
    it.increment(ec);
    if (ec) return error_status(ec);
  }
  return {};
}

}  // namespace app_paths
