/*
 * Command bodies over the project records. Each takes the database lock from AppState, reads or
 * changes rows, and where it can releases the lock before touching files on disk. read_project and
 * read_task_project look up the document path under the lock, then read it through read_document,
 * which validates the path, confines it to <data>/tasks and requires UTF-8. get_project_for_task
 * keeps the lock across cover rendering and project creation, and delete_project removes the rows
 * first and the work directory last.
 */
#include "commands/projects.hpp"

#include <utility>

#include "output.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace commands {

namespace {

using state::AppState;

// What reading a file as text answers for bytes that are no UTF-8.
constexpr const char* kInvalidUtf8Message = "stream did not contain valid UTF-8";

// The document whole, as UTF-8 text; the file is read with no lock held, and only from
// inside <data>/tasks.
Result<std::string> read_document(const AppState& state, const std::string& path) {
  // The order is validation, then confinement, then reading, so a refused path is never opened.
  if (auto checked = support::check_path(path); !checked) return fail(checked.error());
  if (auto inside = state::check_inside_tasks(state.data_dir, path, state::kRefuseReadProjectMessage);
      !inside) {
    return fail(std::move(inside.error()));
  }
  auto bytes = support::read_file(path);
  // The I/O error code is answered in its text form.
  if (!bytes) return fail(support::error_code_text(bytes.error()));
  // The document reaches the UI as a string, so bytes that are not UTF-8 refuse the whole read.
  if (!support::is_valid_utf8(*bytes)) return fail(kInvalidUtf8Message);
  return std::move(*bytes);
}

}  // namespace

Result<std::optional<db::Project>> get_project(const AppState& state, const std::string& project_id) {
  auto db = state.db->lock();
  // A lock failure answers its error; otherwise the store's answer passes through unchanged, an
  // absent project included.
  if (!db) return fail(db.error());
  return (*db)->get_project(project_id);
}

Result<std::vector<db::Project>> list_projects(const AppState& state, std::int32_t limit) {
  auto db = state.db->lock();
  if (!db) return fail(db.error());
  return (*db)->list_projects(limit);
}

Result<std::string> read_project(const AppState& state, const std::string& project_id) {
  std::string document_path;
  {
    // This lock is scoped to the block, so it is released before the file read and a large
    // document never holds up other database callers.
    auto db = state.db->lock();
    if (!db) return fail(db.error());
    auto project = (*db)->get_project(project_id);
    if (!project) return fail(std::move(project.error()));
    // A missing row is an error here, whereas get_project answers none for it.
    if (!*project) return fail(project_not_found_message(project_id));
    document_path = std::move((*project)->project_json_path);
  }
  return read_document(state, document_path);
}

Result<std::optional<db::Project>> get_project_for_task(const AppState& state,
                                                        const std::string& task_id) {
  auto db = state.db->lock();
  if (!db) return fail(db.error());

  auto existing = (*db)->get_project_by_task(task_id);
  // A store error or an already recorded project is answered as it is; only an answer of none goes
  // on to create one.
  if (!existing || *existing) return existing;

  auto task = (*db)->get_task(task_id);
  if (!task) return fail(std::move(task.error()));
  // Each of these cases answers none rather than an error, so the UI can ask again once the task
  // finishes.
  if (!*task || (*task)->status != db::TaskStatus::Completed || !(*task)->project_json_path) {
    return std::optional<db::Project>{};
  }
  const db::TranslationTask& done = **task;

  // The cover is written into the work folder: never through a link that leads out.
  if (auto inside = state::check_inside_tasks(state.data_dir, done.work_dir,
                                              state::kRefuseWriteProjectMessage);
      !inside) {
    return fail(std::move(inside.error()));
  }
  auto cover = output::ensure_project_cover(done.work_dir, *done.project_json_path);
  if (!cover) return fail(std::move(cover.error()));
  std::string cover_text = support::path_to_text(*cover);

  // The lock taken at the start is still held, so the absence seen above still holds when the row
  // is recorded.
  auto project = (*db)->ensure_project_for_task(support::new_uuid_v4(), task_id, cover_text,
                                                *done.project_json_path);
  if (!project) return fail(std::move(project.error()));
  // The record's source image is then set explicitly to the cover just ensured.
  if (auto stored = (*db)->update_project_source_image(project->id, cover_text); !stored) {
    return fail(std::move(stored.error()));
  }
  return std::optional<db::Project>{std::move(*project)};
}

Result<std::string> read_task_project(const AppState& state, const std::string& task_id) {
  std::optional<std::string> document_path;
  {
    auto db = state.db->lock();
    if (!db) return fail(db.error());
    auto task = (*db)->get_task(task_id);
    if (!task) return fail(std::move(task.error()));
    // Unlike read_project, the task's status is not looked at here; any recorded document path is
    // read.
    if (!*task) return fail("Task not found: " + task_id);
    document_path = std::move((*task)->project_json_path);
  }
  // A task that has no recorded document path gets the not-ready text, which is distinct from the
  // missing-task text.
  if (!document_path) return fail(kProjectFileNotReadyMessage);
  return read_document(state, *document_path);
}

Status delete_project(const AppState& state, const std::string& project_id) {
  std::string work_dir;
  {
    auto db = state.db->lock();
    if (!db) return fail(db.error());
    // Judged before the rows go: a refused delete leaves the project as it was.
    auto project = (*db)->get_project(project_id);
    if (!project) return fail(std::move(project.error()));
    // Confinement is checked only when the work directory's metadata can be read, so a project
    // whose folder is already gone goes straight to the row delete.
    if (*project && support::can_read_metadata((*project)->work_dir)) {
      if (auto inside = state::check_inside_tasks(state.data_dir, (*project)->work_dir,
                                                  state::kRefuseDeleteMessage);
          !inside) {
        return inside;
      }
    }
    auto deleted = (*db)->delete_project(project_id);
    if (!deleted) return fail(std::move(deleted.error()));
    // The store answers the deleted row's work directory, which is kept for use after the lock is
    // released.
    work_dir = std::move(*deleted);
  }
  // The directory is removed outside the lock; if this fails, the rows stay deleted.
  return state::delete_work_dir_safely(state.data_dir, work_dir);
}

}  // namespace commands
