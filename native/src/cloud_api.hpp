#pragma once
// The remote service: its base address, chosen by the UI language, the saved UI language,
// the calls of its task and point API, and the download of the files it hands out.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// ---------------------------------------------------------------------------------------
// Records of the task and point API. A body must be one JSON value; a key given twice, a
// value of the wrong type or a missing required key fails with the reader's text.

// The service's task record: the answer of the creation and of each poll.
struct CloudTaskResponse {
  std::string id;
  std::string status;
  std::optional<nlohmann::json> output;  // null is none
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> poll_after_ms;
};

// The answer of a successful debit.
struct CloudTaskDebitResponse {
  std::int32_t cost = 0;
  std::int32_t balance_after = 0;
  bool skipped = false;
  bool already_debited = false;
};

// The service's error body, read from a debit answered 409.
struct NestHttpErrorBody {
  std::optional<std::string> message;
};

Result<CloudTaskResponse> read_cloud_task_response(std::string_view body);
Result<CloudTaskDebitResponse> read_cloud_task_debit_response(std::string_view body);
Result<NestHttpErrorBody> read_nest_http_error_body(std::string_view body);

// ---------------------------------------------------------------------------------------
// Calls under the base address. Each builds its own client and makes one request; the
// token travels only in the Authorization header, and every occurrence of it in a
// failure text is replaced by "***".

inline constexpr const char* kInsufficientPointsMessage = "积分余额不足。";
// Answers of the API are read up to this size; a larger one fails as unreadable.
inline constexpr std::uint64_t kMaxAnswerBytes = 4ull << 20;

// POST {base}/tasks/multipart: parts productType, input (compact JSON), clientTaskId and
// the image file, within 300 s.
Result<CloudTaskResponse> create_task_multipart(const std::string& token, const std::string& product_type,
                                                const std::string& client_task_id,
                                                const nlohmann::json& input,
                                                const std::filesystem::path& image_path);
// GET {base}/tasks/{id} within 60 s; the id is sent as one path segment.
Result<CloudTaskResponse> get_cloud_task(const std::string& token, const std::string& cloud_task_id);
// POST {base}/points/cloud-task/debit within 60 s.
Result<CloudTaskDebitResponse> debit_cloud_task_points(const std::string& token,
                                                       const std::string& client_task_id,
                                                       const std::string& product_type,
                                                       const std::string& model_key);
// POST {base}/points/cloud-task/refund within 60 s; the answer's body is not read.
Status refund_cloud_task_points(const std::string& token, const std::string& client_task_id);

// The `url` of the first artifact of kind "image" with a non-blank url, trimmed.
std::optional<std::string> extract_primary_image_url(const nlohmann::json& output);

// One bounded exchange with the service, for the calls here and the release check. A
// failure says whether it came before the final answer's head (`answered` false: no
// connection, a refused status) or while its body was read.
struct Exchange {
  http::Response head;
  std::string body;
};
struct ExchangeFailure {
  bool answered = false;
  std::string message;
};
// `refuse_status`: a status 400 to 599 fails at the head, its body unread. `read_body`:
// false drops the body as it comes. A body past kMaxAnswerBytes fails as a read.
std::expected<Exchange, ExchangeFailure> exchange(const http::Client& client, const http::Request& request,
                                                  bool refuse_status, bool read_body = true);

// Marks the active-address lock as if a holder had failed inside it.
void poison_active_base_url_for_tests();

}  // namespace cloud_api
