// `cmake --install` lays out the tree the application runs from: the executable in bin/
// with 7zz beside it, and Resources/ beside bin/. The installed program starts, answers
// and installs the runtime with the 7zz it finds there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/python_sandbox.hpp"
#include "helpers/runtime_bundle.hpp"
#include "helpers/scratch.hpp"
#include "helpers/vendrel_process.hpp"
#include "process_command.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(InstallTreeE2e, InstalledProgramAnswersAndInstallsTheRuntimeWithTheSevenZipBesideIt) {
  test_helpers::ScratchDir work;
  const fs::path root = work.path() / "root";

  process_command::Command install(VENDREL_CMAKE);
  install.args = {"--install", VENDREL_BUILD_ROOT, "--prefix", root.string()};
  auto installed = process_command::run_to_completion(std::move(install));
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(process_command::exited_successfully(installed->status))
      << installed->stdout_bytes << installed->stderr_bytes;

  const fs::path exe = root / "bin" / "vendrel";
  ASSERT_TRUE(fs::is_regular_file(exe));
  ASSERT_TRUE(fs::is_symlink(root / "bin" / "7zz"));
  EXPECT_EQ(fs::read_symlink(root / "bin" / "7zz"), fs::path(VENDREL_SEVEN_ZIP));
  // The resource folders come from the source tree, and only when it has them.
  const fs::path source = fs::path(VENDREL_SOURCE_DIR).parent_path();
  EXPECT_EQ(fs::is_directory(root / "Resources" / "python"), fs::is_directory(source / "python"));
  EXPECT_EQ(fs::is_directory(root / "Resources" / "fonts" / "editor"),
            fs::is_directory(source / "public" / "fonts" / "editor"));

  runtime_test::FakeService service;
  runtime_test::offer_bundle(service, work.path());
  auto environment = test_helpers::headless_environment(work.path() / "home");
  environment.set["TOLVANE_CLOUD_API_BASE_URL_ZH_CN"] = service.base();
  environment.set["TOLVANE_CLOUD_API_BASE_URL_INTL"] = service.base();
  test_helpers::VendrelProcess app(exe, environment);
  ASSERT_EQ(app.read_json(), json({{"event", "ready"}})) << app.stderr_text();
  EXPECT_EQ(app.expect_ok("plugin:app|name"), "Vendrel");

  EXPECT_EQ(app.expect_ok("start_runtime_bundle_download"), nullptr);
  json progress;
  EXPECT_TRUE(python_test::wait_until([&] {
    progress = app.expect_ok("get_runtime_bundle_download_progress");
    return progress["phase"] == "completed" || progress["phase"] == "failed";
  }));
  EXPECT_EQ(progress, json({{"phase", "completed"}, {"percent", 100.0}, {"message", "completed"}, {"error", nullptr}}));
  EXPECT_TRUE(fs::exists(work.path() / "home" / ".local/share/com.tolvane.translate/runtime/envs/tolvane-translate/bin/python"));

  app.close_input();
  EXPECT_EQ(app.wait(), 0) << app.stderr_text();
}
