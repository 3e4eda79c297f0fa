#pragma once
// The runtime setup operations behind the UI's commands.
#include "runtime/setup.hpp"
#include "state.hpp"
#include "support/result.hpp"

namespace runtime_setup_api {

// Writes or removes the skipped marker, then answers the fresh setup state.
Result<runtime::setup::RuntimeSetupState> set_runtime_setup_skipped(const state::AppState& state,
                                                                    bool skipped);

// Stops the local services (always: the installation replaces what they run), then
// starts the installation unless the runtime is ready.
Status start_runtime_bundle_download(const state::AppState& state);

}  // namespace runtime_setup_api
