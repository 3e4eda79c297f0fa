/*
 * Turns a failed file read into a message whose code prefix tells the UI what to offer. The prefix
 * is the system-settings code when the OS refused access or found no file, and the retry code
 * otherwise. On macOS it also opens the privacy pane for files and folders by running the system
 * open command.
 */
#include "file_access.hpp"

#include <cerrno>

#ifdef __APPLE__
#include "process_command.hpp"
#endif
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace file_access {

namespace {

bool is_os_error(const std::error_code& error) {
  return error.category() == std::system_category() || error.category() == std::generic_category();
}

// OS-category errors are compared by raw errno, which also lets EPERM through; errors of other
// categories match only through their mapping to the two portable conditions.
bool needs_system_settings(const std::error_code& error) {
  if (is_os_error(error)) {
    int number = error.value();
    return number == EPERM || number == ENOENT || number == EACCES;
  }
  return error == std::errc::no_such_file_or_directory || error == std::errc::permission_denied;
}

}  // namespace

std::string map_io_read_error(const std::filesystem::path& path, const std::error_code& error) {
  // Example: ENOENT while reading /a/b.txt gives the system-settings prefix; EIO gives the retry
  // prefix.
  std::string code = needs_system_settings(error) ? kSystemSettingsCode : kRetryCode;
  return code + ": 无法读取文件 " + support::path_to_text(path) + " (" +
         support::error_code_text(error) + ")";
}

Status open_files_and_folders_privacy_settings() {
#ifdef __APPLE__
  // The pane's current address first, then the one older systems know.
  for (const char* address :
       {"x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Files",
        "x-apple.systempreferences:com.apple.preference.security?Privacy_Files"}) {
    process_command::Command open("/usr/bin/open");
    open.args = {address};
    auto finished = process_command::run_to_completion(std::move(open));
    // A command that cannot be started ends the attempt at once, while a non-zero exit moves on to
    // the next address.
    if (!finished) return fail(finished.error());
    if (process_command::exited_successfully(finished->status)) return {};
  }
#endif
  // Reached when both addresses exited unsuccessfully, or straight away off macOS.
  return fail(kPrivacySettingsFailedMessage);
}

}  // namespace file_access
