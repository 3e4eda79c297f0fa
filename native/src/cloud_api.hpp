#pragma once
// The remote service's base address, chosen by the UI language, and the saved UI language.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace cloud_api {

// The international service; used for both language groups when no variable overrides it.
inline constexpr const char* kDefaultCloudApiBaseUrl = "https://api.tolvane.com/api";
inline constexpr const char* kActiveBaseUrlVariable = "TOLVANE_CLOUD_API_BASE_URL";

// The first of the two variables that holds a usable address, normalised: trimmed, leading
// "=" (and the blanks after each) and every trailing "/" removed.
std::optional<std::string> read_env_url(const std::string& first, const std::string& second);

// "zh-CN" (exactly) reads the ZH_CN pair, anything else the INTL pair; default otherwise.
std::string resolve_cloud_api_base_url_for_language(std::string_view language);

// Resolves, stores as the active address and exports it to children; answers it.
std::string set_cloud_api_base_url_for_language(std::string_view language);

// The active address; before one is set, the "zh-CN" group's address.
std::string cloud_api_base_url();

// Activates the address for the saved UI language ("zh-CN" when none is saved).
void init_cloud_api_base_url(const std::filesystem::path& data_dir);

// The trimmed content of <data_dir>/ui_language; none when missing, unreadable or blank.
std::optional<std::string> load_ui_language(const std::filesystem::path& data_dir);

// Writes the trimmed language as the whole of <data_dir>/ui_language.
Status save_ui_language(const std::filesystem::path& data_dir, std::string_view language);

// Marks the active-address lock as if a holder had failed inside it.
void poison_active_base_url_for_tests();

}  // namespace cloud_api
