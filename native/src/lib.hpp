#pragma once
// Start-up: the run function and the creation of the application context; the task
// controls behind the pause, resume and retry commands.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "shell/context.hpp"
#include "support/poisonable.hpp"
#include "support/result.hpp"
#include "task_runtime.hpp"

namespace run {

// The generated context builder: the application's manifest values, package information
// and default window icon, with `assets` as the source of the UI files. It unwinds only
// when one of its fixed texts fails to parse, which the texts as built in never do.
shell::Context inner(shell::EmbeddedAssets assets);

// The permission grant of window "main" (its own UI only). Unwinds when the window
// pattern fails to compile.
shell::Grant main_window_grant();

}  // namespace run

namespace vendrel {

using ContextBuilder = std::function<shell::Context(shell::EmbeddedAssets)>;

// The embedded UI table, generated from the front-end build output for each executable.
shell::EmbeddedAssets embedded_ui();

// Configures the shell, builds the application context with `ui` as its UI table and
// runs the application. The process ends when the application does.
[[noreturn]] void run(shell::EmbeddedAssets ui);

// run() with another context builder; tests use it to make the build fail.
[[noreturn]] void run_with_context_builder(const ContextBuilder& build_context,
                                           shell::EmbeddedAssets ui = {});

// Builds the context on its own thread ("create-context", 8 MiB stack) and waits for it.
// A builder that unwinds ends the process with status 101 after its report and one line
// of ours on standard error; exhausted memory aborts the process; a thread that cannot
// be created is fatal.
shell::Context create_context(const ContextBuilder& build_context, shell::EmbeddedAssets assets);

// ---- Task controls ----------------------------------------------------------------------
// Each changes the stored status first (the database's own refusal texts pass through),
// then the work directory's markers; none of them dispatches the queue.

// Pauses the task, writes .resume_from and .paused, then kills its registered pipeline
// child. A failed marker write fails the call and skips the kill; the run then sees the
// pause itself.
Status pause_task_internal(Poisonable<db::TaskDatabase>& db, task_runtime::PipelineRuntime& pipelines,
                           const std::string& task_id);
// Queues a paused task again and removes .paused; .resume_from stays for the next run.
Status resume_task_internal(Poisonable<db::TaskDatabase>& db, const std::string& task_id);
// Queues a failed task again, removing both markers and the pipeline's outputs.
Status retry_task_internal(Poisonable<db::TaskDatabase>& db, const std::string& task_id);

// What start-up did with the tasks an earlier process left active.
struct RecoveredTasks {
  std::size_t requeued = 0;           // local: paused, then resumed
  std::size_t paused = 0;             // cloud: paused only
  std::vector<std::string> failures;  // "<task id>: <failure text>"
};

// Puts every task left in an active status back under the user's controls through the
// same operations the user's pause and resume run: a local task is paused and resumed,
// so it waits again and its next run continues from the stage it reached; a cloud task
// is only paused, since its run may charge the user again. A task whose pause fails is
// not resumed. Dispatches nothing.
RecoveredTasks recover_interrupted_tasks(Poisonable<db::TaskDatabase>& db,
                                         task_runtime::PipelineRuntime& pipelines);

enum class BulkTaskAction { Pause, Resume, Retry };

// The tasks that the status filter selects and the action accepts, in the given order:
// Pause takes waiting and active tasks, Resume paused ones, Retry failed ones.
std::vector<db::TranslationTask> filter_tasks_for_bulk_action(std::vector<db::TranslationTask> tasks,
                                                              std::optional<std::string_view> status_filter,
                                                              BulkTaskAction action);

}  // namespace vendrel
