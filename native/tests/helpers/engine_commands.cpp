/*
 * Builds the command-facing application state out of an engine fixture's own store, services,
 * queue and pipelines, plus a new runtime setup manager, and registers it on the sandbox app.
 */
#include "helpers/engine_commands.hpp"

namespace test_helpers {

EngineCommands::EngineCommands()
    : state(std::make_shared<state::AppState>(state::AppState{engine.sandbox.data_dir(), engine.db,
                                                              engine.services, engine.queue,
                                                              std::make_shared<runtime::setup::RuntimeSetupManager>(
                                                                  runtime::installer::new_download_progress_handle()),
                                                              engine.pipelines, nullptr})),
      app(engine.sandbox.app()) {
  app.manage(state);
}

}  // namespace test_helpers
