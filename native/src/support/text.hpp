#pragma once
// Text helpers shared by every module. "White space" is the Unicode White_Space set,
// never the C locale's isspace.
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

bool is_unicode_white_space(char32_t c);

// Leading and trailing Unicode white space removed (the text is read as UTF-8; an
// invalid sequence stops the trimming at that point).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_blank(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// Each invalid UTF-8 sequence becomes U+FFFD (maximal-subpart rule).
std::string lossy_utf8(std::string_view bytes);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

inline bool contains_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace support
