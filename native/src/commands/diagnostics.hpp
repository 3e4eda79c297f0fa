#pragma once
// The UI's access to the diagnostic log: where it lies, and entries of its own; and
// whether a newer release exists.
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_log.hpp"
#include "state.hpp"
#include "support/result.hpp"

namespace commands {

// Only computed: nothing is created.
app_log::DiagnosticLogPaths get_diagnostic_log_paths(const state::AppState& state);

// Appends the trimmed message under the trimmed category; writes nothing when either is
// blank. The log's own failures go to standard error only.
void append_diagnostic_log(const state::AppState& state, std::string_view category,
                           std::string_view message);

// The remote service's release check as the UI receives it; keeps no state.
Result<nlohmann::ordered_json> check_app_release();

}  // namespace commands
