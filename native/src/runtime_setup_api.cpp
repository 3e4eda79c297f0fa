/*
 * Command wrappers that combine the stored skip marker or the local services with the setup
 * manager held in the application state.
 */
#include "runtime_setup_api.hpp"

#include "app_paths.hpp"

namespace runtime_setup_api {

Result<runtime::setup::RuntimeSetupState> set_runtime_setup_skipped(const state::AppState& state,
                                                                    bool skipped) {
  // A failed write is returned without re-evaluating.
  if (auto stored = app_paths::set_runtime_setup_skipped(skipped); !stored) return fail(stored.error());
  return state.runtime_setup->evaluate_state();
}

Status start_runtime_bundle_download(const state::AppState& state) {
  state.python_services->shutdown();
  return state.runtime_setup->start_download();
}

}  // namespace runtime_setup_api
