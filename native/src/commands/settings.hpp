#pragma once
// The UI's settings: the settings record kept in the task store, and the UI language
// (which also picks the remote service's address).
#include <string>
#include <string_view>

#include "db.hpp"
#include "state.hpp"
#include "support/result.hpp"

namespace commands {

// The stored settings, normalised as the store reads them.
Result<db::AppConfig> get_app_config(const state::AppState& state);

// Validates and stores the record (all of it or nothing), lets the queue start what the
// limit now allows, and answers the settings read back. Nothing is dispatched when the
// save fails.
Result<db::AppConfig> set_app_config(const state::AppState& state, const db::AppConfig& config);

inline constexpr const char* kEmptyUiLanguageMessage = "界面语言不能为空";

// Saves the trimmed language, makes its cloud address the active one for us and for
// children started from now on, notes the switch in the diagnostic log and answers the
// new address. A blank language changes nothing; a failed save leaves the address as it
// was and logs nothing.
Result<std::string> sync_ui_language(const state::AppState& state, std::string_view language);

}  // namespace commands
