#pragma once
// Every HTTP call of the application goes through here: a thin, blocking layer over
// libcurl. Each call runs on an easy handle of its own, so one Client may be used by
// several threads at once.
//
// Safety settings that no caller can forget: only http and https (also after a
// redirect, so a server cannot bounce us to file://), at most 10 redirects, TLS
// peer and host verification on.
//
// Transport failures come back as libcurl's own plain message; callers add their
// prefixes. An answer with any status, error statuses included, is a Response.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace http {

// Initialises libcurl for the process. The application calls it before any thread
// starts; later calls answer the first call's result.
Status global_init();

using Fields = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart/form-data body. A text part has neither a file name nor a
// content type.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;

  static FormPart text(std::string name, std::string value);
  static FormPart file(std::string name, std::string bytes, std::string file_name,
                       std::string content_type);
};

struct Request {
  std::string method = "GET";
  std::string url;
  Fields query;    // URL-encoded and appended to `url` in this order
  Fields headers;  // sent as given
  std::optional<std::string> bearer_token;  // "Authorization: Bearer <token>"
  std::optional<std::string> json_body;     // sent with "Content-Type: application/json"
  std::vector<FormPart> form;               // when not empty: a multipart/form-data body
};

struct Response {
  long status = 0;
  std::string url;  // the address that answered, after redirects
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;  // as announced by the server
  std::string body;  // empty for streamed downloads

  bool success() const { return status >= 200 && status <= 299; }
};

struct ClientOptions {
  // Total time for a call: connecting, sending and reading the whole body. 0: none.
  std::chrono::milliseconds timeout{0};
  // For the local services on 127.0.0.1: ignore any proxy configured in the environment.
  bool no_proxy = false;
  // For the remote service and what it hands out to run: https only, on the first request
  // and on every redirect; plain http only to loopback (127.0.0.0/8, [::1], localhost).
  // A refused address fails with "refusing plain http to <host>" before it is connected.
  bool secure_only = false;
  // A transfer that moves no byte for this long is aborted (libcurl's low-speed limit),
  // so a dead connection fails instead of waiting out `timeout`. 0: no such limit.
  std::chrono::seconds stall_limit{0};
  // The size of libcurl's receive buffer, that is of the largest block a download
  // handler is given. 0: libcurl's default (16 KiB).
  long receive_buffer_size = 0;
};

// Callbacks of a streamed download. Any of them may be left empty.
struct DownloadHandlers {
  // Once, with status and headers (the body empty), as soon as the final answer's
  // headers are in, so a caller can refuse an error status before storing anything.
  // A failure aborts.
  std::function<Status(const Response& head)> on_head;
  // Each block of body bytes as it arrives. A failure aborts the transfer.
  std::function<Status(std::string_view block)> on_data;
  // After each block: the bytes received so far and the announced length if any.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
};

class Client {
 public:
  // Fails when libcurl cannot be initialised (its message).
  static Result<Client> build(ClientOptions options = {});

  // Sends the request and reads the whole answer. On failure, `answered` (when given)
  // tells whether the final answer's head had arrived, that is whether the call failed
  // while its body was read (a timeout during the body, say) rather than before.
  Result<Response> send(const Request& request, bool* answered = nullptr) const;
  // Sends the request and streams the answer's body to the handlers; answers the head.
  // A failure of a handler is answered unchanged.
  Result<Response> download(const Request& request, const DownloadHandlers& handlers) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(options) {}
  ClientOptions options_;
};

// The host of an address that `secure_only` refuses: a plain http address (or one that
// cannot be read) whose host is not loopback. None for https and loopback http.
std::optional<std::string> insecure_host(const std::string& url, const std::string& base = {});

// "404 Not Found"; "<code> <unknown status code>" for a code without a standard phrase.
std::string status_text(long status);

// For a status from 400 to 599, a description naming it, for example
// "HTTP status client error (404 Not Found) for url (http://host/x)"; none otherwise.
std::optional<std::string> status_error(const Response& response);

}  // namespace http
