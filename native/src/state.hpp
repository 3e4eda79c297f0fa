#pragma once
// Start-up, the application-state record, the development environment files and the
// files of a task's work directory.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db.hpp"
#include "python_services.hpp"
#include "queue.hpp"
#include "runtime/setup.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "support/poisonable.hpp"
#include "support/result.hpp"
#include "task_runtime.hpp"

namespace state {

// The one application-state record, registered with the shell by the setup hook and
// kept for the life of the process.
struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<Poisonable<db::TaskDatabase>> db;
  std::shared_ptr<python_services::PythonServiceManager> python_services;
  std::shared_ptr<queue::TaskQueue> queue;
  std::shared_ptr<runtime::setup::RuntimeSetupManager> runtime_setup;
  std::shared_ptr<task_runtime::PipelineRuntime> pipelines;

  static Result<AppState> create(std::filesystem::path data_dir, const shell::AppHandle& app);
};

// Moves a legacy tasks.db (with its journal companions) to app.db when only the former
// exists; both present leaves tasks.db untouched.
Status migrate_legacy_database(const std::filesystem::path& data_dir);

// The setup hook: paths, development files, cloud address, start-up log line, AppState.
Status init_app_state(const shell::AppHandle& app);

// The window-event hook; never prevents a close. A close request ends every child.
void on_window_event(const shell::AppHandle& app, const shell::Window& window,
                     const shell::WindowEvent& event);
// The close's work: task threads stop writing to the store, the services stop, then
// every other child (pipelines, renderers) is killed and reaped and no new one starts.
void stop_children_for_close(const AppState& app_state);

// Copies KEY=value lines of a development file into the environment; never fails.
void load_env_file(std::filesystem::path path);
// The same for the file's text; a text that is no UTF-8 is skipped whole.
void load_env_text(std::string_view text);

// The markers of a paused task in its work directory.
inline constexpr const char* kPausedFileName = ".paused";
inline constexpr const char* kResumeFromFileName = ".resume_from";

inline constexpr const char* kRefuseDeleteMessage = "Refusing to delete work directory outside app data";
inline constexpr const char* kRefuseReadProjectMessage = "Refusing to read project file outside app data";
inline constexpr const char* kRefuseWriteProjectMessage = "Refusing to write project file outside app data";

Status write_task_meta(const std::filesystem::path& work_dir, std::string_view file_name);
// Writes the bytes to source.<ext> (ext from the file name, else "png"); answers the path.
Result<std::filesystem::path> save_source_image(const std::filesystem::path& work_dir,
                                                std::string_view file_name, std::string_view bytes);
// Answers the stored source.<ext> and the user's file name.
Result<std::pair<std::filesystem::path, std::string>> copy_source_image_from_path(
    const std::filesystem::path& work_dir, const std::filesystem::path& source);
// The markers go only into an existing work directory.
Status write_resume_from(const std::filesystem::path& work_dir, std::string_view stage);
Status write_pause_state(const std::filesystem::path& work_dir, std::string_view stage);
std::optional<std::string> read_resume_from(const std::filesystem::path& work_dir);
void clear_pipeline_artifacts(const std::filesystem::path& work_dir);
// Succeeds when `path` lies strictly below <data_dir>/tasks once links, "." and ".." are
// resolved (a tail that does not exist yet is taken as written); fails with `refusal`
// otherwise. A task folder replaced by a link to elsewhere is outside.
Status check_inside_tasks(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                          const char* refusal);
// Deletes the work directory only when it lies strictly below <data_dir>/tasks.
Status delete_work_dir_safely(const std::filesystem::path& data_dir,
                              const std::filesystem::path& work_dir);

}  // namespace state
