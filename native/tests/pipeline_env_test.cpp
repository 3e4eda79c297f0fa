// The Python child environment: interpreter choice, runtime readiness and what each
// command-preparing operation puts on a child, checked both on the command and from
// inside a real child.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "helpers/python_sandbox.hpp"
#include "pipeline.hpp"
#include "process_command.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using python_test::Sandbox;

namespace {

// This is the message expected whenever no usable interpreter is found.
constexpr const char* kMissing = "未安装 Python 运行环境，请先完成环境下载";


// Before init_paths, bundled files resolve under the python folder beside VENDREL_SOURCE_DIR, a
// build-time path. Interpreter lookup fails with its own message, and the runtime never counts as
// ready.
TEST(PipelineEnvTest, BeforeTheRegistryFilesComeFromTheDevelopmentFolder) {
  EXPECT_EQ(pipeline::resolve_bundled_file("scripts/run_pipeline.py"),
            fs::path(VENDREL_SOURCE_DIR) / ".." / "python" / "scripts/run_pipeline.py");
  auto interpreter = pipeline::resolve_python_executable();
  ASSERT_FALSE(interpreter);
  EXPECT_EQ(interpreter.error(), "app paths not initialized");
  EXPECT_FALSE(pipeline::is_python_runtime_ready());
}

// TOLVANE_PYTHON alone is enough to name the interpreter, even with no paths initialised.
TEST(PipelineEnvTest, BeforeTheRegistryTolvanePythonStillNamesTheInterpreter) {
  env::set("TOLVANE_PYTHON", python_test::system_python().string());
  auto interpreter = pipeline::resolve_python_executable();
  ASSERT_TRUE(interpreter) << interpreter.error();
  EXPECT_EQ(*interpreter, python_test::system_python());
}

// A TOLVANE_PYTHON value is used only if it names an existing file, and then it is used as
// written, links included. A folder, a missing file or a dangling link is passed over for the
// managed interpreter, or gives the not-installed message when that interpreter is absent.
TEST(PipelineEnvTest, InterpreterChoice) {
  Sandbox sandbox;
  sandbox.init_paths();
  fs::path folder = sandbox.root() / "a-folder";
  fs::create_directories(folder);
  fs::path link = sandbox.root() / "links" / "python-link";
  fs::create_directories(link.parent_path());
  fs::create_symlink(python_test::system_python(), link);
  fs::path dangling = sandbox.root() / "links" / "dangling";
  fs::create_symlink(sandbox.root() / "nowhere", dangling);

  struct Case {
    const char* what;
    std::optional<std::string> tolvane_python;
    bool managed_installed;
    std::optional<fs::path> expected;  // none: the "not installed" message
  };
  const std::vector<Case> cases{
      {"nothing anywhere", std::nullopt, false, std::nullopt},
      {"a folder is no interpreter", folder.string(), false, std::nullopt},
      {"a missing file is no interpreter", (sandbox.root() / "missing").string(), false, std::nullopt},
      {"a dangling link is no interpreter", dangling.string(), false, std::nullopt},
      {"a link to an interpreter is taken as written", link.string(), false, link},
      {"a link wins over the managed runtime", link.string(), true, link},
      {"a folder falls back to the managed runtime", folder.string(), true, sandbox.managed_python()},
      {"the managed runtime alone", std::nullopt, true, sandbox.managed_python()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears any TOLVANE_PYTHON value set by an earlier case.
    env::reset_overlay_for_tests();
    if (c.tolvane_python) env::set("TOLVANE_PYTHON", *c.tolvane_python);
    std::error_code ec;
    // The error_code overload keeps the removal of an absent interpreter from throwing.
    fs::remove(sandbox.managed_python(), ec);
    if (c.managed_installed) sandbox.install_managed_runtime();

    auto interpreter = pipeline::resolve_python_executable();
    if (c.expected) {
      ASSERT_TRUE(interpreter) << interpreter.error();
      EXPECT_EQ(*interpreter, *c.expected);
    } else {
      ASSERT_FALSE(interpreter);
      EXPECT_EQ(interpreter.error(), kMissing);
    }
  }
}

// Readiness needs the managed interpreter plus run_pipeline.py, ocr_service.py and
// inpaint_service.py, and the scripts are checked for existence only.
TEST(PipelineEnvTest, ReadinessNeedsTheThreeScriptsAndTheManagedRuntime) {
  Sandbox sandbox;
  sandbox.init_paths();
  EXPECT_FALSE(pipeline::is_python_runtime_ready()) << "no managed runtime yet";

  // An interpreter named by TOLVANE_PYTHON does not make the runtime ready.
  env::set("TOLVANE_PYTHON", python_test::system_python().string());
  EXPECT_FALSE(pipeline::is_python_runtime_ready());

  sandbox.install_managed_runtime();
  EXPECT_TRUE(pipeline::is_python_runtime_ready());

  // The export renderer is not part of readiness.
  fs::remove(sandbox.python_dir() / "scripts" / "export_translated.py");
  EXPECT_TRUE(pipeline::is_python_runtime_ready());

  for (const char* script : {"run_pipeline.py", "ocr_service.py", "inpaint_service.py"}) {
    SCOPED_TRACE(script);
    fs::path path = sandbox.python_dir() / "scripts" / script;
    fs::path aside = sandbox.root() / script;
    // The script is moved aside rather than deleted so it can be restored for the next iteration.
    fs::rename(path, aside);
    EXPECT_FALSE(pipeline::is_python_runtime_ready());
    // Something of that name is enough, even a folder.
    fs::create_directory(path);
    EXPECT_TRUE(pipeline::is_python_runtime_ready());
    fs::remove(path);
    // The script is back in place, so the next iteration starts from a ready runtime.
    fs::rename(aside, path);
  }

  // Unlike the scripts, the interpreter must be more than a name: a folder in its place makes the
  // runtime not ready.
  fs::remove(sandbox.managed_python());
  fs::create_directories(sandbox.managed_python());  // a folder at the interpreter path
  EXPECT_FALSE(pipeline::is_python_runtime_ready());
}

// The interpreter is reached through two links, and home is taken from the canonical end of that
// chain, not from either link.
TEST(PipelineEnvTest, CommonSettingsPutHomeAndWorkingFolderTwoLevelsAboveTheRealInterpreter) {
  Sandbox sandbox;
  sandbox.init_paths();
  // bin/python inside one environment, linked from another folder.
  fs::path env_root = sandbox.root() / "real-env";
  fs::create_directories(env_root / "bin");
  fs::create_symlink(python_test::system_python(), env_root / "bin" / "python");
  fs::path link = sandbox.root() / "elsewhere" / "deep" / "bin" / "python";
  fs::create_directories(link.parent_path());
  fs::create_symlink(env_root / "bin" / "python", link);

  process_command::Command command(link);
  pipeline::configure_bundled_python_command(command, link);

  // The link chain ends at the system interpreter: its home is two levels above it.
  fs::path real = fs::canonical(python_test::system_python());
  fs::path home = real.parent_path().parent_path();
  // With the real interpreter at /usr/bin/python3, PYTHONHOME and the working folder would both be
  // /usr.
  EXPECT_EQ(command.env.at("PYTHONHOME"), fs::canonical(home).string());
  ASSERT_TRUE(command.working_dir);
  EXPECT_EQ(*command.working_dir, home);
  EXPECT_EQ(command.env.at("PYTHONPATH"), fs::canonical(sandbox.python_dir()).string());
  EXPECT_EQ(command.env.at("OBJC_DISABLE_INITIALIZE_FORK_SAFETY"), "YES");
  EXPECT_EQ(command.env.at("KMP_DUPLICATE_LIB_OK"), "TRUE");
  // The thread-count caps and the Python flags are all set to the string 1.
  for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                           "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS", "ORT_DISABLE_AFFINITY",
                           "ORT_THREAD_POOL_SIZE", "PYTHONNOUSERSITE", "PYTHONUNBUFFERED"}) {
    EXPECT_EQ(command.env.at(name), "1") << name;
  }
}

