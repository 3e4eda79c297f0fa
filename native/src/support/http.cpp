/*
 * Runs one blocking HTTP exchange per call on a fresh libcurl easy handle and turns it into a
 * Response or a failure message. Client::download checks the header lines, builds the URL and the
 * form, sets the options, then hands a Transfer to on_header and on_write, which libcurl calls
 * during curl_easy_perform. The callbacks never throw: they store an exception or a handler's
 * refusal in the Transfer and return 0 so libcurl aborts, and download reports it afterwards.
 * deliver_head gives the final answer's head to on_head at most once, at whichever comes first of
 * the end of its headers, its first body block or the end of the transfer. Client::send is
 * download with handlers that collect the body in memory.
 */
#include "support/http.hpp"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>

namespace http {

namespace {

// Passed as CURLOPT_MAXREDIRS; one more redirect makes curl_easy_perform fail with libcurl's own
// message.
constexpr long kMaxRedirects = 10;

// One overload per libcurl pointer type, so the three unique_ptr aliases below each call the
// matching free function on every return path of download, early failures included.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;
using Mime = std::unique_ptr<curl_mime, CurlDeleter>;

// State of one transfer, shared with the libcurl callbacks.
struct Transfer {
  // The easy handle that the callbacks query with curl_easy_getinfo for status and effective URL.
  CURL* handle = nullptr;
  // Borrowed from download's caller; it stays valid because curl_easy_perform returns before
  // download does.
  const DownloadHandlers* handlers = nullptr;
  bool secure_only = false;
  std::optional<Response> head;   // the final answer's head, once its headers are in
  std::optional<std::string> location;  // in the headers being read
  // Body bytes accepted by on_data so far, the first argument of on_progress.
  std::uint64_t received = 0;
  std::optional<std::string> handler_error;  // why a handler stopped the transfer
  std::exception_ptr thrown;                 // never let an exception cross libcurl
};

std::string_view trim_header_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

bool is_loopback_host(std::string_view host) {
  // "LOCALHOST" matches too; for IPv6 only the literal "[::1]" counts, so a longer spelling of the
  // same address is not loopback.
  if (strcasecmp(std::string(host).c_str(), "localhost") == 0 || host == "[::1]") return true;
  in_addr address{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// Reads the head of the answer libcurl is on; URL and content type stay empty when libcurl has
// none.
Response read_head(CURL* handle) {
  Response head;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
  char* text = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &text) == CURLE_OK && text) head.url = text;
  text = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &text) == CURLE_OK && text) {
    head.content_type = text;
  }
  // libcurl reports -1 when no length was announced; content_length then stays empty rather than
  // 0.
  curl_off_t length = -1;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    head.content_length = static_cast<std::uint64_t>(length);
  }
  return head;
}

// Hands the head to its handler the first time; false when the handler refuses it.
bool deliver_head(Transfer& transfer) {
  // Called from on_header, on_write and after the transfer; once head is set the later calls
  // return true without calling on_head again.
  if (transfer.head) return true;
  transfer.head = read_head(transfer.handle);
  if (!transfer.handlers->on_head) return true;
  if (auto accepted = transfer.handlers->on_head(*transfer.head); !accepted) {
    transfer.handler_error = accepted.error();
    return false;
  }
  return true;
}

// Header lines of every answer on the way (interim 1xx, followed redirects, the final
// one). The head is handed over at the end of the final answer's headers.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // user is the Transfer that download registers as both HEADERDATA and WRITEDATA.
  auto& transfer = *static_cast<Transfer*>(user);
  // Returning any count other than this makes libcurl abort the transfer with a write error, which
  // is how every refusal below stops it.
  const std::size_t length = size * count;
  std::string_view line(data, length);
  try {
    // A status line starts a new answer, so a Location read from an earlier redirect cannot count
    // for this one.
    if (line.starts_with("HTTP/")) {
      transfer.location.reset();
    } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
      transfer.location = std::string(trim_header_value(line.substr(9)));
    } else if (line == "\r\n" || line == "\n") {
      long status = 0;
      curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
      // Only a 3xx that carries a Location is followed; a 3xx without one is the final answer and
      // gets its head delivered.
      bool followed = status >= 300 && status <= 399 && transfer.location;
      if (followed && transfer.secure_only) {
        // libcurl follows as soon as these headers end: judge the target first.
        char* current = nullptr;
        curl_easy_getinfo(transfer.handle, CURLINFO_EFFECTIVE_URL, &current);
        if (auto host = insecure_host(*transfer.location, current ? current : "")) {
          transfer.handler_error = "refusing plain http to " + *host;
          return 0;
        }
      }
      // Interim 1xx answers also end with a blank line; the status floor keeps their heads from
      // being delivered as the final one.
      if (status >= 200 && !followed && !deliver_head(transfer)) return 0;
    }
  } catch (...) {
    // The exception crosses back to download, which rethrows it once curl_easy_perform has
    // returned.
    transfer.thrown = std::current_exception();
    return 0;
  }
  return length;
}

