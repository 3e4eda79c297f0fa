#include "commands/settings.hpp"

#include "app_log.hpp"
#include "cloud_api.hpp"
#include "queue.hpp"
#include "support/env.hpp"
#include "support/text.hpp"

namespace commands {

Result<db::AppConfig> get_app_config(const state::AppState& state) {
  auto db = state.db->lock();
  if (!db) return fail(db.error());
  return (*db)->get_app_config();
}

Result<db::AppConfig> set_app_config(const state::AppState& state, const db::AppConfig& config) {
  {
    auto db = state.db->lock();
    if (!db) return fail(db.error());
    if (auto stored = (*db)->set_app_config(config); !stored) return fail(stored.error());
  }
  // The queue takes the database lock itself, so none is held here; a raised limit
  // starts waiting tasks before the answer.
  queue::TaskQueue::dispatch_pending(state.queue);
  return get_app_config(state);
}

Result<std::string> sync_ui_language(const state::AppState& state, std::string_view language) {
  std::string trimmed(support::trim(language));
  if (trimmed.empty()) return fail(kEmptyUiLanguageMessage);

  std::string previous = cloud_api::cloud_api_base_url();
  if (auto saved = cloud_api::save_ui_language(state.data_dir, trimmed); !saved) {
    return fail(saved.error());
  }
  std::string next = cloud_api::set_cloud_api_base_url_for_language(trimmed);

  // Unset or not text reads as empty; the active one is read after the switch above.
  std::string env_intl = env::get("TOLVANE_CLOUD_API_BASE_URL_INTL").value_or("");
  std::string env_zh_cn = env::get("TOLVANE_CLOUD_API_BASE_URL_ZH_CN").value_or("");
  std::string env_active = env::get(cloud_api::kActiveBaseUrlVariable).value_or("");
  app_log::append_log(state.data_dir, "i18n",
                      "sync_ui_language language=" + trimmed + " previous_api=" + previous +
                          " next_api=" + next + " env_zh_cn=" + env_zh_cn +
                          " env_intl=" + env_intl + " env_active=" + env_active);
  return next;
}

}  // namespace commands
