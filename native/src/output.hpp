#pragma once
// The translated page as a picture: covers of projects and the exported copies of batch
// tasks, composed by the export renderer script.
//
// Renders into one folder are serialised (they share `.export-cache.png` and
// `cover.png`), and every file that replaces an existing one is written beside it first
// and renamed over it, so a failed render or copy never leaves a partial cover or
// destroys the user's original.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "db.hpp"
#include "support/result.hpp"

namespace output {

inline constexpr const char* kCoverFileName = "cover.png";
inline constexpr const char* kExportCacheFileName = ".export-cache.png";

// Exports a batch task according to its save mode ("overwrite", also when absent;
// "same_dir"; "custom_dir" with its output folder); answers the written file, or none for
// a task without an original path.
Result<std::optional<std::filesystem::path>> export_translated_image(
    const db::TranslationTask& task, const std::filesystem::path& project_json,
    const std::filesystem::path& base_image);

// <folder>/<stem>_translated.<ext> ("image" and "png" stand in for a missing or
// non-UTF-8 stem or extension).
std::filesystem::path build_translated_filename(const std::filesystem::path& folder,
                                                const std::filesystem::path& source);

// The composed page (or, without a project document, the base image) to `target`.
Status write_export_output(const std::filesystem::path& project_json,
                           const std::filesystem::path& base_image,
                           const std::filesystem::path& target);

// The script and the interpreter every render runs; the interpreter's message when
// there is none. The script is not looked for.
struct ExportRenderer {
  std::filesystem::path script;
  std::filesystem::path interpreter;
};
Result<ExportRenderer> resolve_export_renderer();

// Whether a render could run at all: the interpreter's message, or "Export script not
// found: <path>". For work that must not begin when its end, a render, cannot happen.
Status check_export_renderer();

// Runs the export renderer: the project composed as PNG at `output_png`.
Status render_composited_image(const std::filesystem::path& project_json,
                               const std::filesystem::path& output_png);

// <folder>/cover.png, rendered unless it is already a regular file.
Result<std::filesystem::path> ensure_project_cover(const std::filesystem::path& folder,
                                                   const std::filesystem::path& project_json);
// <folder>/cover.png, always rendered again.
Result<std::filesystem::path> refresh_project_cover(const std::filesystem::path& folder,
                                                    const std::filesystem::path& project_json);
// Renders the project as `cover` (its folder is created first).
Status render_project_cover(const std::filesystem::path& project_json,
                            const std::filesystem::path& cover);
// Stores a cover the editor rendered itself as <folder>/cover.png.
Result<std::filesystem::path> write_project_cover_bytes(const std::filesystem::path& folder,
                                                        std::span<const std::uint8_t> png);

// Removes the temporary file of every cover still being rendered. For the close, after
// the renderers have been killed: an interrupted render leaves nothing behind.
void discard_unfinished_covers();

// Copies the cover over the task's earlier export when that file still exists.
Status sync_task_export_output_if_exists(const db::TranslationTask& task,
                                         const std::filesystem::path& cover);

}  // namespace output
