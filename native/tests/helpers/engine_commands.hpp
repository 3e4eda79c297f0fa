#pragma once
// The application's commands over the task engine of a sandbox installation: the
// application state is made of the engine fixture's store, services, process registry
// and queue, so a test can drive the commands and look at the engine underneath.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "helpers/command_harness.hpp"
#include "helpers/engine_fixture.hpp"
#include "shell/app.hpp"
#include "state.hpp"

namespace test_helpers {

class EngineCommands {
 public:
  EngineCommands();

  CommandAnswer call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) const {
    return call_command(app, name, args);
  }

  // Declared first: it outlives the state below, which shares its parts, so its end
  // waits for task threads only after the state's hold on the queue has gone.
  engine_test::Engine engine;
  std::shared_ptr<state::AppState> state;
  shell::AppHandle app;
};

}  // namespace test_helpers
