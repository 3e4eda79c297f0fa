#pragma once
// Failed reads of the user's files, turned into messages whose code prefix tells the UI
// what to offer.
#include <filesystem>
#include <string>
#include <system_error>

#include "support/result.hpp"

namespace file_access {

inline constexpr const char* kSystemSettingsCode = "FILE_ACCESS_SYSTEM_SETTINGS";
inline constexpr const char* kRetryCode = "FILE_ACCESS_RETRY";

// "<code>: 无法读取文件 <path> (<error text>)"; the code is the settings one when access
// was refused or the file is missing, else the retry one.
std::string map_io_read_error(const std::filesystem::path& path, const std::error_code& error);

inline constexpr const char* kPrivacySettingsFailedMessage = "无法打开系统设置";

// Shows the system's privacy settings for files and folders. Only macOS has such a pane
// for an unsandboxed application; elsewhere nothing is run and the answer is the failure
// text, so the user learns that no pane opened.
Status open_files_and_folders_privacy_settings();

}  // namespace file_access
