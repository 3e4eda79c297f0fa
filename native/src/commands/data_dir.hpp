#pragma once
// The UI's file access confined to the data directory (task work directories, the
// editor's files), and the download of a result image into a file.
#include <string>
#include <string_view>

#include "state.hpp"
#include "support/result.hpp"

namespace commands {

// The data directory as text; never fails.
std::string get_app_data_dir(const state::AppState& state);

// The whole file, when the path resolves to a regular file inside the data directory.
Result<std::string> read_data_dir_file(const state::AppState& state, std::string_view path);

// Writes the file whole (creating missing folders) and answers the path it resolved to.
Result<std::string> write_data_dir_file(const state::AppState& state, std::string_view path,
                                        std::string_view bytes);

// The path as a confined read or write would resolve it; nothing is touched.
Result<std::string> remap_data_dir_path(const state::AppState& state, std::string_view path);

// Downloads the address into `destination` and answers `destination` as sent. Inside the
// registry's data directory the file is written through the confined write; elsewhere
// (or before the registry is set) straight to the destination, creating its folders.
Result<std::string> download_url_to_local(const std::string& url, const std::string& destination);

}  // namespace commands
