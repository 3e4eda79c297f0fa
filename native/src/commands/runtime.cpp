/*
 * Thin command bodies over the local engine: each one queries or changes the shared
 * python_services and runtime_setup objects held in AppState and answers the JSON those objects
 * produce. Readiness is judged by the pipeline, and installation and skipping go through
 * runtime_setup_api.
 */
#include "commands/runtime.hpp"

#include "pipeline.hpp"
#include "runtime_setup_api.hpp"

namespace commands {

bool is_translation_runtime_ready() { return pipeline::is_python_runtime_ready(); }

void start_python_services(const state::AppState& state) {
  // Without a ready runtime, nothing is started and no error is reported.
  if (!pipeline::is_python_runtime_ready()) return;
  python_services::PythonServiceManager::start_background(state.python_services);
}

nlohmann::ordered_json get_engine_warmup_status(const state::AppState& state) {
  return state.python_services->status().to_json();
}

nlohmann::ordered_json get_runtime_setup_state(const state::AppState& state) {
  return state.runtime_setup->evaluate_state().to_json();
}

Result<nlohmann::ordered_json> set_runtime_setup_skipped(const state::AppState& state, bool skipped) {
  auto updated = runtime_setup_api::set_runtime_setup_skipped(state, skipped);
  // A failed update answers its error text; otherwise the answer is the new setup state as JSON.
  if (!updated) return fail(updated.error());
  return updated->to_json();
}

Status start_runtime_bundle_download(const state::AppState& state) {
  return runtime_setup_api::start_runtime_bundle_download(state);
}

nlohmann::ordered_json get_runtime_bundle_download_progress(const state::AppState& state) {
  return state.runtime_setup->download_progress().to_json();
}

}  // namespace commands
