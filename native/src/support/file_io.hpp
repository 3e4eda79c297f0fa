#pragma once
#include <sys/types.h>

// Whole-file reads and writes with the operating system's own error, so callers can both
// print it ("<description> (os error <n>)") and classify it.
#include <expected>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/result.hpp"

namespace support {

inline constexpr const char* kNulInPathMessage = "file name contained an unexpected NUL byte";

// A path holding a NUL cannot reach the operating system intact; refuse it up front
// instead of letting the C string stop early and name another file.
Status check_path(const std::filesystem::path& path);

// Whether the path's metadata can be read: something is there (the link's target when
// `follow_links`, else the entry itself).
bool can_read_metadata(const std::filesystem::path& path, bool follow_links = true);
// Whether a regular file, or a directory, is at the path (links followed); any failure
// to look counts as no.
bool is_regular_file_at(const std::filesystem::path& path);
bool is_directory_at(const std::filesystem::path& path);

// The whole file (links followed).
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// read_file of a regular file only, without waiting: a FIFO, socket or device fails at
// once (an error whose text is "not a regular file", or the open's own), a folder with
// EISDIR.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path);

// Creates or truncates the file (mode 0666 less the umask) and writes all bytes.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes);

// Creates the folder and its missing parents; an existing folder is accepted. Parents get
// mode 0777 and the folder itself `mode` (both less the umask).
std::expected<void, std::error_code> create_dir_all(const std::filesystem::path& dir,
                                                    unsigned mode = 0777);
Status create_dir_all_status(const std::filesystem::path& dir, unsigned mode = 0777);

// Writes every byte to an open descriptor (retrying short writes); false on failure,
// with errno telling why.
bool write_all(int fd, std::string_view bytes);

// write_file with the failure as its text.
Status write_file_status(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file at `path` as a whole: `fill` writes the new content into a temporary
// file in the same folder, which is flushed and renamed over the target only when every
// step succeeded; on failure it is removed and the target is untouched. A link at the
// path stays a link (the file it names is replaced). An existing target keeps its
// permission bits; a new one gets `new_mode`, or the usual mode of a new file. An
// existing target this process may not write fails as a direct write would, before
// anything is made.
Status replace_file_with(const std::filesystem::path& path, std::optional<mode_t> new_mode,
                         const std::function<Status(int fd)>& fill);
// replace_file_with writing `bytes`. No folder is created; the operating system's error
// is the text.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace support
