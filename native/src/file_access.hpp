#pragma once
// Failed reads of the user's files, turned into messages whose code prefix tells the UI
// what to offer.
#include <filesystem>
#include <string>
#include <system_error>

namespace file_access {

inline constexpr const char* kSystemSettingsCode = "FILE_ACCESS_SYSTEM_SETTINGS";
inline constexpr const char* kRetryCode = "FILE_ACCESS_RETRY";

// "<code>: 无法读取文件 <path> (<error text>)"; the code is the settings one when access
// was refused or the file is missing, else the retry one.
std::string map_io_read_error(const std::filesystem::path& path, const std::error_code& error);

}  // namespace file_access
