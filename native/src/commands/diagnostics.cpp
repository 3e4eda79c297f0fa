/*
 * Forwards the UI's diagnostic calls to app_log, using the data directory in the app state, and
 * wraps the release check so its record reaches the UI as ordered JSON.
 */
#include "commands/diagnostics.hpp"

#include <string>

#include "app_release.hpp"
#include "support/text.hpp"

namespace commands {

app_log::DiagnosticLogPaths get_diagnostic_log_paths(const state::AppState& state) {
  return app_log::diagnostic_log_paths(state.data_dir);
}

void append_diagnostic_log(const state::AppState& state, std::string_view category,
                           std::string_view message) {
  std::string_view scope = support::trim(category);
  std::string_view text = support::trim(message);
  // A category or message made only of whitespace trims to empty and is dropped with no error, so
  // the caller cannot tell it was skipped.
  if (scope.empty() || text.empty()) return;
  app_log::append_log(state.data_dir, std::string(scope), std::string(text));
}

Result<nlohmann::ordered_json> check_app_release() {
  auto check = app_release::check_app_release();
  if (!check) return fail(std::move(check.error()));
  return check->to_json();
}

}  // namespace commands
