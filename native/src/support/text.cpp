/*
 * Classifies and trims Unicode white space and validates or repairs UTF-8, all on one forward
 * decoder. decode reads one sequence from a byte position. trim_start and is_valid_utf8 walk
 * forward with it, trim_end walks backward through decode_back, and lossy_utf8 puts U+FFFD in
 * place of each invalid piece that decode reports.
 */
#include "support/text.hpp"

#include <optional>

namespace support {

namespace {

// Decodes one UTF-8 sequence at `pos`; answers the code point and its length, or the
// length of the maximal invalid subpart (at least 1) with no code point.
struct Decoded {
  std::optional<char32_t> code_point;
  std::size_t length;
};

// The caller keeps pos below s.size(). A lead byte of C0, C1, F5 to FF or a lone continuation byte
// is invalid with length 1.
Decoded decode(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t cp;
  // lo and hi bound only the second byte. E0 needs A0 to BF and F0 needs 90 to BF, so no overlong
  // forms pass. ED stops at 9F, so no surrogates pass, and F4 stops at 8F, so nothing above
  // U+10FFFF passes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {std::nullopt, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // A sequence cut short by the end of the text or by a bad continuation byte answers the number
    // of bytes accepted so far. For E2 82 41 that is length 2, and the 41 is decoded on its own
    // next.
    if (pos + i >= s.size()) return {std::nullopt, i};
    unsigned char b = byte(pos + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {std::nullopt, i};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

// Decodes the last code point ending at `end` (exclusive), if it is valid.
std::optional<std::pair<char32_t, std::size_t>> decode_back(std::string_view s, std::size_t end) {
  std::size_t start = end;
  // Steps back over at most three continuation bytes to a lead byte and decodes forward from it.
  // The sequence counts only if it ends exactly at end, so a stray continuation tail stops the
  // trimming.
  for (int k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      Decoded d = decode(s, start);
      if (d.code_point && start + d.length == end) return std::pair{*d.code_point, d.length};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    Decoded d = decode(text, pos);
    if (!d.code_point || !is_unicode_white_space(*d.code_point)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    auto last = decode_back(text, end);
    if (!last || !is_unicode_white_space(last->first)) break;
    end -= last->second;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Most of what we check (ids, paths, JSON lines) is ASCII: no decoding for it.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    Decoded d = decode(bytes, pos);
    if (!d.code_point) return false;
    pos += d.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    Decoded d = decode(bytes, pos);
    if (d.code_point) {
      out.append(bytes.substr(pos, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += d.length;
  }
  return out;
}

std::string path_to_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace support
