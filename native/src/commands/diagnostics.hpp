#pragma once
// The UI's access to the diagnostic log: where it lies, and entries of its own.
#include <string_view>

#include "app_log.hpp"
#include "state.hpp"

namespace commands {

// Only computed: nothing is created.
app_log::DiagnosticLogPaths get_diagnostic_log_paths(const state::AppState& state);

// Appends the trimmed message under the trimmed category; writes nothing when either is
// blank. The log's own failures go to standard error only.
void append_diagnostic_log(const state::AppState& state, std::string_view category,
                           std::string_view message);

}  // namespace commands
