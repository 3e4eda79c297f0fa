/*
 * Takes the database lock for one read and answers the lock's failure or the store's result as is.
 */
#include "commands/task_query.hpp"

namespace commands {

Result<std::vector<db::TranslationTask>> list_translation_tasks(const state::AppState& state,
                                                                std::int32_t limit) {
  auto db = state.db->lock();
  if (!db) return fail(db.error());
  return (*db)->list_tasks(limit);
}

Result<std::optional<db::TranslationTask>> get_translation_task(const state::AppState& state,
                                                                const std::string& task_id) {
  auto db = state.db->lock();
  if (!db) return fail(db.error());
  return (*db)->get_task(task_id);
}

}  // namespace commands