// Normally the head has already gone out from on_header; deliver_head here returns at once in that
// case.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  try {
    if (!deliver_head(transfer)) return 0;
    const auto& handlers = *transfer.handlers;
    if (handlers.on_data) {
      // A refused block is not counted in received, and the transfer stops before on_progress sees
      // it.
      if (auto stored = handlers.on_data(std::string_view(data, length)); !stored) {
        transfer.handler_error = stored.error();
        return 0;
      }
    }
    transfer.received += length;
    // head is set here, because deliver_head returned true above.
    if (handlers.on_progress) handlers.on_progress(transfer.received, transfer.head->content_length);
  } catch (...) {
    transfer.thrown = std::current_exception();
    return 0;
  }
  return length;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

std::string url_with_query(CURL* handle, const Request& request) {
  std::string url = request.url;
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : request.query) {
    url += separator;
    separator = '&';
    for (const std::string* text : {&name, &value}) {
      char* escaped = curl_easy_escape(handle, text->data(), static_cast<int>(text->size()));
      if (escaped) {
        url += escaped;
        curl_free(escaped);
      }
      // Both name and value go through the same escape; the '=' goes only after the name.
      if (text == &name) url += '=';
    }
  }
  return url;
}

// A part gets a file name and content type only when they are set; the first libcurl error stops
// the build and its text is the failure, while the Mime already built is freed by its deleter.
Result<Mime> build_form(CURL* handle, const std::vector<FormPart>& parts) {
  Mime mime(curl_mime_init(handle));
  if (!mime) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  for (const auto& part : parts) {
    curl_mimepart* field = curl_mime_addpart(mime.get());
    if (!field) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    CURLcode rc = curl_mime_name(field, part.name.c_str());
    if (rc == CURLE_OK) rc = curl_mime_data(field, part.data.data(), part.data.size());
    if (rc == CURLE_OK && part.file_name) rc = curl_mime_filename(field, part.file_name->c_str());
    if (rc == CURLE_OK && part.content_type) rc = curl_mime_type(field, part.content_type->c_str());
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  }
  return mime;
}

}  // namespace

Status global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // A failure is kept too, so no later call retries the initialisation.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return fail(curl_easy_strerror(result));
  return {};
}

FormPart FormPart::text(std::string name, std::string value) {
  // Members in declaration order: name, data, file_name, content_type.
  return {std::move(name), std::move(value), std::nullopt, std::nullopt};
}

FormPart FormPart::file(std::string name, std::string bytes, std::string file_name,
                        std::string content_type) {
  return {std::move(name), std::move(bytes), std::move(file_name), std::move(content_type)};
}

// Initialising before the Client exists means every Client can assume libcurl is ready.
Result<Client> Client::build(ClientOptions options) {
  if (auto ready = global_init(); !ready) return fail(ready.error());
  return Client(options);
}

Result<Response> Client::send(const Request& request, bool* answered) const {
  std::string body;
  DownloadHandlers collect;
  // answered turns true only inside on_head, so a failure that happens before the final head
  // leaves it false.
  if (answered) {
    *answered = false;
    collect.on_head = [answered](const Response&) -> Status {
      *answered = true;
      return {};
    };
  }
  collect.on_data = [&body](std::string_view block) -> Status {
    body.append(block);
    return {};
  };
  auto response = download(request, collect);
  // On failure the partly collected body is dropped with the local string.
  if (response) response->body = std::move(body);
  return response;
}

