#pragma once
// The task store: tasks, projects and settings in one SQLite file. One TaskDatabase
// owns one connection and has no lock of its own; the application keeps the single
// instance behind its database mutex, so one thread at a time uses it. Statements run
// in autocommit mode, except the settings save and a run's batch of progress lines, which
// each commit as one transaction. Each fixed statement is prepared once per connection and
// reset after every use. SQLite's own error text is what a failed statement answers.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_read.hpp"
#include "support/result.hpp"

namespace db {

// A task's status. The declaration order matters: the waiting values come first and
// the active values form one run, so class tests are range tests.
class TaskStatus {
 public:
  enum Value : std::uint8_t {
    Queued,
    Pending,
    Running,
    Ocr,
    Mask,
    Inpaint,
    Translate,
    Layout,
    Completed,
    Failed,
    Paused,
  };

  constexpr TaskStatus(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Exact, case-sensitive match of a stored name; any other text is Pending.
  static TaskStatus from_str(std::string_view text);
  // The stored name ("queued", "ocr", ...), also the form the UI receives.
  std::string_view name() const;

  constexpr bool is_waiting() const { return value_ <= Pending; }
  constexpr bool is_active() const { return value_ >= Running && value_ <= Layout; }

 private:
  Value value_;
};

// One row of translation_tasks, fields in column order. Its texts are valid UTF-8: rows
// are checked as they are read and new records are built from converted texts.
struct TranslationTask {
  std::string id;
  std::string file_name;
  std::string source_path;
  TaskStatus status = TaskStatus::Queued;
  std::int32_t progress = 0;
  std::string stage_message;
  std::optional<std::string> error_message;
  std::string source_lang;
  std::string target_lang;
  std::optional<std::string> inpainted_path;
  std::optional<std::string> project_json_path;
  std::string work_dir;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> original_path;
  std::optional<std::string> save_mode;
  std::optional<std::string> output_dir;
  std::optional<std::string> output_path;
  bool is_batch = false;
  std::string engine_mode = "local";
  std::optional<std::string> cloud_task_id;
  std::optional<std::string> model_key;
  std::optional<std::string> cloud_access_token;
  std::optional<bool> ignore_product;

  bool operator==(const TranslationTask&) const = default;
};

// One row of projects, fields in column order; texts valid UTF-8 as for tasks.
struct Project {
  std::string id;
  std::optional<std::string> task_id;
  std::string name;
  std::string file_name;
  std::string project_json_path;
  std::optional<std::string> source_image_path;
  std::string work_dir;
  std::optional<std::string> source_lang;
  std::optional<std::string> target_lang;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Project&) const = default;
};

// The settings record as the settings page reads and writes it.
struct AppConfig {
  std::int32_t max_concurrent_tasks = 5;
  std::string deepl_mode = "off";
  std::string deepl_free_api_key;
  std::string deepl_pro_api_key;
  bool google_translate_enabled = false;
  std::string google_translate_api_key;
  std::string inpaint_model = "lama";

