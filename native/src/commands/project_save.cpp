#include "commands/project_save.hpp"

#include <cstdio>
#include <filesystem>
#include <span>
#include <utility>

#include "commands/projects.hpp"
#include "output.hpp"
#include "support/file_io.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace commands {

namespace {

void report(const char* what, const std::string& cause) {
  std::fprintf(stderr, "[save_project] %s: %s\n", what, cause.c_str());
}

// The cover for the saved document: the editor's own rendering when it sent one, else a
// rendering of the document. A failure keeps the cover the project already names (or the
// usual cover path) and is only reported.
fs::path renew_cover(const db::Project& project, const std::optional<shell::Bytes>& cover_png) {
  const bool sent = cover_png && !cover_png->empty();
  Result<fs::path> cover =
      sent ? output::write_project_cover_bytes(project.work_dir, std::span(*cover_png))
           : output::refresh_project_cover(project.work_dir, project.project_json_path);
  if (cover) return std::move(*cover);
  report(sent ? "leafer cover write failed" : "cover refresh failed", cover.error());
  if (project.source_image_path) return *project.source_image_path;
  return fs::path(project.work_dir) / output::kCoverFileName;
}

}  // namespace

Result<db::Project> save_project(const state::AppState& state, const std::string& project_id,
                                 const std::string& project_json,
                                 const std::optional<shell::Bytes>& cover_png) {
  db::Project project;
  std::optional<db::TranslationTask> task;
  {
    auto db = state.db->lock();
    if (!db) return fail(db.error());
    auto found = (*db)->get_project(project_id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(project_not_found_message(project_id));
    project = std::move(**found);
    // Without its task the save still goes on; only the export copy needs it.
    if (project.task_id) {
      if (auto read = (*db)->get_task(*project.task_id); read) task = std::move(*read);
    }
  }

  // Both the document and the cover are written only inside <data>/tasks.
  for (const std::string* path : {&project.project_json_path, &project.work_dir}) {
    if (auto inside = state::check_inside_tasks(state.data_dir, *path, state::kRefuseWriteProjectMessage);
        !inside) {
      return fail(std::move(inside.error()));
    }
  }

  // Replaced whole or not at all: a failed write (a full disk) keeps the earlier document.
  if (auto written = support::replace_file(project.project_json_path, project_json); !written) {
    return fail(std::move(written.error()));
  }

  const fs::path cover = renew_cover(project, cover_png);
  if (task) {
    if (auto synced = output::sync_task_export_output_if_exists(*task, cover);
        !synced) {
      report("export sync failed", synced.error());
    }
  }

  auto db = state.db->lock();
  if (!db) return fail(db.error());
  if (auto stored = (*db)->update_project_source_image(project_id, support::path_to_text(cover)); !stored) {
    return fail(std::move(stored.error()));
  }
  if (auto touched = (*db)->touch_project(project_id); !touched) return fail(std::move(touched.error()));
  auto saved = (*db)->get_project(project_id);
  if (!saved) return fail(std::move(saved.error()));
  if (!*saved) return fail(project_not_found_message(project_id));
  return std::move(**saved);
}

}  // namespace commands
