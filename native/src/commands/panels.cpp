/*
 * Command bodies for files the user picks: the three panel commands forward straight to
 * security_scope's implementation, and the file read takes the confined data-directory route for
 * paths inside the data directory and a plain regular-file read for any other path.
 */
#include "commands/panels.hpp"

#include <filesystem>

#include "app_paths.hpp"
#include "data_dir_files.hpp"
#include "file_access.hpp"
#include "support/file_io.hpp"

namespace commands {

Result<std::vector<std::string>> pick_security_scoped_image_files(security_scope::PanelProvider* panels,
                                                                  bool multiple) {
  return security_scope::imp::pick_image_paths(panels, multiple);
}

Result<std::optional<std::string>> pick_security_scoped_directory(security_scope::PanelProvider* panels) {
  return security_scope::imp::pick_directory_path(panels);
}

Result<std::optional<std::string>> save_security_scoped_bytes(
    security_scope::PanelProvider* panels, std::string_view bytes, const std::string& default_name,
    const std::optional<std::vector<security_scope::SaveDialogFilter>>& filters) {
  return security_scope::imp::save_bytes_via_panel(panels, bytes, default_name, filters);
}

Result<std::string> read_security_scoped_file(const std::string& path) {
  // A path the shared check rejects fails before any filesystem access.
  if (auto checked = support::check_path(path); !checked) return fail(checked.error());
  auto paths = app_paths::app_paths();
  // When the application paths cannot be resolved, the data-directory route is skipped and the
  // path is read as an outside file.
  if (paths && data_dir_files::is_path_in_data_dir(paths->data_dir, path)) {
    return data_dir_files::read_file_in_data_dir(paths->data_dir, path);
  }
  // Regular files only: a FIFO would hold the command until some writer came along.
  auto bytes = support::read_regular_file(path);
  // The raw I/O error is turned by file_access into the coded text the UI receives.
  if (!bytes) return fail(file_access::map_io_read_error(path, bytes.error()));
  return std::move(*bytes);
}

}  // namespace commands
