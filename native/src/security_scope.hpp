#pragma once
// Access to files and folders the user chooses: the output-folder check of a batch and
// the native open, folder and save panels. No sandbox right is requested anywhere; the
// chosen paths are used as they are.
//
// The panels themselves belong to the window backend: it registers a PanelProvider with
// the application at start-up. Without one (headless) every panel operation fails, since
// an empty answer would tell the UI that the user cancelled.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "support/json_read.hpp"
#include "support/result.hpp"

namespace security_scope {

// Succeeds when the output folder exists (links followed); else "Output directory does not exist".
Status with_access(const std::filesystem::path& output_dir);

inline constexpr const char* kNoPanelsMessage = "native file panels need the application window";

// One filter of a panel: its label and the extensions it lets through, without dots.
struct PanelFilter {
  std::string name;
  std::vector<std::string> extensions;

  bool operator==(const PanelFilter&) const = default;
};

// The one filter of the image panel.
PanelFilter image_filter();

// Shows the native panels. Each call returns when the user has closed its panel; none
// means the user cancelled.
class PanelProvider {
 public:
  virtual ~PanelProvider() = default;
  // Existing files through `filter`: several when `multiple`, else at most one.
  virtual std::vector<std::filesystem::path> open_files(const PanelFilter& filter, bool multiple) = 0;
  virtual std::optional<std::filesystem::path> choose_folder() = 0;
  // Proposes `proposed_name`; the filters in order (none: no filter).
  virtual std::optional<std::filesystem::path> choose_save_path(const std::string& proposed_name,
                                                               const std::vector<PanelFilter>& filters) = 0;
};

// The window backend registers its provider with the application once, at start-up; a
// second registration is ignored and answers false.
bool register_panel_provider(const shell::AppHandle& app, std::shared_ptr<PanelProvider> provider);
// The registered provider; null when there is none (headless).
std::shared_ptr<PanelProvider> panel_provider(const shell::AppHandle& app);

// One filter of the save panel as the UI sends it.
struct SaveDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// Object form (`name`, `extensions`, both required, other keys ignored) or array form.
// `duplicates` are the repeated keys of the JSON the value came from and `pointer` the
// value's place in it: a key the filter gives twice fails with its duplicate-field text.
Result<SaveDialogFilter> read_save_dialog_filter(const nlohmann::json& value,
                                                 const std::vector<json_read::DuplicateKey>& duplicates = {},
                                                 const std::string& pointer = "");
// A list of them; element i sits at `pointer` + "/" + i.
Result<std::vector<SaveDialogFilter>> read_save_dialog_filters(
    const nlohmann::json& value, const std::vector<json_read::DuplicateKey>& duplicates = {},
    const std::string& pointer = "");

// The filters as the save panel gets them: every leading "." stripped from each
// extension (an extension of dots becomes empty and stays), filters without extensions
// left out.
std::vector<PanelFilter> save_panel_filters(const std::vector<SaveDialogFilter>& filters);

namespace imp {

// Each shows its panel through `panels`; without a provider (null) each fails with
// kNoPanelsMessage and shows and writes nothing.

// The chosen images, in the panel's order; empty when cancelled.
Result<std::vector<std::string>> pick_image_paths(PanelProvider* panels, bool multiple);
// The chosen folder; none when cancelled.
Result<std::optional<std::string>> pick_directory_path(PanelProvider* panels);
// Asks where to save, then replaces the chosen file's content with `bytes` as a whole
// (a chosen link stays a link). None when cancelled, and nothing is written.
Result<std::optional<std::string>> save_bytes_via_panel(PanelProvider* panels, std::string_view bytes, const std::string& default_name,
                                                        const std::optional<std::vector<SaveDialogFilter>>& filters);

}  // namespace imp

}  // namespace security_scope
