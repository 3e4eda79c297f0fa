#pragma once
// Calls the application's commands in-process, the way the shell hands them over, against
// an application state whose data directory lies in a throw-away HOME.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/scratch.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "state.hpp"

namespace test_helpers {

struct CommandAnswer {
  bool handled = false;
  std::optional<bool> ok;  // none while the call is unanswered
  shell::Value value;

  // The error text of a failed call, "<no error>" otherwise.
  std::string error() const;
};

// Hands one call to the application's dispatcher as the shell would and keeps its answer.
CommandAnswer call_command(const shell::AppHandle& app, const std::string& name, shell::Payload payload,
                           std::vector<json_read::DuplicateKey> repeated_keys = {});

class CommandHarness {
 public:
  // Builds and registers the application state for a fresh data directory; throws when
  // that fails.
  CommandHarness();

  CommandAnswer call(const std::string& name,
                     const nlohmann::json& args = nlohmann::json::object()) const;
  CommandAnswer call_with_bytes(const std::string& name, const shell::Bytes& bytes) const;
  CommandAnswer call_with_payload(const std::string& name, shell::Payload payload) const;
  // Arguments as the transport reads them from JSON text: keys given twice go with the
  // call. Throws when the text is no JSON.
  CommandAnswer call_text(const std::string& name, const std::string& args_text) const;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  state::AppState& state() const { return *state_; }
  const shell::AppHandle& app() const { return app_; }

 private:
  ScratchHome home_;
  std::filesystem::path data_dir_;
  shell::AppHandle app_;
  std::shared_ptr<state::AppState> state_;
};

}  // namespace test_helpers
