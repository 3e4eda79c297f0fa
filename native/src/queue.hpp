#pragma once
// The task queue: starts waiting tasks while fewer tasks are active than the configured
// limit allows. It has no thread of its own; whoever changes which tasks may run calls
// the dispatch step (start-up, the task commands, every task thread at its end). All
// scheduling state lives in the task database.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cloud_task.hpp"
#include "db.hpp"
#include "shell/app.hpp"
#include "support/poisonable.hpp"
#include "task_runtime.hpp"

namespace python_services {
class PythonServiceManager;
}

namespace queue {

inline constexpr const char* kMissingCloudTokenMessage = "缺少云端登录凭证，请重新登录后重试";
// The limit when the settings cannot be read.
inline constexpr std::int32_t kFallbackConcurrencyLimit = 5;

using cloud_task::CloudTaskParams;

class TaskQueue;

// The work handed to one task thread; every text is the thread's own copy.
struct TaskJob {
  std::string task_id;
  std::filesystem::path work_dir;
  std::filesystem::path source_path;
  std::string file_name;
  std::string source_lang;
  std::string target_lang;
  // Present only for engine mode "cloud" (exact text).
  std::optional<CloudTaskParams> cloud;
  // A local task's registration with the process registry, made at its claim.
  std::shared_ptr<task_runtime::PipelineSlot> slot;
  std::shared_ptr<TaskQueue> queue;
};

// The work item of a claimed task (without slot and queue).
TaskJob make_task_job(const db::TranslationTask& task);

class TaskQueue {
 public:
  TaskQueue(shell::AppHandle app, std::shared_ptr<Poisonable<db::TaskDatabase>> db,
            std::shared_ptr<python_services::PythonServiceManager> python_services,
            std::shared_ptr<task_runtime::PipelineRuntime> pipelines);

  // Claims the oldest waiting tasks while fewer than the limit are active, then starts
  // one detached thread per claimed task, in claim order. Never fails. The caller holds
  // neither the database lock nor a dispatch.
  static void dispatch_pending(const std::shared_ptr<TaskQueue>& queue);

  // Kept for the engines; no queue operation uses it. Weak: the application's state owns
  // this queue, so a strong handle would keep that state alive for ever.
  const shell::WeakAppHandle app;
  const std::shared_ptr<Poisonable<db::TaskDatabase>> db;
  const std::shared_ptr<python_services::PythonServiceManager> python_services;
  const std::shared_ptr<task_runtime::PipelineRuntime> pipelines;
  // The cloud runs going on, so that a resumed task never runs twice at once.
  const std::shared_ptr<cloud_task::LiveRuns> cloud_runs = std::make_shared<cloud_task::LiveRuns>();

 private:
  std::vector<TaskJob> claim_waiting_tasks();
  Poisonable<std::monostate> dispatch_lock_;
};

// The body of one task thread: runs the task, records a failure (a paused run records
// nothing) and dispatches again.
void run_task_job(TaskJob job);

}  // namespace queue
