#pragma once
// Download, check, unpacking and installation of the runtime bundle into the managed
// runtime folder, on a thread of its own that reports through one shared progress record.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/poisonable.hpp"
#include "support/result.hpp"

namespace runtime::installer {

inline constexpr const char* kAlreadyInProgressMessage = "runtime_bundle_already_in_progress";
inline constexpr const char* kProgressPoisonedMessage = "progress mutex poisoned";
inline constexpr const char* kLayoutInvalidMessage = "runtime_bundle_layout_invalid";
inline constexpr const char* kArchiveFileName = "translate-runtime-bundle-download.7z";
inline constexpr const char* kStagingDirName = "translate-runtime-bundle-staging";

// The progress of the current or last installation, as the UI polls it.
struct RuntimeBundleDownloadProgress {
  std::string phase = "idle";  // idle, downloading, extracting, installing, completed, failed
  std::optional<double> percent;
  std::string message;  // a message code the UI translates
  std::optional<std::string> error;

  // {"phase":…,"percent":…|null,"message":…,"error":…|null}
  nlohmann::ordered_json to_json() const;
  // downloading, extracting or installing
  bool running() const;
};

using ProgressHandle = std::shared_ptr<Poisonable<RuntimeBundleDownloadProgress>>;

// Limits of one download. The stall limit ends a connection that delivers nothing for
// that long, so a dead connection does not hold the installation for the whole hour.
struct DownloadLimits {
  std::chrono::seconds total{3600};
  std::chrono::seconds stall{60};
};

ProgressHandle new_download_progress_handle();

// Refuses while an installation runs; otherwise marks the start ("downloading",
// "connecting", 0) and starts the thread "translate-runtime-download". Returns at once.
Status start_bundle_download(ProgressHandle progress, std::string url);

// The whole run, on the download thread; the first failure ends it with its message.
Status download_and_install_bundle(const ProgressHandle& progress, const std::string& url,
                                   DownloadLimits limits = {});

Status update_progress(const ProgressHandle& progress, std::string_view phase, std::string_view message,
                       double percent, std::optional<std::string> error);
// Phase "failed", message "install_failed" and the error; the percent stays as reached.
void mark_runtime_install_failed(const ProgressHandle& progress, std::string error);

// The extraction folder itself when it holds a layout, else its first sub-folder (byte
// order; .git, .github and __MACOSX skipped) that does.
Result<std::filesystem::path> resolve_bundle_root(const std::filesystem::path& staging);
// The frozen layout (helpers with both executables) or the environment layout.
Status validate_bundle_layout(const std::filesystem::path& folder);
std::filesystem::path expected_python_path(const std::filesystem::path& root);
// Refuses a bundle with a link whose target lies outside the canonical staging folder:
// the copy follows links, so such a link would pull outside files into the runtime.
Status check_links_within(const std::filesystem::path& root, const std::filesystem::path& staging);
// Copies the bundle root into <data_dir>/runtime.
Status install_managed_runtime(const std::filesystem::path& bundle_root);
Status remove_staging_dir(const std::filesystem::path& folder);

}  // namespace runtime::installer
