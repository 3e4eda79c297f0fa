#pragma once
// Reading and writing the UI's files confined to the application data directory. A path
// is accepted only when it lies inside that directory as the file system really resolves
// it (links followed), so a link planted under a work directory cannot lead a read or a
// write elsewhere. Every refusal is a message for the user; nothing here keeps state.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace data_dir_files {

// Whether the path starts with the data directory as given or as resolved, or resolves
// into it. Only picks between the confined operations below and direct file access; the
// confined operations judge the path again themselves. Never fails: a relative path, or
// one holding a NUL, is simply outside.
bool is_path_in_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& path);

// The path as it will be read or written: an existing path in canonical form, a new one
// as its existing folder's canonical form joined with its name, or as sent when its
// folders do not exist yet (their deepest existing ancestor must then resolve inside).
// A dangling link counts as new and is never followed.
Result<std::filesystem::path> resolve_writable_path(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& path);

// The whole regular file at the resolved path.
Result<std::string> read_file_in_data_dir(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& path);

// Creates the missing folders, then replaces the file at the resolved path as a whole
// (through a flushed temporary file beside it, so a failed write keeps the old content).
// A link at the last component is replaced, never followed.
Status write_file_in_data_dir(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                              std::string_view bytes);

}  // namespace data_dir_files
