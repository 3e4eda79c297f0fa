/*
 * Thin command bodies over data_dir_files that hand every answer back as path text. Reads, writes
 * and remaps resolve the UI's path against the data directory held in the app state. Writes
 * resolve first and then write to the resolved path, so the path answered is the one actually
 * written. The download instead checks its destination against the registry's data directory and
 * picks the confined write or a plain download to file.
 */
#include "commands/data_dir.hpp"

#include <filesystem>

#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "data_dir_files.hpp"
#include "support/file_io.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace commands {

std::string get_app_data_dir(const state::AppState& state) { return support::path_to_text(state.data_dir); }

Result<std::string> read_data_dir_file(const state::AppState& state, std::string_view path) {
  return data_dir_files::read_file_in_data_dir(state.data_dir, fs::path(path));
}

Result<std::string> write_data_dir_file(const state::AppState& state, std::string_view path,
                                        std::string_view bytes) {
  auto resolved = data_dir_files::resolve_writable_path(state.data_dir, fs::path(path));
  if (!resolved) return fail(std::move(resolved.error()));
  // The confined write gets the resolved path, not the raw one the UI sent.
  if (auto written = data_dir_files::write_file_in_data_dir(state.data_dir, *resolved, bytes); !written) {
    return fail(std::move(written.error()));
  }
  return support::path_to_text(*resolved);
}

Result<std::string> remap_data_dir_path(const state::AppState& state, std::string_view path) {
  auto resolved = data_dir_files::resolve_writable_path(state.data_dir, fs::path(path));
  if (!resolved) return fail(std::move(resolved.error()));
  return support::path_to_text(*resolved);
}

Result<std::string> download_url_to_local(const std::string& url, const std::string& destination) {
  // Refused before the download: a NUL would cut the path short at the write.
  if (auto checked = support::check_path(destination); !checked) return fail(checked.error());
  auto paths = app_paths::app_paths();
  // When the registry fails or the destination lies outside its data directory, this branch is
  // skipped and the download goes straight to the file.
  if (paths && data_dir_files::is_path_in_data_dir(paths->data_dir, destination)) {
    auto bytes = cloud_api::download_url_to_bytes(url);
    if (!bytes) return fail(std::move(bytes.error()));
    if (auto written = data_dir_files::write_file_in_data_dir(paths->data_dir, destination, *bytes); !written) {
      return fail(std::move(written.error()));
    }
    // The destination is answered exactly as sent, not resolved, unlike write_data_dir_file.
    return destination;
  }
  if (auto downloaded = cloud_api::download_url_to_file(url, destination); !downloaded) {
    return fail(std::move(downloaded.error()));
  }
  return destination;
}

}  // namespace commands
