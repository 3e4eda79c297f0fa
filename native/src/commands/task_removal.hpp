#pragma once
// Removal of task records. Only the rows go: work directories, running processes and the
// projects made from the tasks stay, the projects losing their link to the task. An
// active task is never removed.
#include <cstdint>
#include <optional>
#include <string>

#include "state.hpp"
#include "support/result.hpp"

namespace commands {

// Removes one waiting, finished or paused task; never dispatches the queue.
Status delete_translation_task(const state::AppState& state, const std::string& task_id);

// Removes every task the filter selects, passing over active ones, under one hold of the
// database lock; answers how many were removed and then dispatches the queue. A failure
// part way answers its text, keeps the removals made and does not dispatch.
Result<std::uint32_t> clear_translation_tasks(const state::AppState& state,
                                              const std::optional<std::string>& status_filter);

}  // namespace commands
