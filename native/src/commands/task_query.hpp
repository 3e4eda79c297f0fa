#pragma once
// Reading tasks for the UI's polling: one query under the database lock, nothing changed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "state.hpp"
#include "support/result.hpp"

namespace commands {

inline constexpr std::int32_t kDefaultListLimit = 50;

// Newest created first, at most `limit` (0 gives none, a negative limit every task).
Result<std::vector<db::TranslationTask>> list_translation_tasks(const state::AppState& state,
                                                                std::int32_t limit);

// The task with exactly this id; none when no task has it.
Result<std::optional<db::TranslationTask>> get_translation_task(const state::AppState& state,
                                                                const std::string& task_id);

}  // namespace commands