// A bare name and a file directly under the root get neither PYTHONHOME nor a working folder. The
// other common variables, such as PYTHONUNBUFFERED, are still set.
TEST(PipelineEnvTest, AnInterpreterWithoutTwoParentsGetsNoHome) {
  Sandbox sandbox;
  sandbox.init_paths();
  for (const char* interpreter : {"python3-not-here", "/python3-not-here"}) {
    SCOPED_TRACE(interpreter);
    process_command::Command command(interpreter);
    pipeline::configure_bundled_python_command(command, interpreter);
    EXPECT_FALSE(command.env.contains("PYTHONHOME"));
    EXPECT_FALSE(command.working_dir);
    EXPECT_EQ(command.env.at("PYTHONUNBUFFERED"), "1");
  }
}

// Model paths are joined onto the python folder, and the fonts variable needs the editor fonts
// folder to exist. The data directory variable carries the data folder, and applying it creates
// the logs subfolder.
TEST(PipelineEnvTest, ModelBundleAndDataDirectoryVariables) {
  Sandbox sandbox;
  sandbox.init_paths();
  fs::create_directories(sandbox.install_dir() / "Resources" / "fonts" / "editor");

  process_command::Command command("python");
  pipeline::apply_python_model_env(command);
  pipeline::apply_python_bundle_env(command);
  pipeline::apply_python_data_dir_env(command);

  // Model paths are plain joins, not made canonical and not tested for existence.
  EXPECT_EQ(command.env.at("TOLVANE_MODELS_DIR"), (sandbox.python_dir() / "models").string());
  EXPECT_EQ(command.env.at("LAMA_MODEL"),
            (sandbox.python_dir() / "models" / "lama" / "lama_fp32.onnx").string());
  EXPECT_EQ(command.env.at("PYTHONPATH"), fs::canonical(sandbox.python_dir()).string());
  EXPECT_EQ(command.env.at("TOLVANE_EDITOR_FONTS_DIR"),
            fs::canonical(sandbox.install_dir() / "Resources" / "fonts" / "editor").string());
  EXPECT_EQ(command.env.at("TOLVANE_DATA_DIR"), sandbox.data_dir().string());
  EXPECT_FALSE(command.env.contains("TOLVANE_UI_LANGUAGE")) << "no language saved";
  EXPECT_TRUE(fs::is_directory(sandbox.data_dir() / "logs"));

  // A saved UI language appears as TOLVANE_UI_LANGUAGE the next time the data directory variables
  // are applied.
  ASSERT_TRUE(cloud_api::save_ui_language(sandbox.data_dir(), "ja"));
  process_command::Command again("python");
  pipeline::apply_python_data_dir_env(again);
  EXPECT_EQ(again.env.at("TOLVANE_UI_LANGUAGE"), "ja");
}

