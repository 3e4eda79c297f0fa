#pragma once
// The front of the managed runtime's setup: what the UI needs to decide whether to offer
// it, the start of an installation, its progress, and the bundle's download address.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/installer.hpp"
#include "support/poisonable.hpp"
#include "support/result.hpp"

namespace runtime::setup {

inline constexpr const char* kConfigPath = "/products/runtime-env-configs";
inline constexpr const char* kGenericUrlKey = "TRANSLATE_RUNTIME_BUNDLE_DOWNLOAD_URL";
inline constexpr const char* kNoDownloadUrlMessage = "未配置当前平台的 Python 运行环境下载地址";

struct RuntimeSetupState {
  bool needs_prompt = false;
  bool skipped = false;
  bool installed = false;
  bool bundled_install = false;
  std::optional<std::string> download_url;
  std::string platform;
  bool download_in_progress = false;
  std::optional<std::string> unavailable_reason;

  // {"needsPrompt","skipped","installed","bundledInstall","downloadUrl","platform",
  //  "downloadInProgress","unavailableReason"}
  nlohmann::ordered_json to_json() const;
};

// The key of this platform's bundle address, tried before the generic one.
std::string platform_url_key();

class RuntimeSetupManager {
 public:
  explicit RuntimeSetupManager(installer::ProgressHandle progress);

  RuntimeSetupState evaluate_state();
  Status start_download();
  installer::RuntimeBundleDownloadProgress download_progress();
  // The cached address, else one lookup in the remote service's configuration list;
  // only a found address is kept. Every failure reads as no address.
  std::optional<std::string> resolve_download_url();

  const installer::ProgressHandle& progress() const { return progress_; }

 private:
  installer::ProgressHandle progress_;
  Poisonable<std::optional<std::string>> cached_download_url_;
};

}  // namespace runtime::setup
