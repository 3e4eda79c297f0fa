#pragma once
// The local pipeline and what every Python child of the application shares: finding
// files of the application's Python folder, choosing the interpreter, deciding whether
// the local engine can run, and the common environment of a child's command; the run of
// one local task and the completion step that both engines end with.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "process_command.hpp"
#include "support/poisonable.hpp"
#include "support/result.hpp"
#include "support/threads.hpp"
#include "task_runtime.hpp"

namespace python_services {
class PythonServiceManager;
}

namespace pipeline {

// ---- Python child environment ------------------------------------------------------

inline constexpr const char* kPipelineScript = "scripts/run_pipeline.py";
inline constexpr const char* kOcrServiceScript = "scripts/ocr_service.py";
inline constexpr const char* kInpaintServiceScript = "scripts/inpaint_service.py";
inline constexpr const char* kExportScript = "scripts/export_translated.py";
inline constexpr const char* kPythonMissingMessage = "未安装 Python 运行环境，请先完成环境下载";

// `relative` inside the application's Python folder; the development folder
// `<source dir>/../python` when the Python folder cannot be resolved. No existence test.
std::filesystem::path resolve_bundled_file(std::string_view relative);

// The interpreter for every Python child: TOLVANE_PYTHON when it names a regular file
// (as given), else the managed runtime's interpreter when installed.
Result<std::filesystem::path> resolve_python_executable();

// The three scripts of the local engine exist and the managed runtime is installed.
bool is_python_runtime_ready();

// Each of these only adds variables (or the working folder) to the command; a value
// that cannot be found leaves its variable unset.

// Single-thread and fork-safety variables, PYTHONHOME with the working folder two
// levels above the canonical interpreter, and PYTHONPATH.
void configure_bundled_python_command(process_command::Command& command,
                                      const std::filesystem::path& interpreter);
// LAMA_MODEL and TOLVANE_MODELS_DIR.
void apply_python_model_env(process_command::Command& command);
// PYTHONPATH and TOLVANE_EDITOR_FONTS_DIR.
void apply_python_bundle_env(process_command::Command& command);
// TOLVANE_DATA_DIR, TOLVANE_UI_LANGUAGE, and the data directory's logs folder.
void apply_python_data_dir_env(process_command::Command& command);

// ---- Pipeline run --------------------------------------------------------------------
// One local task runs as one child of scripts/run_pipeline.py, reporting progress as JSON
// lines on its standard output; its standard error is drained into the diagnostic log.

// The failure text of a run that ended because its task was paused (or taken over by a
// newer run of it): the task thread records nothing for it.
inline constexpr const char* kPipelinePausedMarker = "__pipeline_paused__";
inline constexpr const char* kEngineNotReadyMessage = "翻译引擎尚未就绪，请等待预热完成";
inline constexpr const char* kNoProjectMessage = "Pipeline finished without producing project.json";
inline constexpr const char* kUnknownPipelineError = "Unknown pipeline error";
inline constexpr const char* kExportFailedStagePrefix = "翻译完成，导出失败: ";
inline constexpr const char* kInvalidUtf8ReadError = "stream did not contain valid UTF-8";

// One line of the child's standard output.
struct ProgressEvent {
  std::string type;  // "progress", "paused", "completed", "error"; others are ignored
  std::optional<std::string> stage;
  std::optional<std::int32_t> progress;
  std::optional<std::string> message;
  std::optional<std::string> inpainted_path;
  std::optional<std::string> project_json_path;
  std::optional<std::string> error;
};

// A JSON object with a text `type`; the other known keys absent, null or of their type
// (`progress` a signed 32-bit integer), none of them twice; unknown keys are ignored.
// Anything else gives none.
std::optional<ProgressEvent> parse_progress_event(std::string_view line);

// The stage written to .resume_from when the pipeline reports a pause during `stage`.
std::string_view resume_stage_after(std::string_view stage);

using SharedDatabase = std::shared_ptr<Poisonable<db::TaskDatabase>>;

// Waits for a service boot that is still running, fails with kEngineNotReadyMessage
// unless both services are ready, removes .paused and runs the worker. `slot` is the
// run's registration made at the claim; without one the run registers itself.
Status run_pipeline_task(const SharedDatabase& db,
                         const std::shared_ptr<python_services::PythonServiceManager>& services,
                         const std::shared_ptr<task_runtime::PipelineRuntime>& pipelines,
                         const std::string& task_id, const std::filesystem::path& work_dir,
                         const std::string& source_lang, const std::string& target_lang,
                         const std::optional<std::string>& resume_from_stage,
                         std::shared_ptr<task_runtime::PipelineSlot> slot = nullptr);

// Starts the child and follows its progress lines to the end of the run; `slot` is the
// run's registration.
Status run_pipeline_worker(const SharedDatabase& db, python_services::PythonServiceManager& services,
                           const std::shared_ptr<task_runtime::PipelineRuntime>& pipelines,
                           const std::string& task_id, const std::filesystem::path& work_dir,
                           const std::string& source_lang, const std::string& target_lang,
                           const std::optional<std::string>& resume_from_stage,
                           std::shared_ptr<task_runtime::PipelineSlot> slot);

// True only when the task exists and is paused; a poisoned lock or a failed lookup
// reads as false.
bool is_task_paused(Poisonable<db::TaskDatabase>& db, const std::string& task_id);

// The thread that drains one child's standard error. It is started before the child,
// so a run never has a child without its drain; the pipe is handed over with feed().
class StderrDrain {
 public:
  ~StderrDrain();
  StderrDrain(const StderrDrain&) = delete;
  StderrDrain& operator=(const StderrDrain&) = delete;

  // Hands over the child's standard error; none when no child was started. Once only.
  void feed(std::optional<process_command::LineReader> pipe);

 private:
  friend Result<std::shared_ptr<StderrDrain>> spawn_pipeline_stderr_drain(std::vector<std::string> secrets);
  friend std::vector<std::string> join_pipeline_stderr_drain(StderrDrain& drain);
  struct Shared;
  StderrDrain() = default;
  std::shared_ptr<Shared> shared_;
  support::Thread thread_;
  bool fed_ = false;
};

// Starts the drain. Each line is read as UTF-8 with bad bytes replaced, every exact
// occurrence of a secret becomes "***", and lines that are not blank are logged and kept.
// Failure: the thread start's error text.
Result<std::shared_ptr<StderrDrain>> spawn_pipeline_stderr_drain(std::vector<std::string> secrets);
// Waits for the drain to end (feeding it nothing when it was never fed) and answers the
// kept lines; none when the thread ended abnormally.
std::vector<std::string> join_pipeline_stderr_drain(StderrDrain& drain);
// "[pipeline] <line>" on standard error and the line in the diagnostic log (scope "pipeline").
void log_pipeline_stderr_line(const std::string& line);
// Every exact occurrence of each non-empty secret replaced by "***".
std::string redact_secrets(std::string line, const std::vector<std::string>& secrets);

// ---- Task completion -------------------------------------------------------------------

// Cover, export (batch tasks), completed row, project record. A paused task is left as it is.
Status complete_translation_task(const SharedDatabase& db, const std::string& task_id,
                                 const std::filesystem::path& inpainted_path,
                                 const std::filesystem::path& project_json_path);
// After a clean exit without a "completed" line: completes when both outputs exist.
Status finalize_pipeline_if_outputs_exist(const SharedDatabase& db, const std::string& task_id,
                                          const std::filesystem::path& work_dir);

}  // namespace pipeline