Result<Response> Client::download(const Request& request, const DownloadHandlers& handlers) const {
  // Both would set the request body: the form through CURLOPT_MIMEPOST, the JSON through
  // CURLOPT_POSTFIELDS.
  if (!request.form.empty() && request.json_body) {
    return fail("a request cannot carry both a JSON body and a form");
  }
  std::vector<std::string> header_lines;
  for (const auto& [name, value] : request.headers) header_lines.push_back(name + ": " + value);
  if (request.bearer_token) header_lines.push_back("Authorization: Bearer " + *request.bearer_token);
  if (request.json_body) header_lines.push_back("Content-Type: application/json");
  // Send bodies at once instead of first asking the server whether it wants them.
  header_lines.push_back("Expect:");
  // Checked before any libcurl resource is made, so a bad header costs no handle.
  for (const auto& line : header_lines) {
    // A line break would let a value smuggle in headers of its own.
    if (has_line_break(line)) return fail("invalid HTTP header: it contains a line break");
  }

  EasyHandle handle(curl_easy_init());
  if (!handle) return fail(curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* curl = handle.get();
  // Zeroed so that an empty first byte after the transfer means libcurl left no detail.
  char error_buffer[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  for (const auto& line : header_lines) {
    // curl_slist_append answers the head of the list, a new one when it was empty; releasing
    // before reset hands that head to the owner without freeing the list. When it answers null,
    // the old list is still owned and freed on return.
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    (void)headers.release();
    headers.reset(appended);
  }
  Mime form;
  if (!request.form.empty()) {
    auto built = build_form(curl, request.form);
    if (!built) return fail(built.error());
    form = std::move(*built);
  }

  const std::string url = url_with_query(curl, request);
  // The first address, query included, is judged before anything connects; redirects are judged in
  // on_header.
  if (options_.secure_only) {
    if (auto host = insecure_host(url)) return fail("refusing plain http to " + *host);
  }
  Transfer transfer;
  transfer.handle = curl;
  transfer.handlers = &handlers;
  transfer.secure_only = options_.secure_only;

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // required with several threads
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Zero or a negative count sets no limit.
  if (options_.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  }
  if (options_.stall_limit.count() > 0) {
    // Fewer than 1 byte per second for stall_limit seconds in a row aborts the transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_limit.count()));
  }
  if (options_.receive_buffer_size > 0) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, options_.receive_buffer_size);
  }
  if (options_.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  // HEAD reads no body; a plain GET without a body uses HTTPGET; everything else sets a body if
  // there is one and, unless it is POST, replaces the method word, so a PUT with JSON sends the
  // JSON under PUT.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && !form && !request.json_body) {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (form) {
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, form.get());
    } else if (request.json_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.json_body->size()));
      // libcurl reads the JSON from the request's own string during perform; request is a
      // reference that outlives the call.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json_body->data());
    } else if (request.method == "POST") {
      // A POST without body still sends an empty one with its length given.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  // An exception comes first, then a handler's refusal, since either makes curl_easy_perform fail
  // with a write error that would hide the real reason.
  if (transfer.thrown) std::rethrow_exception(transfer.thrown);
  if (transfer.handler_error) return fail(*transfer.handler_error);
  if (rc != CURLE_OK) {
    // libcurl's detailed text is preferred to the generic one for the code, without its trailing
    // newlines.
    std::string message = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return fail(message);
  }
  // An answer without body bytes never reached the write callback.
  if (!deliver_head(transfer)) return fail(*transfer.handler_error);
  return std::move(*transfer.head);
}

std::optional<std::string> insecure_host(const std::string& url, const std::string& base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
  // When no URL object can be made, the address is answered as refused.
  if (!parts) return url;
  // A relative address (a redirect's Location) is read against the one it came from.
  if (!base.empty() && curl_url_set(parts.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return base;
  }
  if (curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parts.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  // An address without a host is refused by its full text.
  if (!host) return url;
  if (scheme && strcasecmp(scheme->c_str(), "https") == 0) return std::nullopt;
  if (scheme && strcasecmp(scheme->c_str(), "http") == 0 && is_loopback_host(*host)) return std::nullopt;
  return host;
}

std::string status_text(long status) {
  static const std::map<long, const char*> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Unknown codes keep their number, so 299 gives "299 <unknown status code>".
  auto found = phrases.find(status);
  return std::to_string(status) + " " +
         (found != phrases.end() ? found->second : "<unknown status code>");
}

// Only 4xx and 5xx give a description; 1xx to 3xx and any other number give none, for example 503
// gives "HTTP status server error (503 Service Unavailable) for url (...)".
std::optional<std::string> status_error(const Response& response) {
  const char* kind = nullptr;
  if (response.status >= 400 && response.status <= 499) kind = "client error";
  if (response.status >= 500 && response.status <= 599) kind = "server error";
  if (!kind) return std::nullopt;
  return "HTTP status " + std::string(kind) + " (" + status_text(response.status) + ") for url (" +
         response.url + ")";
}

}  // namespace http
