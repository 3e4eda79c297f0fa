#pragma once
// The UI's settings: its language (which also picks the remote service's address).
#include <string>
#include <string_view>

#include "state.hpp"
#include "support/result.hpp"

namespace commands {

inline constexpr const char* kEmptyUiLanguageMessage = "界面语言不能为空";

// Saves the trimmed language, makes its cloud address the active one for us and for
// children started from now on, notes the switch in the diagnostic log and answers the
// new address. A blank language changes nothing; a failed save leaves the address as it
// was and logs nothing.
Result<std::string> sync_ui_language(const state::AppState& state, std::string_view language);

}  // namespace commands
