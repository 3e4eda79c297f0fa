#pragma once
// Finding, listing, loading and deleting projects. The project document is never
// parsed here: the UI receives it, and sends it back, as text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "state.hpp"
#include "support/result.hpp"

namespace commands {

inline constexpr const char* kProjectFileNotReadyMessage = "Project file is not ready yet";

inline std::string project_not_found_message(const std::string& id) { return "Project not found: " + id; }

// None when no project has the id.
Result<std::optional<db::Project>> get_project(const state::AppState& state,
                                               const std::string& project_id);
// Most recently updated first; 0 answers none and a negative limit every project.
Result<std::vector<db::Project>> list_projects(const state::AppState& state, std::int32_t limit);
// The project document, read whole as UTF-8 text; refused when the file lies outside
// <data>/tasks (a task folder replaced by a link to elsewhere).
Result<std::string> read_project(const state::AppState& state, const std::string& project_id);

// The task's project, made (with its cover) the first time a completed task with a
// project document asks; none for a task that is missing, not completed or has no
// document yet. The database lock is held throughout, cover rendering included, so no
// other caller can record a second project for the task meanwhile.
Result<std::optional<db::Project>> get_project_for_task(const state::AppState& state,
                                                        const std::string& task_id);
// The task's project document as it is on disk, whatever the task's status; refused like
// read_project outside <data>/tasks.
Result<std::string> read_task_project(const state::AppState& state, const std::string& task_id);

// Deletes the project's row, its task's row, and its work directory. A work directory
// outside <data>/tasks is refused before anything is deleted; the rows stay deleted when
// the directory cannot be removed.
Status delete_project(const state::AppState& state, const std::string& project_id);

}  // namespace commands
