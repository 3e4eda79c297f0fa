/*
 * Drives the application's command dispatcher in-process. The harness builds an application state
 * in a scratch data directory and registers it on its app handle. Every call funnels into
 * call_command, which wraps the payload in a shell call and records the reply. Text arguments are
 * parsed first, so keys given twice travel with the call.
 */
#include "helpers/command_harness.hpp"

#include <memory>
#include <stdexcept>

#include "commands/dispatcher.hpp"

namespace test_helpers {

std::string CommandAnswer::error() const {
  // Only an explicit false counts as failure; an unanswered call (no value) and a success both
  // give "<no error>".
  if (ok != std::optional<bool>(false)) return "<no error>";
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// data_dir_ is filled from home_, which relies on home_ being declared before it. The directory
// must exist before the state is created in it.
CommandHarness::CommandHarness() : data_dir_(home_.data_dir()) {
  std::filesystem::create_directories(data_dir_);
  auto created = state::AppState::create(data_dir_, app_);
  if (!created) throw std::runtime_error("application state: " + created.error());
  state_ = std::make_shared<state::AppState>(std::move(*created));
  app_.manage(state_);
}

CommandAnswer CommandHarness::call(const std::string& name, const nlohmann::json& args) const {
  return call_with_payload(name, args);
}

CommandAnswer CommandHarness::call_with_bytes(const std::string& name, const shell::Bytes& bytes) const {
  return call_with_payload(name, bytes);
}

CommandAnswer CommandHarness::call_with_payload(const std::string& name, shell::Payload payload) const {
  return call_command(app_, name, std::move(payload));
}

CommandAnswer CommandHarness::call_text(const std::string& name, const std::string& args_text) const {
  auto parsed = json_read::parse_outside(args_text);
  if (!parsed) throw std::runtime_error(parsed.error());
  return call_command(app_, name, std::move(parsed->value), std::move(parsed->duplicates));
}

CommandAnswer call_command(const shell::AppHandle& app, const std::string& name, shell::Payload payload,
                           std::vector<json_read::DuplicateKey> repeated_keys) {
  auto answer = std::make_shared<CommandAnswer>();
  shell::CommandCall call{name, std::move(payload), "main",
                          shell::Reply([answer](bool ok, const shell::Value& value) {
                            answer->ok = ok;
                            answer->value = value;
                          }),
                          /*local=*/true, /*scopes=*/{}, std::move(repeated_keys)};
  // The reply callback writes through the shared pointer, so only a reply given before dispatch
  // returns shows in the copy returned below.
  answer->handled = commands::dispatch(app, call);
  return *answer;
}

}  // namespace test_helpers
