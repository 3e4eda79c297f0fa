#pragma once
// The remote service: its base address, chosen by the UI language, the saved UI language,
// the calls of its task and point API, and the download of the files it hands out.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/http.hpp"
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

// A blocking client whose only setting is the total time of a call, from connecting until
// the body is read. Failure: "failed to build HTTP client: <cause>".
Result<http::Client> build_client(std::uint64_t timeout_seconds);
// The same for requests under the base address, which carry the user's token: https
// only, plain http only to loopback, also after a redirect.
Result<http::Client> build_service_client(std::uint64_t timeout_seconds);

// A result file is held in memory up to this size; a larger one fails as unreadable
// instead of exhausting the process.
inline constexpr std::uint64_t kMaxArtifactBytes = 512ull << 20;

// GETs the address unchanged, without authorization, within 180 s. Texts: "failed to
// download cloud artifact: <cause>" (no answer, or a status 400 to 599) and "failed to
// read cloud artifact bytes: <cause>" (the body, past the bound included).
Result<std::string> download_url_to_bytes(const std::string& url);

// The same download streamed into a temporary file beside `destination`, which replaces
// the destination only when every byte arrived; missing parent folders are created
// (their failure, and a failed write, is the operating system's text alone). A failed
// download leaves an earlier file intact, no temporary file and no folder it made.
Status download_url_to_file(const std::string& url, const std::filesystem::path& destination);

// Marks the active-address lock as if a holder had failed inside it.
void poison_active_base_url_for_tests();

}  // namespace cloud_api
