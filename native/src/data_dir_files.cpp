#include "data_dir_files.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace data_dir_files {

namespace {

// A path's components as the comparisons below see them: the root, then the names; an
// empty name (a trailing "/") and a "." after the first component are no components.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    const std::string& name = part.native();
    if (name.empty() || (name == "." && !parts.empty())) continue;
    parts.push_back(name);
  }
  return parts;
}

fs::path join(const std::vector<std::string>& parts, std::size_t count) {
  fs::path joined;
  for (std::size_t i = 0; i < count; ++i) joined /= parts[i];
  return joined;
}

// Component by component, so /a/bc does not begin with /a/b.
bool begins_with(const fs::path& path, const fs::path& prefix) {
  auto path_parts = components(path);
  auto prefix_parts = components(prefix);
  if (prefix_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < prefix_parts.size(); ++i) {
    if (path_parts[i] != prefix_parts[i]) return false;
  }
  return true;
}

std::optional<fs::path> canonical_form(const fs::path& path, std::error_code& error) {
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

std::string text(const fs::path& path) { return support::path_to_text(path); }

std::string outside_message(const fs::path& path) { return "不允许访问数据目录外的路径: " + text(path); }

}  // namespace

bool is_path_in_data_dir(const fs::path& data_dir, const fs::path& path) {
  if (!support::check_path(path) || !support::check_path(data_dir)) return false;
  if (path.is_relative()) return false;
  if (begins_with(path, data_dir)) return true;
  std::error_code error;
  auto canonical_data_dir = canonical_form(data_dir, error);
  if (!canonical_data_dir) return false;
  if (begins_with(path, *canonical_data_dir)) return true;
  auto canonical_path = canonical_form(path, error);
  return canonical_path && begins_with(*canonical_path, *canonical_data_dir);
}

Result<fs::path> resolve_writable_path(const fs::path& data_dir, const fs::path& path) {
  if (auto checked = support::check_path(path); !checked) return fail(checked.error());
  if (path.is_relative()) return fail("需要绝对路径: " + text(path));

  std::error_code error;
  auto canonical_data_dir = canonical_form(data_dir, error);
  if (!canonical_data_dir) return fail("无法解析应用数据目录: " + support::error_code_text(error));
  auto inside = [&](const fs::path& candidate) {
    return begins_with(candidate, *canonical_data_dir) || begins_with(candidate, data_dir);
  };

  fs::path candidate;
  if (support::can_read_metadata(path)) {
    auto resolved = canonical_form(path, error);
    if (!resolved) {
      return fail("无法访问路径 " + text(path) + ": " + support::error_code_text(error));
    }
    candidate = std::move(*resolved);
  } else {
    // Not there (a dangling link included): judge its folder, then add the name, so the
    // last component is never followed.
    auto parts = components(path);
    if (parts.size() < 2 || parts.back() == "..") return fail("无效路径: " + text(path));
    const fs::path parent = join(parts, parts.size() - 1);
    fs::path base;
    if (support::can_read_metadata(parent)) {
      auto resolved = canonical_form(parent, error);
      if (!resolved) {
        return fail("无法访问目录 " + text(parent) + ": " + support::error_code_text(error));
      }
      base = std::move(*resolved);
    } else {
      for (const auto& part : parts) {
        if (part == "..") return fail(outside_message(path));
      }
      // The folders will be created under their deepest existing ancestor, wherever
      // that really is: a link among the existing folders must not carry the new ones
      // out of the data directory. The entries themselves are looked at, so a dangling
      // link (the parent included) is that ancestor and cannot be resolved.
      std::size_t existing = parts.size() - 1;
      while (existing > 1 && !support::can_read_metadata(join(parts, existing), false)) --existing;
      const fs::path ancestor = join(parts, existing);
      auto resolved_ancestor = canonical_form(ancestor, error);
      if (!resolved_ancestor) {
        return fail("无法访问目录 " + text(ancestor) + ": " + support::error_code_text(error));
      }
      if (!inside(parent) || !inside(*resolved_ancestor)) return fail(outside_message(path));
      base = parent;
    }
    candidate = base / parts.back();
    // A trailing "/" makes the look above fail on a link to a file (ENOTDIR), yet the
    // reads and writes follow that link: the entry decides. A link that resolves is
    // judged where it leads; a dangling one stays as it is, to be replaced.
    if (support::can_read_metadata(candidate, false)) {
      std::error_code link_error;
      if (auto resolved = canonical_form(candidate, link_error)) candidate = std::move(*resolved);
    }
  }
  if (!inside(candidate)) return fail(outside_message(path));
  return candidate;
}

Result<std::string> read_file_in_data_dir(const fs::path& data_dir, const fs::path& path) {
  auto resolved = resolve_writable_path(data_dir, path);
  if (!resolved) return fail(std::move(resolved.error()));
  if (!support::is_regular_file_at(*resolved)) return fail("文件不存在: " + text(*resolved));
  auto bytes = support::read_file(*resolved);
  if (!bytes) {
    return fail("读取文件失败 (" + text(*resolved) + "): " + support::error_code_text(bytes.error()));
  }
  return std::move(*bytes);
}

Status write_file_in_data_dir(const fs::path& data_dir, const fs::path& path, std::string_view bytes) {
  auto resolved = resolve_writable_path(data_dir, path);
  if (!resolved) return fail(std::move(resolved.error()));
  auto write_failed = [&](const std::string& cause) {
    return fail("写入文件失败 (" + text(*resolved) + "): " + cause);
  };
  // A folder is never replaced by a file, so it is refused before anything is made.
  if (support::is_directory_at(*resolved)) return write_failed(support::os_error_text(EISDIR));
  const fs::path parent = resolved->parent_path();
  if (auto made = support::create_dir_all(parent); !made) {
    return fail("创建目录失败 (" + text(parent) + "): " + support::error_code_text(made.error()));
  }
  if (auto written = support::replace_file(*resolved, bytes); !written) return write_failed(written.error());
  return {};
}

}  // namespace data_dir_files
