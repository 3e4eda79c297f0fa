#pragma once
// The UI's commands over the local engine: runtime readiness, the services' boot and
// warm-up, and the managed runtime's setup (state, skip, installation, progress).
#include <nlohmann/json.hpp>

#include "state.hpp"
#include "support/result.hpp"

namespace commands {

bool is_translation_runtime_ready();
// Starts a background boot of both services when the runtime is ready and no boot runs.
void start_python_services(const state::AppState& state);
nlohmann::ordered_json get_engine_warmup_status(const state::AppState& state);
nlohmann::ordered_json get_runtime_setup_state(const state::AppState& state);
Result<nlohmann::ordered_json> set_runtime_setup_skipped(const state::AppState& state, bool skipped);
Status start_runtime_bundle_download(const state::AppState& state);
nlohmann::ordered_json get_runtime_bundle_download_progress(const state::AppState& state);

}  // namespace commands
