/*
 * Asks the remote service whether a newer release exists and reads the JSON answer through field
 * tables, one table per record. read_app_release_check rejects a key repeated at the top level or
 * inside release before any field is read. read_record then fills AppReleaseCheck and, through
 * read_info, the nested AppReleaseInfo. to_json turns both records back into key-ordered JSON for
 * the UI.
 */
#include "app_release.hpp"

#include <array>

#include "cloud_api.hpp"
#include "shell/platform.hpp"
#include "support/json_read.hpp"

using json_read::Field;
using json_read::into;
using json_read::read_bool;
using json_read::read_i64;
using json_read::read_string;
using nlohmann::json;

namespace app_release {

namespace {

constexpr std::uint64_t kTimeoutSeconds = 20;

// Each entry pairs a JSON key and a required flag with the member it fills; all ten are required.
constexpr std::array<Field<AppReleaseInfo>, 10> kInfoFields{{
    {"id", true, into<&AppReleaseInfo::id, read_string>},
    {"version", true, into<&AppReleaseInfo::version, read_string>},
    {"platform", true, into<&AppReleaseInfo::platform, read_string>},
    {"publishedAt", true, into<&AppReleaseInfo::published_at, read_i64>},
    {"releaseNotesHtml", true, into<&AppReleaseInfo::release_notes_html, read_string>},
    {"enabled", true, into<&AppReleaseInfo::enabled, read_bool>},
    {"forceUpdate", true, into<&AppReleaseInfo::force_update, read_bool>},
    {"downloadUrl", true, into<&AppReleaseInfo::download_url, read_string>},
    {"createdAt", true, into<&AppReleaseInfo::created_at, read_i64>},
    {"updatedAt", true, into<&AppReleaseInfo::updated_at, read_i64>},
}};

Result<AppReleaseInfo> read_info(const json& value) {
  return json_read::read_record(value, "AppReleaseInfo", kInfoFields);
}

// Only release is not required, so an answer may leave it out.
constexpr std::array<Field<AppReleaseCheck>, 2> kCheckFields{{
    {"hasUpdate", true, into<&AppReleaseCheck::has_update, read_bool>},
    {"release", false, into<&AppReleaseCheck::release, read_info>},
}};

}  // namespace

nlohmann::ordered_json AppReleaseInfo::to_json() const {
  return {
      {"id", id},
      {"version", version},
      {"platform", platform},
      {"publishedAt", published_at},
      {"releaseNotesHtml", release_notes_html},
      {"enabled", enabled},
      {"forceUpdate", force_update},
      {"downloadUrl", download_url},
      {"createdAt", created_at},
      {"updatedAt", updated_at},
  };
}

nlohmann::ordered_json AppReleaseCheck::to_json() const {
  nlohmann::ordered_json out;
  out["hasUpdate"] = has_update;
  // A missing release is written as an explicit null instead of leaving the key out.
  out["release"] = release ? release->to_json() : nlohmann::ordered_json(nullptr);
  return out;
}

Result<AppReleaseCheck> read_app_release_check(std::string_view body) {
  auto parsed = json_read::parse_outside(body);
  if (!parsed) return fail(std::move(parsed.error()));
  // The empty pointer checks the top level and "/release" the nested object; repeats deeper down
  // are not looked for.
  for (const char* pointer : {"", "/release"}) {
    if (const auto* repeated = parsed->duplicate_in(pointer)) return fail(json_read::duplicate_field(repeated->key));
  }
  return json_read::read_record(parsed->value, "AppReleaseCheck", kCheckFields);
}

Result<AppReleaseCheck> check_app_release() {
  auto client = cloud_api::build_service_client(kTimeoutSeconds);
  if (!client) return fail(client.error());
  http::Request request;
  request.url = cloud_api::cloud_api_base_url() + "/translate-releases/check";
  request.query = {{"platform", platform::release_platform()}, {"currentVersion", VENDREL_VERSION}};
  // The true argument makes an error status fail the exchange before the body is read.
  auto answer = cloud_api::exchange(*client, request, true);
  if (!answer) {
    // answered is true only when a head arrived and was not refused, so a failure while reading a
    // success body is reported as a parse failure.
    return fail((answer.error().answered ? "failed to parse app release check: " : "failed to check app release: ") +
                answer.error().message);
  }
  auto check = read_app_release_check(answer->body);
  if (!check) return fail("failed to parse app release check: " + check.error());
  return check;
}

}  // namespace app_release
