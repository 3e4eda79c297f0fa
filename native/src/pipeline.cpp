#include "pipeline.hpp"

#include <system_error>

#include "app_group.hpp"
#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "path_env.hpp"
#include "support/env.hpp"
#include "support/file_io.hpp"

namespace fs = std::filesystem;

namespace pipeline {

// ---- Python child environment ------------------------------------------------------

fs::path resolve_bundled_file(std::string_view relative) {
  if (auto root = app_paths::bundled_python_root()) return *root / relative;
  return fs::path(VENDREL_SOURCE_DIR) / ".." / "python" / relative;
}

Result<fs::path> resolve_python_executable() {
  if (auto named = env::get("TOLVANE_PYTHON")) {
    fs::path candidate(*named);
    if (support::is_regular_file_at(candidate)) return candidate;
  }
  auto managed = app_paths::managed_python_executable();
  if (!managed) return fail(managed.error());
  if (support::is_regular_file_at(*managed)) return *managed;
  return fail(kPythonMissingMessage);
}

bool is_python_runtime_ready() {
  for (const char* script : {kPipelineScript, kOcrServiceScript, kInpaintServiceScript}) {
    if (!support::can_read_metadata(resolve_bundled_file(script))) return false;
  }
  return app_paths::is_managed_runtime_installed();
}

void configure_bundled_python_command(process_command::Command& command,
                                      const fs::path& interpreter) {
  std::error_code ec;
  fs::path resolved = fs::canonical(interpreter, ec);
  if (ec) resolved = interpreter;

  command.env["OBJC_DISABLE_INITIALIZE_FORK_SAFETY"] = "YES";
  command.env["KMP_DUPLICATE_LIB_OK"] = "TRUE";
  // The children run next to each other (services, several pipelines): one thread each
  // keeps numeric libraries from oversubscribing the machine.
  for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                           "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS", "ORT_DISABLE_AFFINITY",
                           "ORT_THREAD_POOL_SIZE", "PYTHONNOUSERSITE", "PYTHONUNBUFFERED"}) {
    command.env[name] = "1";
  }

  if (auto home = app_paths::resolve_managed_python_home(resolved)) {
    command.env["PYTHONHOME"] = path_env::path_for_python_env(*home);
    command.working_dir = *home;
  }

  if (auto root = app_paths::bundled_python_root()) {
    if (support::is_directory_at(*root)) {
      command.env["PYTHONPATH"] = path_env::path_for_python_env(*root);
    }
  } else if (auto from_bundle = app_paths::bundled_python_root_from_bundle()) {
    command.env["PYTHONPATH"] = path_env::path_for_python_env(*from_bundle);
  }
}

void apply_python_model_env(process_command::Command& command) {
  fs::path models = resolve_bundled_file("models");
  command.env["LAMA_MODEL"] = (models / "lama" / "lama_fp32.onnx").string();
  command.env["TOLVANE_MODELS_DIR"] = models.string();
}

void apply_python_bundle_env(process_command::Command& command) {
  if (auto root = app_paths::bundled_python_root(); root && support::is_directory_at(*root)) {
    command.env["PYTHONPATH"] = path_env::path_for_python_env(*root);
  }
  if (auto fonts = app_paths::resolve_editor_fonts_dir()) {
    command.env["TOLVANE_EDITOR_FONTS_DIR"] = path_env::path_for_python_env(*fonts);
  }
}

void apply_python_data_dir_env(process_command::Command& command) {
  auto data_dir_text = app_group::shared_data_dir_env_value();
  if (!data_dir_text) return;
  command.env["TOLVANE_DATA_DIR"] = *data_dir_text;
  auto paths = app_paths::app_paths();
  if (!paths) return;
  if (auto language = cloud_api::load_ui_language(paths->data_dir)) {
    command.env["TOLVANE_UI_LANGUAGE"] = *language;
  }
  // The services write their own log there; a failure only costs them that log.
  (void)support::create_dir_all(paths->data_dir / "logs", 0777);
}

}  // namespace pipeline
