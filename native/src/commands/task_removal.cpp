#include "commands/task_removal.hpp"

#include "db.hpp"
#include "queue.hpp"

namespace commands {

Status delete_translation_task(const state::AppState& state, const std::string& task_id) {
  auto db = state.db->lock();
  if (!db) return fail(db.error());
  return (*db)->delete_task(task_id);
}

Result<std::uint32_t> clear_translation_tasks(const state::AppState& state,
                                              const std::optional<std::string>& status_filter) {
  Result<std::uint32_t> removed = [&]() -> Result<std::uint32_t> {
    auto db = state.db->lock();
    if (!db) return fail(db.error());
    return (*db)->clear_tasks(status_filter);
  }();
  // The dispatch takes the database lock itself, so it comes after the release.
  if (removed) queue::TaskQueue::dispatch_pending(state.queue);
  return removed;
}

}  // namespace commands