  bool operator==(const AppConfig&) const = default;
};

// The status filter of clear_tasks and the bulk task commands. No filter, "all" and
// any text that is not a filter name select every status.
bool task_matches_queue_filter(TaskStatus status, std::optional<std::string_view> filter);

// Reads the current row of a task query (the 24 columns in order) or of a project
// query (the 11 columns in order).
Result<TranslationTask> row_to_task(sqlite3_stmt* row);
Result<Project> row_to_project(sqlite3_stmt* row);

// One progress line of a pipeline run, as it is stored.
struct ProgressUpdate {
  TaskStatus status = TaskStatus::Running;
  std::int32_t progress = 0;
  std::string stage_message;
};

// What became of a run's progress lines.
enum class ProgressWritten {
  Stored,     // every line was written
  NoTask,     // no row has the id: nothing was written, and that is no reason to stop
  NotActive,  // the task is paused or otherwise no longer active: nothing was written
};

// The newest-first listing of list_tasks (and so of clear_tasks), ?1 the limit.
extern const std::string_view kListTasksSql;
// The active tasks (TaskStatus::is_active), newest first.
extern const std::string_view kListActiveTasksSql;

// JSON forms toward the UI: compact records in field order, absent values as null.
// The task's access token is never sent: "cloudAccessToken" is always null.
void to_json(nlohmann::ordered_json& out, TaskStatus status);
void to_json(nlohmann::ordered_json& out, const TranslationTask& task);
void to_json(nlohmann::ordered_json& out, const Project& project);
void to_json(nlohmann::ordered_json& out, const AppConfig& config);

// The settings record from a command argument: an object with the seven camelCase
// keys (all required, others ignored) or an array of the seven values in order.
// `duplicates` are the repeated keys of the JSON the value came from and `pointer` the
// value's place in it: one of the seven given twice fails with its duplicate-field text.
Result<AppConfig> read_app_config(const nlohmann::json& value,
                                  const std::vector<json_read::DuplicateKey>& duplicates = {},
                                  const std::string& pointer = "");

// Folds the write-ahead log back into the database file away from the store's lock. A
// checkpoint syncs the file to disk, which can take tens of milliseconds; SQLite's own
// checkpoint runs inside the commit that filled the log, while the store's lock is held
// and every UI call waits. Here commits only note the log's length, and a caller holding
// no lock (a pipeline run after storing its lines) runs the checkpoint on a connection
// of its own once the log has grown long enough. A log that grows much further all the
// same is folded back inside the commit, as SQLite would.
class LogCheckpoint {
 public:
  explicit LogCheckpoint(std::filesystem::path file) : file_(std::move(file)) {}

  static constexpr int kDueFrames = 1000;
  static constexpr int kInCommitFrames = 4 * kDueFrames;

  // The log's length in frames after a commit.
  void note(int frames) { frames_.store(frames, std::memory_order_relaxed); }
  bool due() const { return frames_.load(std::memory_order_relaxed) >= kDueFrames; }
  // A passive checkpoint when one is due and no other thread runs one; failures are left
  // to the next attempt.
  void run_if_due();

 private:
  std::filesystem::path file_;
  std::atomic<int> frames_{0};
  std::mutex running_;
};

class TaskDatabase {
 public:
  // Creates the parent folder and the file when missing (owner-only permissions) and
  // brings the schema and the default settings up to date.
  static Result<TaskDatabase> open(const std::filesystem::path& path);

  // Task rows.
  Result<TranslationTask> create_task_internal(
      const std::string& id, const std::string& file_name, const std::string& source_path,
      const std::string& work_dir, const std::string& source_lang, const std::string& target_lang,
      const std::optional<std::string>& original_path, const std::optional<std::string>& save_mode,
      const std::optional<std::string>& output_dir, bool is_batch);
  Result<TranslationTask> create_cloud_task(
      const std::string& id, const std::string& file_name, const std::string& source_path,
      const std::string& work_dir, const std::string& source_lang, const std::string& target_lang,
      const std::string& model_key, const std::string& access_token, bool ignore_product);
  Result<TranslationTask> create_cloud_batch_task(
      const std::string& id, const std::string& file_name, const std::string& source_path,
      const std::string& work_dir, const std::string& source_lang, const std::string& target_lang,
      const std::string& model_key, const std::string& access_token, bool ignore_product,
      const std::string& original_path, const std::string& save_mode,
      const std::optional<std::string>& output_dir);
  Result<std::optional<TranslationTask>> get_task(const std::string& id);
  // Newest first; a negative limit means no limit.
  Result<std::vector<TranslationTask>> list_tasks(std::int32_t limit);
  // The active tasks in the order of list_tasks, read through the status index.
  Result<std::vector<TranslationTask>> list_active_tasks();
  // The oldest waiting task, as it was read before the row was set running.
  Result<std::optional<TranslationTask>> claim_next_queued_task();
  Result<std::int32_t> count_running_tasks();
  // These two leave a paused task untouched, so a stopped run cannot undo a pause.
  Status update_task_progress(const std::string& id, TaskStatus status, std::int32_t progress,
                              const std::string& stage_message);
  Status mark_task_failed(const std::string& id, const std::string& error_message);
  // A run's progress lines, in order, in one transaction, each written only while the
  // task is active; the same rows as update_task_progress line by line for a run whose
  // task is active. The status is looked up only when a line changed no row.
  Result<ProgressWritten> write_run_progress(const std::string& id,
                                             std::span<const ProgressUpdate> updates);
  // Also forgets the task's access token: a completed task never runs again.
  Status mark_task_completed(const std::string& id, const std::string& inpainted_path,
                             const std::string& project_json_path);
  Status mark_task_paused_from_pipeline(const std::string& id, const std::string& stage);
  Status set_cloud_task_id(const std::string& id, const std::string& cloud_task_id);
  Status update_task_output_path(const std::string& id, const std::string& output_path);

