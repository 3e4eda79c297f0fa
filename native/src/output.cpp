#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "pipeline.hpp"
#include "process_command.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace output {

namespace {

// ---- one lock per work directory ----------------------------------------------------

// Two renders into one folder would write the same `.export-cache.png` and `cover.png`
// (a completion and an editor save of the same project, or two covers asked for at once).
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) : mutex_(mutex_for(folder)), lock_(*mutex_) {}

 private:
  static std::shared_ptr<std::mutex> mutex_for(const fs::path& folder) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> registry;

    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(folder.empty() ? fs::path(".") : folder, ec), ec);
    if (ec) key = folder.lexically_normal();

    std::lock_guard guard(registry_mutex);
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = registry[key.native()];
    auto mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<std::mutex>();
      slot = mutex;
    }
    return mutex;
  }

  std::shared_ptr<std::mutex> mutex_;  // declared first: outlives the lock below
  std::unique_lock<std::mutex> lock_;
};

// Runs the renderer into `output_png`; a failure without a message of the renderer's own
// names `named`, the file the caller is making.
Status render_into(const fs::path& project_json, const fs::path& output_png, const fs::path& named);

// ---- files written beside their final place, then renamed over it -------------------

// A path in the target's folder that no other writer uses; it ends in `suffix` so a
// renderer that picks its format from the name still sees ".png".
fs::path sibling_temporary(const fs::path& target, std::string_view suffix) {
  static std::atomic<unsigned long> counter{0};
  std::string name = "." + target.filename().string() + ".partial-" + std::to_string(::getpid()) +
                     "-" + std::to_string(counter.fetch_add(1)) + std::string(suffix);
  return target.parent_path() / name;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The temporary covers being rendered right now, so that a close that kills their
// renderers can remove what they had written.
struct UnfinishedCovers {
  std::mutex mutex;
  std::multiset<fs::path> paths;
};

UnfinishedCovers& unfinished_covers() {
  // Never destroyed: a render may still be under way on a detached thread at exit.
  static auto* covers = new UnfinishedCovers();
  return *covers;
}

// Lists a temporary cover for the time of its render.
class UnfinishedCover {
 public:
  explicit UnfinishedCover(fs::path path) : path_(std::move(path)) {
    std::lock_guard lock(unfinished_covers().mutex);
    unfinished_covers().paths.insert(path_);
  }
  ~UnfinishedCover() {
    std::lock_guard lock(unfinished_covers().mutex);
    auto& paths = unfinished_covers().paths;
    if (auto it = paths.find(path_); it != paths.end()) paths.erase(it);
  }
  UnfinishedCover(const UnfinishedCover&) = delete;
  UnfinishedCover& operator=(const UnfinishedCover&) = delete;

 private:
  fs::path path_;
};

// Copies `source` over `target` (see support::replace_file_with); a new target gets the
// source's mode.
Status replace_with_copy(const fs::path& source, const fs::path& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(support::last_os_error_text());
  struct stat info;
  mode_t source_mode = (::fstat(in, &info) == 0) ? (info.st_mode & 07777) : 0644;
  Status copied = support::replace_file_with(target, source_mode, [in](int out) -> Status {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(support::last_os_error_text());
      }
      if (n == 0) return {};
      if (!support::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)))) {
        return fail(support::last_os_error_text());
      }
    }
  });
  ::close(in);
  return copied;
}

Status create_parent_folder(const fs::path& file) {
  if (!file.has_parent_path()) return {};
  return support::create_dir_all_status(file.parent_path(), 0777);
}

// A path "has a parent" unless it is empty or a root: a bare file name lives in the
// current folder.
bool has_parent_folder(const fs::path& path) { return !path.empty() && path.has_relative_path(); }

// Renders into a temporary file beside the cover and renames it into place only after
// the renderer succeeded. The caller holds the folder's lock.
Status render_cover_locked(const fs::path& project_json, const fs::path& cover) {
  if (auto made = create_parent_folder(cover); !made) return made;
  fs::path temporary = sibling_temporary(cover, ".png");
  UnfinishedCover listed(temporary);
  // A failure names the cover, not the temporary file the renderer wrote into.
  if (auto rendered = render_into(project_json, temporary, cover); !rendered) {
    remove_quietly(temporary);
    return rendered;
  }
  if (::rename(temporary.c_str(), cover.c_str()) != 0) {
    Status failed = fail(support::last_os_error_text());
    remove_quietly(temporary);
    return failed;
  }
  return {};
}

Status check_text_path(const std::optional<std::string>& text) {
  if (text) return support::check_path(fs::path(*text));
  return {};
}

}  // namespace

void discard_unfinished_covers() {
  std::lock_guard lock(unfinished_covers().mutex);
  for (const fs::path& path : unfinished_covers().paths) remove_quietly(path);
}

// ---- export -----------------------------------------------------------------------

Result<std::optional<fs::path>> export_translated_image(const db::TranslationTask& task,
                                                       const fs::path& project_json,
                                                       const fs::path& base_image) {
  if (!task.original_path) return std::optional<fs::path>();
  if (auto checked = check_text_path(task.original_path); !checked) return fail(checked.error());
  if (auto checked = check_text_path(task.output_dir); !checked) return fail(checked.error());

  const fs::path original(*task.original_path);
  const std::string mode = task.save_mode.value_or("overwrite");
  fs::path target;
  if (mode == "same_dir") {
    if (!has_parent_folder(original)) return fail("Invalid original path: " + *task.original_path);
    target = build_translated_filename(original.parent_path(), original);
  } else if (mode == "custom_dir") {
    if (!task.output_dir) return fail("Output directory is required");
    target = build_translated_filename(fs::path(*task.output_dir), original);
  } else if (mode == "overwrite") {
    target = original;
  } else {
    return fail("Unknown save mode: " + mode);
  }

  if (auto written = write_export_output(project_json, base_image, target); !written) {
    return fail(written.error());
  }
  return std::optional<fs::path>(target);
}

