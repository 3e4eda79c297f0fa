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

// The data directory held by this process alone: an exclusive lock on
// <data_dir>/instance.lock, kept until the process ends (the kernel lets go of it then,
// whatever way the process ends). Only the holder recovers the tasks an earlier process
// left active, so two instances never run one task twice.
class DataDirLock {
 public:
  inline static constexpr const char* kFileName = "instance.lock";

  // The held lock; none when another running instance holds it; the failure text when
  // the lock file cannot be opened or locked.
  static Result<std::optional<DataDirLock>> acquire(const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

// The one application-state record, registered with the shell by the setup hook and
// kept for the life of the process.
struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<Poisonable<db::TaskDatabase>> db;
  std::shared_ptr<python_services::PythonServiceManager> python_services;
  std::shared_ptr<queue::TaskQueue> queue;
  std::shared_ptr<runtime::setup::RuntimeSetupManager> runtime_setup;
  std::shared_ptr<task_runtime::PipelineRuntime> pipelines;
  // Null when another running instance holds the data directory.
  std::shared_ptr<const DataDirLock> data_dir_lock;

  static Result<AppState> create(std::filesystem::path data_dir, const shell::AppHandle& app);
};

// Moves a legacy tasks.db (with its journal companions) to app.db when only the former
// exists; both present leaves tasks.db untouched.
Status migrate_legacy_database(const std::filesystem::path& data_dir);

// The setup hook: paths, development files, cloud address, start-up log line, AppState.
Status init_app_state(const shell::AppHandle& app);

// Tasks an earlier process left active go back under the user's controls: local ones
// are paused and resumed (queued again, to continue from the stage they reached),
// cloud ones only paused, since running them again may charge again. Writes one line
// with the counts to the diagnostic log. Only the holder of the data directory lock
// calls it, before the first dispatch.
void recover_interrupted_tasks(const AppState& state);

// The orderly end of the application (after a close request): the store's log goes
// into app.db under the store's lock, and the store is closed when nothing but the
// application state holds it. A thread still running keeps its reference, and the
// store stays open for it; nobody is waited for.
void finish_store(const std::shared_ptr<AppState>& state);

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
