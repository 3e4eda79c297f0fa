// Clients for the remote service and the download of the files it hands out.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include "cloud_api.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"

namespace fs = std::filesystem;

namespace cloud_api {

namespace {

constexpr std::uint64_t kDownloadTimeoutSeconds = 180;
constexpr const char* kDownloadPrefix = "failed to download cloud artifact: ";
constexpr const char* kReadArtifactPrefix = "failed to read cloud artifact bytes: ";

Result<http::Client> build_with(std::uint64_t timeout_seconds, bool secure_only) {
  // libcurl counts in milliseconds in a long; a longer time than that is no limit at all.
  constexpr std::uint64_t kLongest = static_cast<std::uint64_t>(LONG_MAX) / 1000;
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(std::min(timeout_seconds, kLongest) * 1000);
  options.secure_only = secure_only;
  auto client = http::Client::build(options);
  if (!client) return fail("failed to build HTTP client: " + client.error());
  return client;
}

// Streams an artifact to `sink`, refusing an error status before any byte is stored and
// a body past `limit`. Every failure comes back with its prefix.
Status stream_artifact(const std::string& url, std::uint64_t limit,
                       const std::function<Status(std::string_view)>& sink) {
  auto client = build_client(kDownloadTimeoutSeconds);
  if (!client) return fail(client.error());
  http::Request request;
  request.url = url;

  bool answered = false;
  bool prefixed = false;  // a handler's failure already carries its prefix
  std::uint64_t received = 0;
  http::DownloadHandlers handlers;
  handlers.on_head = [&](const http::Response& head) -> Status {
    if (auto refused = http::status_error(head)) {
      prefixed = true;
      return fail(kDownloadPrefix + *refused);
    }
    answered = true;
    return {};
  };
  handlers.on_data = [&](std::string_view block) -> Status {
    received += block.size();
    if (received > limit) {
      prefixed = true;
      return fail(kReadArtifactPrefix + std::string("body larger than ") + std::to_string(limit) +
                  " bytes");
    }
    if (auto stored = sink(block); !stored) {
      prefixed = true;
      return stored;
    }
    return {};
  };
  auto response = client->download(request, handlers);
  if (response) return {};
  if (prefixed) return fail(response.error());
  return fail((answered ? kReadArtifactPrefix : kDownloadPrefix) + response.error());
}

// The folders between `dir` and its nearest existing ancestor, deepest first: what
// create_dir_all is about to make.
std::vector<fs::path> missing_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path at = dir; !at.empty() && !support::can_read_metadata(at); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  return missing;
}

}  // namespace

Result<http::Client> build_client(std::uint64_t timeout_seconds) {
  return build_with(timeout_seconds, false);
}

Result<http::Client> build_service_client(std::uint64_t timeout_seconds) {
  return build_with(timeout_seconds, true);
}

Result<std::string> download_url_to_bytes(const std::string& url) {
  std::string bytes;
  auto streamed = stream_artifact(url, kMaxArtifactBytes, [&bytes](std::string_view block) -> Status {
    bytes.append(block);
    return {};
  });
  if (!streamed) return fail(streamed.error());
  return bytes;
}

Status download_url_to_file(const std::string& url, const fs::path& destination) {
  if (auto checked = support::check_path(destination); !checked) return checked;
  // The temporary file lies beside the destination, so its folder must exist before
  // the first byte; folders made for a download that then fails are taken away again.
  const fs::path parent = destination.parent_path();
  std::vector<fs::path> made = missing_folders(parent);
  if (auto created = support::create_dir_all_status(parent); !created) return created;

  auto replaced = support::replace_file_with(destination, std::nullopt, [&](int fd) -> Status {
    return stream_artifact(url, UINT64_MAX, [fd](std::string_view block) -> Status {
      if (!support::write_all(fd, block)) return fail(support::last_os_error_text());
      return {};
    });
  });
  if (!replaced) {
    for (const fs::path& folder : made) ::rmdir(folder.c_str());  // only empty ones go
  }
  return replaced;
}

}  // namespace cloud_api