fs::path build_translated_filename(const fs::path& folder, const fs::path& source) {
  std::string stem = "image";
  std::string extension = "png";
  fs::path name = source.filename();
  if (!name.empty() && name != "." && name != "..") {
    if (std::string text = name.stem().string(); !text.empty() && support::is_valid_utf8(text)) {
      stem = text;
    }
    // "a." has an empty extension, which is kept; "scan" has none.
    if (std::string text = name.extension().string(); !text.empty()) {
      std::string without_dot = text.substr(1);
      if (support::is_valid_utf8(without_dot)) extension = without_dot;
    }
  }
  return folder / (stem + "_translated." + extension);
}

Status write_export_output(const fs::path& project_json, const fs::path& base_image,
                           const fs::path& target) {
  if (auto made = create_parent_folder(target); !made) return made;
  if (!has_parent_folder(project_json)) return fail("Invalid project.json path");
  const fs::path folder = project_json.parent_path();
  const fs::path cache = folder / kExportCacheFileName;

  if (!support::is_regular_file_at(project_json)) return replace_with_copy(base_image, target);

  FolderLock lock(folder);
  if (auto rendered = render_composited_image(project_json, cache); !rendered) return rendered;
  if (auto copied = replace_with_copy(cache, target); !copied) return copied;
  remove_quietly(cache);
  return {};
}

Result<ExportRenderer> resolve_export_renderer() {
  fs::path script = pipeline::resolve_bundled_file(pipeline::kExportScript);
  auto interpreter = pipeline::resolve_python_executable();
  if (!interpreter) return fail(std::move(interpreter.error()));
  return ExportRenderer{std::move(script), std::move(*interpreter)};
}

Status check_export_renderer() {
  auto renderer = resolve_export_renderer();
  if (!renderer) return fail(std::move(renderer.error()));
  if (!support::can_read_metadata(renderer->script)) {
    return fail("Export script not found: " + support::path_to_text(renderer->script));
  }
  return {};
}

namespace {

Status render_into(const fs::path& project_json, const fs::path& output_png, const fs::path& named) {
  auto renderer = resolve_export_renderer();
  if (!renderer) return fail(std::move(renderer.error()));
  const fs::path& script = renderer->script;
  const fs::path& interpreter = renderer->interpreter;

  // The renderer starts in the interpreter's home folder, so relative paths would name
  // other files there: they are anchored to our own working folder first.
  auto anchored = [](const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
  };
  process_command::Command command(interpreter);
  command.args = {anchored(script).string(), "--project", anchored(project_json).string(),
                  "--output", anchored(output_png).string()};
  pipeline::configure_bundled_python_command(command, interpreter);
  pipeline::apply_python_bundle_env(command);
  command.stdout_mode = process_command::Output::Piped;
  command.stderr_mode = process_command::Output::Piped;

  auto finished = process_command::run_to_completion(std::move(command));
  if (!finished) return fail(finished.error());
  if (process_command::exited_successfully(finished->status)) return {};
  std::string errors = support::lossy_utf8(finished->stderr_bytes);
  if (!support::is_blank(errors)) return fail(errors);
  return fail("Failed to export translated image to " + support::path_to_text(named));
}

}  // namespace

Status render_composited_image(const fs::path& project_json, const fs::path& output_png) {
  return render_into(project_json, output_png, output_png);
}

// ---- covers -----------------------------------------------------------------------

Result<fs::path> ensure_project_cover(const fs::path& folder, const fs::path& project_json) {
  fs::path cover = folder / kCoverFileName;
  // The existence test sits under the lock: a render in progress decides it.
  FolderLock lock(folder);
  if (support::is_regular_file_at(cover)) return cover;
  if (auto rendered = render_cover_locked(project_json, cover); !rendered) {
    return fail(rendered.error());
  }
  return cover;
}

Result<fs::path> refresh_project_cover(const fs::path& folder, const fs::path& project_json) {
  fs::path cover = folder / kCoverFileName;
  FolderLock lock(folder);
  if (auto rendered = render_cover_locked(project_json, cover); !rendered) {
    return fail(rendered.error());
  }
  return cover;
}

Status render_project_cover(const fs::path& project_json, const fs::path& cover) {
  FolderLock lock(cover.parent_path());
  return render_cover_locked(project_json, cover);
}

Result<fs::path> write_project_cover_bytes(const fs::path& folder,
                                           std::span<const std::uint8_t> png) {
  if (png.empty()) return fail("cover PNG is empty");
  fs::path cover = folder / kCoverFileName;
  if (auto made = create_parent_folder(cover); !made) return fail(made.error());
  FolderLock lock(folder);
  auto written = support::replace_file(
      cover, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
  if (!written) return fail(written.error());
  return cover;
}

// ---- refreshing an earlier export -------------------------------------------------

Status sync_task_export_output_if_exists(const db::TranslationTask& task, const fs::path& cover) {
  if (!task.output_path) return {};
  if (auto checked = check_text_path(task.output_path); !checked) return checked;
  const fs::path output(*task.output_path);
  // The user may have moved or deleted the export since: nothing to bring up to date.
  if (!support::is_regular_file_at(output)) return {};
  if (!support::is_regular_file_at(cover)) return fail("Cover image not found: " + support::path_to_text(cover));
  if (auto made = create_parent_folder(output); !made) return made;
  return replace_with_copy(cover, output);
}

}  // namespace output
