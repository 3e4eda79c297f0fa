#pragma once
// Operating-system error texts in one shape: "<description> (os error <n>)".
#include <string>
#include <system_error>

namespace support {

std::string os_error_text(int error_number);
// The text of the calling thread's errno.
std::string last_os_error_text();
// std::filesystem and friends report through error_code; system-category codes read
// like os errors, anything else as its message.
std::string error_code_text(const std::error_code& code);

}  // namespace support
