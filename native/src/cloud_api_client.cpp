// The task and point API of the remote service, and the records it answers with.
#include <array>
#include <utility>

#include "cloud_api.hpp"
#include "pipeline.hpp"
#include "support/file_io.hpp"
#include "support/json_read.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;
using json_read::Field;
using json_read::into;
using nlohmann::json;

namespace cloud_api {

namespace {

// Create calls get 300 s; polls, debits and refunds get 60 s each.
constexpr std::uint64_t kCreateTimeoutSeconds = 300;
constexpr std::uint64_t kCallTimeoutSeconds = 60;
// At most this many characters of an error body are quoted in a create failure.
constexpr std::size_t kCreateBodyChars = 800;

// Accepts any JSON type, so output is kept exactly as the service sent it.
Result<json> read_any(const json& value) { return value; }

// Compact JSON; invalid UTF-8 in a text becomes U+FFFD instead of throwing.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
// Quotes and escapes text as a JSON string, for request bodies that are built by hand.
std::string json_text(const std::string& text) { return compact(json(text)); }

// One JSON value whose top-level object gives no key twice.
Result<json> parse_record_body(std::string_view body) {
  auto parsed = json_read::parse_outside(body);
  if (!parsed) return fail(std::move(parsed.error()));
  // Only the top level is checked for repeated keys; nested objects such as output are not.
  if (const auto* repeated = parsed->duplicate_in("")) return fail(json_read::duplicate_field(repeated->key));
  return std::move(parsed->value);
}

constexpr std::array<Field<CloudTaskResponse>, 5> kTaskFields{{
    {"id", true, into<&CloudTaskResponse::id, json_read::read_string>},
    {"status", true, into<&CloudTaskResponse::status, json_read::read_string>},
    {"output", false, into<&CloudTaskResponse::output, read_any>},
    {"errorMessage", false, into<&CloudTaskResponse::error_message, json_read::read_string>},
    {"pollAfterMs", false, into<&CloudTaskResponse::poll_after_ms, json_read::read_u64>},
}};

// cost and balanceAfter are required 32-bit integers; the two flags may be absent.
constexpr std::array<Field<CloudTaskDebitResponse>, 4> kDebitFields{{
    {"cost", true, into<&CloudTaskDebitResponse::cost, json_read::read_i32>},
    {"balanceAfter", true, into<&CloudTaskDebitResponse::balance_after, json_read::read_i32>},
    {"skipped", false, into<&CloudTaskDebitResponse::skipped, json_read::read_bool>},
    {"alreadyDebited", false, into<&CloudTaskDebitResponse::already_debited, json_read::read_bool>},
}};

constexpr std::array<Field<NestHttpErrorBody>, 1> kErrorBodyFields{{
    {"message", false, into<&NestHttpErrorBody::message, json_read::read_string>},
}};

template <class Record, std::size_t N>
Result<Record> read_body_as(std::string_view body, std::string_view name,
                            const std::array<Field<Record>, N>& fields) {
  auto value = parse_record_body(body);
  if (!value) return fail(std::move(value.error()));
  return json_read::read_record(*value, name, fields);
}

// The first `count` characters (not bytes) of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size() && seen < count; ++seen) {
    // Steps past a lead byte and then over its continuation bytes, so a multibyte character is
    // never split. Example: "aéb" with count 2 passes a, then the two bytes of é, and cuts at byte
    // 3 to give "aé".
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// A task id as one path segment: everything but the unreserved characters is escaped,
// so "/", "?" or "#" in an id can never reach another address.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Example: "/" (0x2F) becomes "%2F", with the high nibble first and then the low nibble.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Every service call carries the token as a bearer credential.
http::Request service_request(std::string method, const std::string& path, const std::string& token) {
  http::Request request;
  request.method = std::move(method);
  // The base address is read for each request, so a language switch changes where later calls go.
  request.url = cloud_api_base_url() + path;
  request.bearer_token = token;
  return request;
}

std::string image_file_name(const fs::path& path) {
  std::string name = path.filename().native();
  // An empty name, a dot entry or a name that is not valid UTF-8 is replaced by image.png.
  if (name.empty() || name == "." || name == ".." || !support::is_valid_utf8(name)) return "image.png";
  return name;
}

std::string image_content_type(const std::string& file_name) {
  std::string lower;
  // Lowercases ASCII only, so "PHOTO.JPG" maps to image/jpeg; any other extension is labelled PNG.
  for (char c : file_name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
  if (lower.ends_with(".webp")) return "image/webp";
  return "image/png";
}

// Sends a multipart form with productType, the compact JSON input, clientTaskId and the image as a
// file part.
Result<CloudTaskResponse> create_unmasked(const std::string& token, const std::string& product_type,
                                          const std::string& client_task_id, const json& input,
                                          const fs::path& image_path) {
  auto bytes = support::read_file(image_path);
  // The image is read before any client is built, so a missing file fails without network traffic.
  if (!bytes) return fail("failed to read image file: " + support::error_code_text(bytes.error()));
  const std::string file_name = image_file_name(image_path);

  auto client = build_service_client(kCreateTimeoutSeconds);
  if (!client) return fail(client.error());
  http::Request request = service_request("POST", "/tasks/multipart", token);
  request.form = {
      http::FormPart::text("productType", product_type),
      http::FormPart::text("input", compact(input)),
      http::FormPart::text("clientTaskId", client_task_id),
      http::FormPart::file("image", std::move(*bytes), file_name, image_content_type(file_name)),
  };
  // false keeps error statuses as answers, so their body can be quoted below.
  auto answer = exchange(*client, request, false);
  if (!answer) {
    return fail((answer.error().answered ? "failed to read cloud task create response: "
                                         : "failed to create cloud task: ") +
                answer.error().message);
  }
  std::string body = support::lossy_utf8(answer->body);
  // Error statuses reach this point because refusal is off; the message gives the status and the
  // first 800 characters of the body.
  if (!answer->head.success()) {
    return fail("failed to create cloud task: " + http::status_text(answer->head.status) + " " +
                first_chars(body, kCreateBodyChars));
  }
  auto task = read_cloud_task_response(body);
  if (!task) return fail("failed to parse cloud task create response: " + task.error());
  // An empty id would make every poll ask for the task list itself.
  if (task->id.empty()) return fail("failed to parse cloud task create response: empty task `id`");
  return task;
}

Result<CloudTaskResponse> poll_unmasked(const std::string& token, const std::string& cloud_task_id) {
  auto client = build_service_client(kCallTimeoutSeconds);
  if (!client) return fail(client.error());
  // The id is escaped as one segment: an id of "a/b" requests /tasks/a%2Fb.
  auto answer = exchange(*client, service_request("GET", "/tasks/" + path_segment(cloud_task_id), token),
                         true);
  if (!answer) {
    return fail((answer.error().answered ? "failed to parse cloud task poll response: "
                                         : "failed to poll cloud task: ") +
                answer.error().message);
  }
  // Only success bodies reach the parser, since refusal turns an error status into a failure
  // before the body is read.
  auto task = read_cloud_task_response(answer->body);
  if (!task) return fail("failed to parse cloud task poll response: " + task.error());
  return task;
}

Result<CloudTaskDebitResponse> debit_unmasked(const std::string& token, const std::string& client_task_id,
                                              const std::string& product_type,
                                              const std::string& model_key) {
  auto client = build_service_client(kCallTimeoutSeconds);
  if (!client) return fail(client.error());
  http::Request request = service_request("POST", "/points/cloud-task/debit", token);
  // The body is built by hand in a fixed key order; json_text escapes each value.
  request.json_body = "{\"clientTaskId\":" + json_text(client_task_id) + ",\"modelKey\":" +
                      json_text(model_key) + ",\"productType\":" + json_text(product_type) + "}";
  auto answer = exchange(*client, request, false);
  if (!answer) {
    return fail((answer.error().answered ? "cloud points debit read body failed: "
                                         : "cloud points debit request failed: ") +
                answer.error().message);
  }
  std::string text = support::lossy_utf8(answer->body);
  const long status = answer->head.status;
  // 409 is read as a points shortage: the service's message is used when it parses and is not
  // blank, and kInsufficientPointsMessage otherwise.
  if (status == 409) {
    auto error = read_nest_http_error_body(text);
    if (error && error->message && !support::is_blank(*error->message)) return fail(*error->message);
    return fail(kInsufficientPointsMessage);
  }
  if (answer->head.success()) {
    auto debit = read_cloud_task_debit_response(text);
    if (!debit) return fail("failed to parse cloud points debit response: " + debit.error());
    return debit;
  }
  // Other error statuses quote the whole body, while task creation cuts it to 800 characters.
  return fail("cloud points debit failed: " + http::status_text(status) + " " + text);
}

Status refund_unmasked(const std::string& token, const std::string& client_task_id) {
  auto client = build_service_client(kCallTimeoutSeconds);
  if (!client) return fail(client.error());
  http::Request request = service_request("POST", "/points/cloud-task/refund", token);
  request.json_body = "{\"clientTaskId\":" + json_text(client_task_id) + "}";
  // Error statuses are refused, and the body is not read at all.
  auto answer = exchange(*client, request, true, false);
  // Once the answer's head is in, the refund has been taken; its body does not matter.
  if (!answer && !answer.error().answered) return fail("cloud points refund failed: " + answer.error().message);
  return {};
}

template <class T>
Result<T> masked(Result<T> result, std::string_view token) {
  // A failure text goes through pipeline::redact_secrets with the token as the secret; a success
  // passes unchanged.
  if (!result) return fail(pipeline::redact_secrets(std::move(result.error()), {std::string(token)}));
  return result;
}

}  // namespace

Result<CloudTaskResponse> read_cloud_task_response(std::string_view body) {
  // A repeated top-level key or a field of the wrong type fails with the reader's text.
  return read_body_as(body, "CloudTaskResponse", kTaskFields);
}

Result<CloudTaskDebitResponse> read_cloud_task_debit_response(std::string_view body) {
  return read_body_as(body, "CloudTaskDebitResponse", kDebitFields);
}

Result<NestHttpErrorBody> read_nest_http_error_body(std::string_view body) {
  return read_body_as(body, "NestHttpErrorBody", kErrorBodyFields);
}

std::expected<Exchange, ExchangeFailure> exchange(const http::Client& client, const http::Request& request,
                                                  bool refuse_status, bool read_body) {
  Exchange result;
  // answered records that on_head accepted a head, and refused that it rejected an error status. A
  // failure counts as answered only when the head got through, which lets callers tell a body
  // failure from a transport or status failure.
  bool answered = false;
  bool refused = false;
  http::DownloadHandlers handlers;
  handlers.on_head = [&](const http::Response& head) -> Status {
    if (refuse_status) {
      if (auto error = http::status_error(head)) {
        refused = true;
        return fail(*error);
      }
    }
    answered = true;
    return {};
  };
  handlers.on_data = [&](std::string_view block) -> Status {
    // With read_body off, each block is dropped as it arrives.
    if (!read_body) return {};
    // The body is capped at kMaxAnswerBytes; a block that would cross the bound fails the download
    // instead of being cut.
    if (result.body.size() + block.size() > kMaxAnswerBytes) {
      return fail("answer larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
    }
    result.body.append(block);
    return {};
  };
  auto head = client.download(request, handlers);
  // A failure gives no head; on success the collected body and the head are returned together.
  if (!head) return std::unexpected(ExchangeFailure{answered && !refused, std::move(head.error())});
  result.head = std::move(*head);
  return result;
}

// Each public call wraps its unmasked counterpart, so every failure text passes the token
// redaction before it leaves this file.
Result<CloudTaskResponse> create_task_multipart(const std::string& token, const std::string& product_type,
                                                const std::string& client_task_id, const json& input,
                                                const fs::path& image_path) {
  return masked(create_unmasked(token, product_type, client_task_id, input, image_path), token);
}

Result<CloudTaskResponse> get_cloud_task(const std::string& token, const std::string& cloud_task_id) {
  return masked(poll_unmasked(token, cloud_task_id), token);
}

Result<CloudTaskDebitResponse> debit_cloud_task_points(const std::string& token,
                                                       const std::string& client_task_id,
                                                       const std::string& product_type,
                                                       const std::string& model_key) {
  return masked(debit_unmasked(token, client_task_id, product_type, model_key), token);
}

Status refund_cloud_task_points(const std::string& token, const std::string& client_task_id) {
  return masked(refund_unmasked(token, client_task_id), token);
}

std::optional<std::string> extract_primary_image_url(const json& output) {
  // Output that is not an object, or that lacks an artifacts array, has no image.
  if (!output.is_object()) return std::nullopt;
  auto artifacts = output.find("artifacts");
  if (artifacts == output.end() || !artifacts->is_array()) return std::nullopt;
  for (const json& artifact : *artifacts) {
    if (!artifact.is_object()) continue;
    auto kind = artifact.find("kind");
    auto url = artifact.find("url");
    // Artifacts of another kind, or with a missing or non-string url, are skipped; the first image
    // artifact whose url is not blank wins, and its url is returned trimmed.
    if (kind == artifact.end() || !kind->is_string() || kind->get_ref<const std::string&>() != "image") continue;
    if (url == artifact.end() || !url->is_string()) continue;
    std::string_view trimmed = support::trim(url->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}


}  // namespace cloud_api
