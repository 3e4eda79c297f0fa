#pragma once
// The local pipeline and what every Python child of the application shares: finding
// files of the application's Python folder, choosing the interpreter, deciding whether
// the local engine can run, and the common environment of a child's command.
#include <filesystem>
#include <string_view>

#include "process_command.hpp"
#include "support/result.hpp"

namespace pipeline {

// ---- Python child environment ------------------------------------------------------

inline constexpr const char* kPipelineScript = "scripts/run_pipeline.py";
inline constexpr const char* kOcrServiceScript = "scripts/ocr_service.py";
inline constexpr const char* kInpaintServiceScript = "scripts/inpaint_service.py";
inline constexpr const char* kExportScript = "scripts/export_translated.py";
inline constexpr const char* kPythonMissingMessage = "未安装 Python 运行环境，请先完成环境下载";

// `relative` inside the application's Python folder; the development folder
// `<source dir>/../python` when the Python folder cannot be resolved. No existence test.
std::filesystem::path resolve_bundled_file(std::string_view relative);

// The interpreter for every Python child: TOLVANE_PYTHON when it names a regular file
// (as given), else the managed runtime's interpreter when installed.
Result<std::filesystem::path> resolve_python_executable();

// The three scripts of the local engine exist and the managed runtime is installed.
bool is_python_runtime_ready();

// Each of these only adds variables (or the working folder) to the command; a value
// that cannot be found leaves its variable unset.

// Single-thread and fork-safety variables, PYTHONHOME with the working folder two
// levels above the canonical interpreter, and PYTHONPATH.
void configure_bundled_python_command(process_command::Command& command,
                                      const std::filesystem::path& interpreter);
// LAMA_MODEL and TOLVANE_MODELS_DIR.
void apply_python_model_env(process_command::Command& command);
// PYTHONPATH and TOLVANE_EDITOR_FONTS_DIR.
void apply_python_bundle_env(process_command::Command& command);
// TOLVANE_DATA_DIR, TOLVANE_UI_LANGUAGE, and the data directory's logs folder.
void apply_python_data_dir_env(process_command::Command& command);

}  // namespace pipeline
