#include "file_access.hpp"

#include <cerrno>

#include "support/os_error.hpp"
#include "support/text.hpp"

namespace file_access {

namespace {

bool is_os_error(const std::error_code& error) {
  return error.category() == std::system_category() || error.category() == std::generic_category();
}

bool needs_system_settings(const std::error_code& error) {
  if (is_os_error(error)) {
    int number = error.value();
    return number == EPERM || number == ENOENT || number == EACCES;
  }
  return error == std::errc::no_such_file_or_directory || error == std::errc::permission_denied;
}

}  // namespace

std::string map_io_read_error(const std::filesystem::path& path, const std::error_code& error) {
  std::string code = needs_system_settings(error) ? kSystemSettingsCode : kRetryCode;
  return code + ": 无法读取文件 " + support::path_to_text(path) + " (" +
         support::error_code_text(error) + ")";
}

}  // namespace file_access
