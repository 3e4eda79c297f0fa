/*
 * Checks the output folder, keeps the panel provider in the application state, reads save-dialog
 * filters from the UI's JSON and runs the three panel operations through a provider. Filters flow
 * from read_save_dialog_filters through save_panel_filters into the provider's save panel. The imp
 * functions turn the chosen paths back into text.
 */
#include "security_scope.hpp"

#include <array>
#include <system_error>

#include "support/file_io.hpp"
#include "support/text.hpp"

namespace security_scope {

Status with_access(const std::filesystem::path& output_dir) {
  std::error_code ec;
  // is_directory follows links and answers false on an error, so a missing path and an unreadable
  // one give the same failure text.
  if (std::filesystem::is_directory(output_dir, ec)) return {};
  return fail("Output directory does not exist");
}

PanelFilter image_filter() {
  return {"Images", {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "heic", "heif"}};
}

bool register_panel_provider(const shell::AppHandle& app, std::shared_ptr<PanelProvider> provider) {
  return app.manage(std::move(provider));
}

std::shared_ptr<PanelProvider> panel_provider(const shell::AppHandle& app) {
  auto provider = app.state<PanelProvider>();
  // Copies the registered shared pointer out of the application state.
  return provider ? std::move(*provider) : nullptr;
}

namespace {

// This table drives read_record: each entry pairs a JSON key with its required flag and the reader
// that stores the value into the member.
constexpr std::array<json_read::Field<SaveDialogFilter>, 2> kFilterFields{{
    {"name", true, json_read::into<&SaveDialogFilter::name, json_read::read_string>},
    {"extensions", true, json_read::into<&SaveDialogFilter::extensions, json_read::read_strings>},
}};

}  // namespace

Result<SaveDialogFilter> read_save_dialog_filter(const nlohmann::json& value,
                                                 const std::vector<json_read::DuplicateKey>& duplicates,
                                                 const std::string& pointer) {
  return json_read::read_record(value, "SaveDialogFilter", kFilterFields, duplicates, pointer);
}

Result<std::vector<SaveDialogFilter>> read_save_dialog_filters(
    const nlohmann::json& value, const std::vector<json_read::DuplicateKey>& duplicates,
    const std::string& pointer) {
  // Each element's pointer carries its index, so the third element of a list at /filters is read
  // at /filters/2 and its errors name that place. The first failing element ends the read.
  if (!value.is_array()) return fail(json_read::invalid_type(value, "a sequence"));
  std::vector<SaveDialogFilter> filters;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto filter = read_save_dialog_filter(value[i], duplicates, pointer + "/" + std::to_string(i));
    if (!filter) return fail(std::move(filter.error()));
    filters.push_back(std::move(*filter));
  }
  return filters;
}

std::vector<PanelFilter> save_panel_filters(const std::vector<SaveDialogFilter>& filters) {
  std::vector<PanelFilter> panel_filters;
  for (const auto& filter : filters) {
    if (filter.extensions.empty()) continue;
    PanelFilter stripped{filter.name, {}};
    for (const auto& extension : filter.extensions) {
      // find_first_not_of gives npos for an empty or all-dot extension, and min clamps it to the
      // size so substr returns empty instead of throwing. For example, "..png" becomes "png" and
      // ".." becomes "".
      stripped.extensions.push_back(extension.substr(std::min(extension.find_first_not_of('.'), extension.size())));
    }
    panel_filters.push_back(std::move(stripped));
  }
  return panel_filters;
}

namespace imp {

Result<std::vector<std::string>> pick_image_paths(PanelProvider* panels, bool multiple) {
  if (!panels) return fail(kNoPanelsMessage);
  std::vector<std::string> paths;
  // Paths become text in the panel's order; no extension or existence check is made here.
  for (const auto& path : panels->open_files(image_filter(), multiple)) {
    paths.push_back(support::path_to_text(path));
  }
  return paths;
}

Result<std::optional<std::string>> pick_directory_path(PanelProvider* panels) {
  if (!panels) return fail(kNoPanelsMessage);
  auto folder = panels->choose_folder();
  // A cancelled panel is a success without a value, which keeps it distinct from the failure
  // without a provider.
  if (!folder) return std::optional<std::string>{};
  return std::optional<std::string>{support::path_to_text(*folder)};
}

Result<std::optional<std::string>> save_bytes_via_panel(PanelProvider* panels, std::string_view bytes,
                                                        const std::string& default_name,
                                                        const std::optional<std::vector<SaveDialogFilter>>& filters) {
  // A NUL would silently shorten the name the panel proposes.
  if (auto checked = support::check_path(default_name); !checked) return fail(checked.error());
  // The name is checked first, so a bad name fails even when no provider is registered.
  if (!panels) return fail(kNoPanelsMessage);
  auto chosen = panels->choose_save_path(default_name, filters ? save_panel_filters(*filters)
                                                               : std::vector<PanelFilter>{});
  // Cancelling returns before anything is written.
  if (!chosen) return std::optional<std::string>{};
  // Through a flushed temporary file beside it, so a failed write (a full disk) leaves
  // the user's old file whole.
  if (auto written = support::replace_file(*chosen, bytes); !written) {
    return fail("写入文件失败 (" + support::path_to_text(*chosen) + "): " + written.error());
  }
  return std::optional<std::string>{support::path_to_text(*chosen)};
}

}  // namespace imp

}  // namespace security_scope
