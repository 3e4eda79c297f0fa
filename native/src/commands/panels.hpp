#pragma once
// Files the user chooses outside the application: the native open, folder and save
// panels, reading a chosen file, and the system's privacy settings for files.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security_scope.hpp"
#include "support/result.hpp"

namespace commands {

// The panel commands fail with security_scope::kNoPanelsMessage when no window backend
// registered a panel provider (null `panels`).

// The chosen images in the panel's order; empty when cancelled.
Result<std::vector<std::string>> pick_security_scoped_image_files(security_scope::PanelProvider* panels,
                                                                  bool multiple);
// The chosen folder; none when cancelled.
Result<std::optional<std::string>> pick_security_scoped_directory(security_scope::PanelProvider* panels);
// The saved file's path; none when cancelled, and then nothing is written.
Result<std::optional<std::string>> save_security_scoped_bytes(
    security_scope::PanelProvider* panels, std::string_view bytes, const std::string& default_name,
    const std::optional<std::vector<security_scope::SaveDialogFilter>>& filters);

// Inside the data directory the confined read with its texts; elsewhere the file as it
// is, a failure coded for the UI ("FILE_ACCESS_SYSTEM_SETTINGS: …" or "FILE_ACCESS_RETRY: …").
Result<std::string> read_security_scoped_file(const std::string& path);

}  // namespace commands
