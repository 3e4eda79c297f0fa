#include "commands/task_control.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "db.hpp"
#include "lib.hpp"
#include "queue.hpp"

namespace commands {

namespace {

using state::AppState;
using vendrel::BulkTaskAction;

// A single-task control dispatches only when it succeeded.
Status then_dispatch(const AppState& state, Status done) {
  if (done) queue::TaskQueue::dispatch_pending(state.queue);
  return done;
}

// The list is read and filtered under one hold of the database lock; each task's own
// operation then takes the lock again, so task threads get their turn between two tasks
// and a task whose status changed meanwhile is refused by its operation.
Result<std::uint32_t> run_bulk(const AppState& state, const std::optional<std::string>& status_filter,
                               BulkTaskAction action,
                               const std::function<Status(const std::string&)>& operation) {
  std::vector<db::TranslationTask> selected;
  {
    auto db = state.db->lock();
    if (!db) return fail(db.error());
    auto tasks = (*db)->list_tasks(kBulkTaskLimit);
    if (!tasks) return fail(tasks.error());
    selected = vendrel::filter_tasks_for_bulk_action(std::move(*tasks), status_filter, action);
  }
  std::uint32_t done = 0;
  for (const db::TranslationTask& task : selected) {
    if (operation(task.id)) ++done;
  }
  queue::TaskQueue::dispatch_pending(state.queue);
  return done;
}

}  // namespace

Status pause_translation_task(const AppState& state, const std::string& task_id) {
  return then_dispatch(state, vendrel::pause_task_internal(*state.db, *state.pipelines, task_id));
}

Status resume_translation_task(const AppState& state, const std::string& task_id) {
  return then_dispatch(state, vendrel::resume_task_internal(*state.db, task_id));
}

Status retry_translation_task(const AppState& state, const std::string& task_id) {
  return then_dispatch(state, vendrel::retry_task_internal(*state.db, task_id));
}

Result<std::uint32_t> pause_translation_tasks(const AppState& state,
                                              const std::optional<std::string>& status_filter) {
  return run_bulk(state, status_filter, BulkTaskAction::Pause, [&state](const std::string& id) {
    return vendrel::pause_task_internal(*state.db, *state.pipelines, id);
  });
}

Result<std::uint32_t> resume_translation_tasks(const AppState& state,
                                               const std::optional<std::string>& status_filter) {
  return run_bulk(state, status_filter, BulkTaskAction::Resume, [&state](const std::string& id) {
    return vendrel::resume_task_internal(*state.db, id);
  });
}

Result<std::uint32_t> retry_translation_tasks(const AppState& state,
                                              const std::optional<std::string>& status_filter) {
  return run_bulk(state, status_filter, BulkTaskAction::Retry, [&state](const std::string& id) {
    return vendrel::retry_task_internal(*state.db, id);
  });
}

}  // namespace commands