// Before init_paths, neither the data variable nor the fonts variable is set. Afterwards a missing
// fonts folder still leaves its variable unset, while PYTHONPATH is set.
TEST(PipelineEnvTest, WithoutAFontsFolderOrRegistryTheVariablesStayUnset) {
  process_command::Command before("python");
  pipeline::apply_python_data_dir_env(before);
  pipeline::apply_python_bundle_env(before);
  EXPECT_FALSE(before.env.contains("TOLVANE_DATA_DIR"));
  EXPECT_FALSE(before.env.contains("TOLVANE_EDITOR_FONTS_DIR"));

  Sandbox sandbox;
  sandbox.init_paths();
  process_command::Command after("python");
  pipeline::apply_python_bundle_env(after);
  EXPECT_FALSE(after.env.contains("TOLVANE_EDITOR_FONTS_DIR"));
  EXPECT_TRUE(after.env.contains("PYTHONPATH"));
}

// What a pipeline child really sees, from inside the stand-in: the interpreter starts
// with the home and working folder it was given and finds the Python folder.
TEST(PipelineEnvTest, APipelineChildSeesItsEnvironmentFromInside) {
  Sandbox sandbox;
  sandbox.init_paths();
  sandbox.install_managed_runtime();
  sandbox.record_children();
  ASSERT_TRUE(cloud_api::save_ui_language(sandbox.data_dir(), "en"));
  fs::path work_dir = sandbox.root() / "work";
  fs::create_directories(work_dir);

  auto interpreter = pipeline::resolve_python_executable();
  ASSERT_TRUE(interpreter) << interpreter.error();
  process_command::Command command(*interpreter);
  // The pipeline script takes a task id, a work folder, and the source and target languages.
  command.args = {pipeline::resolve_bundled_file(pipeline::kPipelineScript).string(), "--task-id",
                  "t1", "--work-dir", work_dir.string(), "--source-lang", "ja",
                  "--target-lang", "en"};
  pipeline::configure_bundled_python_command(command, *interpreter);
  pipeline::apply_python_model_env(command);
  pipeline::apply_python_bundle_env(command);
  pipeline::apply_python_data_dir_env(command);
  // On failure, the child's standard error is printed with the assert.
  auto finished = process_command::run_to_completion(std::move(command));
  ASSERT_TRUE(finished) << finished.error();
  ASSERT_TRUE(process_command::exited_successfully(finished->status)) << finished->stderr_bytes;

  // The dump is named after the script and the task id passed above.
  nlohmann::json dump = sandbox.read_dump("run_pipeline-t1");
  ASSERT_FALSE(dump.is_null());
  const auto& env = dump["env"];
  fs::path home = fs::canonical(python_test::system_python()).parent_path().parent_path();
  EXPECT_EQ(dump["cwd"], home.string());
  EXPECT_EQ(env["PYTHONHOME"], home.string());
  EXPECT_EQ(env["PYTHONPATH"], fs::canonical(sandbox.python_dir()).string());
  EXPECT_EQ(env["OMP_NUM_THREADS"], "1");
  EXPECT_EQ(env["LAMA_MODEL"], (sandbox.python_dir() / "models/lama/lama_fp32.onnx").string());
  EXPECT_EQ(env["TOLVANE_DATA_DIR"], sandbox.data_dir().string());
  EXPECT_EQ(env["TOLVANE_UI_LANGUAGE"], "en");
  // The child wrote project.json into the work folder it was given.
  EXPECT_TRUE(fs::exists(work_dir / "project.json"));
}

}  // namespace
