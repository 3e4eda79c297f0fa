#pragma once
// The diagnostic log <data_dir>/logs/app.log: append-only, best effort, never fails a caller.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app_log {

struct DiagnosticLogPaths {
  std::string logs_dir;
  std::string app_log;
  std::string services_log;

  // {"logsDir":…,"appLog":…,"servicesLog":…}
  nlohmann::ordered_json to_json() const;
};

// Appends "<local time> [<scope>] <message>\n"; failures go to standard error only.
void append_log(const std::filesystem::path& data_dir, const std::string& scope,
                const std::string& message);

// Appends the start-up line under the scope "startup".
void log_startup_diagnostics(const std::filesystem::path& data_dir);

// "n/a" without a fonts folder, else "<font>=<true|false>" for the four sample fonts.
std::string fonts_sample(const std::optional<std::filesystem::path>& fonts_dir);

// Where the logs are; creates and tests nothing.
DiagnosticLogPaths diagnostic_log_paths(const std::filesystem::path& data_dir);

}  // namespace app_log
