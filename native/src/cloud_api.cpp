/*
 * Chooses the remote service's base address from the UI language and environment variables, keeps
 * the chosen address in a process-wide guarded slot, and exports it to the environment that
 * children inherit. The saved UI language file feeds init_cloud_api_base_url. Until a set call has
 * stored an address, cloud_api_base_url resolves the zh-CN group again on each call.
 */
#include "cloud_api.hpp"

#include <mutex>
#include <shared_mutex>

#include "app_paths.hpp"
#include "support/env.hpp"
#include "support/file_io.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace cloud_api {

namespace {

constexpr const char* kUiLanguageFile = "ui_language";
constexpr const char* kZhCn = "zh-CN";

// The active address. A holder that fails inside poisons it for good: readers then
// resolve afresh and writers store nothing.
struct ActiveBaseUrl {
  std::shared_mutex lock;
  bool poisoned = false;
  std::optional<std::string> value;
};

ActiveBaseUrl ACTIVE_CLOUD_API_BASE_URL;

std::string_view normalise_url(std::string_view text) {
  text = support::trim(text);
  while (text.starts_with('=')) text = support::trim_start(text.substr(1));
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> read_env_url(const std::string& first, const std::string& second) {
  for (const std::string* name : {&first, &second}) {
    auto value = env::get(*name);
    if (!value) continue;
    std::string_view url = normalise_url(*value);
    // A variable that is set but normalises to empty falls through to the second name.
    if (!url.empty()) return std::string(url);
  }
  return std::nullopt;
}

std::string resolve_cloud_api_base_url_for_language(std::string_view language) {
  auto url = language == kZhCn
                 ? read_env_url("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "VITE_CLOUD_API_BASE_URL_ZH_CN")
                 : read_env_url("TOLVANE_CLOUD_API_BASE_URL_INTL", "VITE_CLOUD_API_BASE_URL_INTL");
  return url ? *url : std::string(kDefaultCloudApiBaseUrl);
}

std::string set_cloud_api_base_url_for_language(std::string_view language) {
  std::string url = resolve_cloud_api_base_url_for_language(language);
  {
    ActiveBaseUrl& a = ACTIVE_CLOUD_API_BASE_URL;
    std::unique_lock lock(a.lock);
    // A poisoned slot is left unchanged, but the variable below is still exported and the address
    // still returned.
    if (!a.poisoned) {
      try {
        a.value = url;
      } catch (...) {
        a.poisoned = true;
        // The exception reaches the caller, and the slot stays poisoned for the rest of the
        // process.
        throw;
      }
    }
  }
  env::set(kActiveBaseUrlVariable, url);
  return url;
}

std::string cloud_api_base_url() {
  {
    ActiveBaseUrl& a = ACTIVE_CLOUD_API_BASE_URL;
    std::shared_lock lock(a.lock);
    // A poisoned slot is ignored, so readers resolve the zh-CN address again on every call.
    if (!a.poisoned && a.value) return *a.value;
  }
  return resolve_cloud_api_base_url_for_language(kZhCn);
}

void init_cloud_api_base_url(const fs::path& data_dir) {
  auto language = load_ui_language(data_dir);
  set_cloud_api_base_url_for_language(language ? *language : kZhCn);
}

std::optional<std::string> load_ui_language(const fs::path& data_dir) {
  auto text = support::read_file(data_dir / kUiLanguageFile);
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  std::string_view language = support::trim(*text);
  if (language.empty()) return std::nullopt;
  return std::string(language);
}

Status save_ui_language(const fs::path& data_dir, std::string_view language) {
  if (auto made = app_paths::create_data_dir(data_dir); !made) return made;
  // The data directory is created first, so saving works before any other writer has made it.
  return support::write_file_status(data_dir / kUiLanguageFile, support::trim(language));
}

void poison_active_base_url_for_tests() {
  ActiveBaseUrl& a = ACTIVE_CLOUD_API_BASE_URL;
  std::unique_lock lock(a.lock);
  a.poisoned = true;
}

}  // namespace cloud_api
