/*
 * Answers the UI's setup questions from three sources: the shared installer progress record, the
 * stored skip marker and the runtime readiness check. The bundle address comes from the remote
 * configuration list and is cached in the manager. evaluate_state and start_download both go
 * through resolve_download_url, so the first successful lookup serves every later call.
 * start_download hands that address and the same progress record to the installer, and
 * evaluate_state and download_progress then read the record.
 */
#include "runtime/setup.hpp"

#include <chrono>

#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "pipeline.hpp"
#include "runtime/env_config.hpp"
#include "shell/platform.hpp"
#include "support/http.hpp"

namespace runtime::setup {

namespace {

// Bounds the configuration client's requests, so a slow service cannot stall state evaluation
// indefinitely.
constexpr std::chrono::seconds kConfigTimeout{30};

// Any failure on the way (no client, a transport error, a non-success status or an unparsable
// list) gives none. The generic key is read only when the platform key yields nothing.
std::optional<std::string> fetch_download_url() {
  // The list names the code we install: it is fetched under the same https rule as the
  // bundle itself.
  auto client = http::Client::build({.timeout = kConfigTimeout, .secure_only = true});
  if (!client) return std::nullopt;
  http::Request request;
  request.url = cloud_api::cloud_api_base_url() + kConfigPath;
  // Read under the same bound as every other answer of the service.
  auto answer = cloud_api::exchange(*client, request, true);
  if (!answer || !answer->head.success()) return std::nullopt;
  auto entries = env_config::parse_runtime_env_configs(answer->body);
  if (!entries) return std::nullopt;
  if (auto url = env_config::find_config_value(*entries, platform_url_key())) return url;
  return env_config::find_config_value(*entries, kGenericUrlKey);
}

}  // namespace

// Absent optional texts become JSON null rather than missing keys, and ordered_json keeps the keys
// in the order they are written here.
nlohmann::ordered_json RuntimeSetupState::to_json() const {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json;
  json["needsPrompt"] = needs_prompt;
  json["skipped"] = skipped;
  json["installed"] = installed;
  json["bundledInstall"] = bundled_install;
  json["downloadUrl"] = optional_text(download_url);
  json["platform"] = platform;
  json["downloadInProgress"] = download_in_progress;
  json["unavailableReason"] = optional_text(unavailable_reason);
  return json;
}

// The generic key with this platform's suffix appended.
std::string platform_url_key() { return kGenericUrlKey + platform::key_suffix(); }

RuntimeSetupManager::RuntimeSetupManager(installer::ProgressHandle progress)
    : progress_(std::move(progress)) {}

// The address is looked up only while the runtime is not ready, so an installed runtime never
// causes a network request. bundled_install and unavailable_reason keep their defaults here.
RuntimeSetupState RuntimeSetupManager::evaluate_state() {
  RuntimeSetupState state;
  // When the progress lock cannot be had, download_in_progress stays false.
  if (auto record = progress_->lock()) state.download_in_progress = (*record)->running();
  state.skipped = app_paths::is_runtime_setup_skipped();
  state.installed = pipeline::is_python_runtime_ready();
  if (!state.installed) {
    state.download_url = resolve_download_url();
    state.needs_prompt = !state.skipped && state.download_url.has_value();
  }
  state.platform = platform::platform_tag();
  return state;
}

Status RuntimeSetupManager::start_download() {
  // An installed runtime answers success without starting anything; a missing address fails before
  // the installer is touched.
  if (pipeline::is_python_runtime_ready()) return {};
  auto url = resolve_download_url();
  if (!url) return fail(kNoDownloadUrlMessage);
  return installer::start_bundle_download(progress_, std::move(*url));
}

installer::RuntimeBundleDownloadProgress RuntimeSetupManager::download_progress() {
  auto record = progress_->lock();
  // The record is copied out, so the caller reads it without holding the lock; an unobtainable
  // lock answers the idle default.
  if (!record) return {};
  return **record;
}

std::optional<std::string> RuntimeSetupManager::resolve_download_url() {
  {
    auto cached = cached_download_url_.lock();
    // An empty cached string counts as no cache and is looked up again.
    if (cached && (*cached)->has_value() && !(*cached)->value().empty()) return **cached;
  }
  auto url = fetch_download_url();
  if (!url) return std::nullopt;
  // The lock is not held during the fetch, so two callers may both fetch and the later write wins.
  // When the lock cannot be had, the address is still returned but not kept.
  if (auto cached = cached_download_url_.lock()) **cached = *url;
  return url;
}

}  // namespace runtime::setup