  // Shared with whoever runs the log's checkpoints outside the store's lock.
  std::shared_ptr<LogCheckpoint> log_checkpoint() const { return log_checkpoint_; }

  // Transitions the user asks for.
  Result<std::string> pause_task(const std::string& id);  // the resume stage
  Status resume_task(const std::string& id);
  Result<std::string> retry_task(const std::string& id);              // the work directory
  Result<std::string> clear_task_checkpoints(const std::string& id);  // the work directory
  Status delete_task(const std::string& id);
  Result<std::uint32_t> clear_tasks(std::optional<std::string_view> filter);

  // Projects.
  Result<std::optional<Project>> get_project(const std::string& id);
  Result<std::vector<Project>> list_projects(std::int32_t limit);
  Result<std::optional<Project>> get_project_by_task(const std::string& task_id);
  Status touch_project(const std::string& id);
  Status update_project_source_image(const std::string& id, const std::string& source_image_path);
  Result<std::string> delete_project(const std::string& id);  // the project's work directory
  Result<Project> ensure_project_for_task(const std::string& new_id, const std::string& task_id,
                                          const std::string& source_image_path,
                                          const std::string& project_json_path);

  // The end of the application. Copies every committed row from the write-ahead log into
  // app.db and empties the log, so that app.db copied alone holds every row. Fails with
  // SQLite's text when another connection keeps part of the log in use.
  Status checkpoint();
  // Closes the connection; the last connection to the file also removes the log files.
  // No other call may follow: the caller makes sure nobody else still holds the store.
  // Statements first: a connection with statements left open stays open until they go.
  void close() {
    statements_.reset();
    connection_.reset();
  }

  // Settings.
  Result<std::string> get_config(const std::string& key);
  Status set_config(const std::string& key, const std::string& value);
  std::string get_config_or_default(const std::string& key, const std::string& fallback);
  bool get_bool_config(const std::string& key);
  std::string get_deepl_mode();
  std::string get_inpaint_model();
  Result<std::int32_t> get_max_concurrent_tasks();
  // (mode, key) of the DeepL key in use; none when off or the key is empty.
  std::optional<std::pair<std::string, std::string>> active_deepl_api_key();
  Result<AppConfig> get_app_config();
  // Validates the record (limit, DeepL mode, model, then no NUL in a key) and writes its
  // nine rows in one transaction: on any failure the old settings stay whole.
  Status set_app_config(const AppConfig& config);
  // Moves the older enabled-flag-and-key form of the DeepL settings to the mode form.
  Status migrate_deepl_config();

 private:
  struct CloseConnection {
    void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
  };
  using Connection = std::unique_ptr<sqlite3, CloseConnection>;

 public:
  // The connection with its prepared statements (defined beside the SQL it serves).
  class Statements;

 private:
  struct FinalizeStatements {
    void operator()(Statements* statements) const noexcept;
  };

  explicit TaskDatabase(Connection connection);

  Status migrate();
  Status add_column_if_missing(const std::string& column, const std::string& definition);

  // Dropping the database finalizes its statements, then closes the connection; the
  // connection's commits note the log's length here until it is closed.
  std::shared_ptr<LogCheckpoint> log_checkpoint_;
  Connection connection_;
  std::unique_ptr<Statements, FinalizeStatements> statements_;
};

}  // namespace db
