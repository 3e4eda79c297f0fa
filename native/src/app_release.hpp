#pragma once
// Whether the remote service offers a newer release of the application. Only fetched and
// checked for shape; what the release means is the UI's business.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace app_release {

// One release. Every key is required and none may be null.
struct AppReleaseInfo {
  std::string id;
  std::string version;
  std::string platform;
  std::int64_t published_at = 0;
  std::string release_notes_html;
  bool enabled = false;
  bool force_update = false;
  std::string download_url;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // The ten keys in this order.
  nlohmann::ordered_json to_json() const;
};

struct AppReleaseCheck {
  bool has_update = false;
  std::optional<AppReleaseInfo> release;  // absent or null: none

  // {"hasUpdate":...,"release":...}; unknown keys of the answer are gone.
  nlohmann::ordered_json to_json() const;
};

// Reads an answer: a key given twice, a wrong type or an integer that is not a whole
// number within 64 bits fails with the reader's text.
Result<AppReleaseCheck> read_app_release_check(std::string_view body);

// GET {base}/translate-releases/check?platform=<this platform>&currentVersion=<ours>,
// within 20 s. Texts: "failed to build HTTP client: ", "failed to check app release: "
// (no answer, a status 400 to 599), "failed to parse app release check: ".
Result<AppReleaseCheck> check_app_release();

}  // namespace app_release
