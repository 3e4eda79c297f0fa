#pragma once
// Pause, resume and retry of translation tasks, one by id or all that a status filter
// selects. Afterwards the queue is asked to dispatch, since a pause frees a place and a
// resume or retry adds a waiting task: by a single control when it succeeded, by a bulk
// one after its run, whatever it acted on.
#include <cstdint>
#include <optional>
#include <string>

#include "state.hpp"
#include "support/result.hpp"

namespace commands {

// The bulk commands look at no more than this many of the newest tasks.
inline constexpr std::int32_t kBulkTaskLimit = 10000;

Status pause_translation_task(const state::AppState& state, const std::string& task_id);
Status resume_translation_task(const state::AppState& state, const std::string& task_id);
Status retry_translation_task(const state::AppState& state, const std::string& task_id);

// Each answers how many tasks its operation succeeded on; a task whose operation fails
// only lowers the count. A task list that cannot be read fails the call before any
// dispatch.
Result<std::uint32_t> pause_translation_tasks(const state::AppState& state,
                                              const std::optional<std::string>& status_filter);
Result<std::uint32_t> resume_translation_tasks(const state::AppState& state,
                                               const std::optional<std::string>& status_filter);
Result<std::uint32_t> retry_translation_tasks(const state::AppState& state,
                                              const std::optional<std::string>& status_filter);

}  // namespace commands
