// The real executable installs the runtime from a fake service: without 7zz beside it the
// installation fails, and once the program is placed there a retry succeeds in the same
// process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/python_sandbox.hpp"
#include "helpers/runtime_bundle.hpp"
#include "helpers/scratch.hpp"
#include "helpers/vendrel_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

TEST(RuntimeInstallE2e, MissingSevenZipThenPlacedWorksWithoutARestart) {
  python_test::Sandbox sandbox;
  test_helpers::ScratchDir work;
  runtime_test::FakeService service;
  runtime_test::offer_bundle(service, work.path());

  const fs::path exe = sandbox.install_executable(VENDREL_EXE);
  auto environment = test_helpers::headless_environment(sandbox.root());
  // Both regional base URLs point at the fake service, so the download reaches it whichever region
  // the executable chooses.
  environment.set["TOLVANE_CLOUD_API_BASE_URL_ZH_CN"] = service.base();
  environment.set["TOLVANE_CLOUD_API_BASE_URL_INTL"] = service.base();
  test_helpers::VendrelProcess app(exe, environment);
  // No command is sent until the first output line is the ready event.
  ASSERT_EQ(app.read_json(), json({{"event", "ready"}})) << app.stderr_text();

  auto call = [&](const std::string& command) { return app.expect_reply(command); };
  // Polls until the phase is completed or failed and returns the last progress seen, so a timeout
  // still hands back the stuck state.
  auto finish = [&] {
    json progress;
    EXPECT_TRUE(python_test::wait_until([&] {
      progress = call("get_runtime_bundle_download_progress")["ok"];
      return progress["phase"] == "completed" || progress["phase"] == "failed";
    }));
    return progress;
  };

  // The start call replies with a null ok at once; the result shows only through the polled
  // progress.
  EXPECT_EQ(call("start_runtime_bundle_download")["ok"], nullptr);
  json failed = finish();
  EXPECT_EQ(failed["phase"], "failed");
  EXPECT_THAT(failed["error"].get<std::string>(), StartsWith("未找到内置 7zz。"));
  EXPECT_EQ(call("is_translation_runtime_ready")["ok"], false);

  // Placing 7zz in the install's bin directory is enough; the same process retries without
  // restarting.
  fs::create_symlink(runtime_test::kSystemSevenZip, sandbox.install_dir() / "bin" / "7zz");
  EXPECT_EQ(call("start_runtime_bundle_download")["ok"], nullptr);
  json done = finish();
  // Exact equality, so any extra or missing progress field fails the test.
  EXPECT_EQ(done, json({{"phase", "completed"}, {"percent", 100.0}, {"message", "completed"}, {"error", nullptr}}));
  EXPECT_EQ(call("is_translation_runtime_ready")["ok"], true);

  // Closing stdin ends the process, which must exit with 0.
  app.close_input();
  EXPECT_EQ(app.wait(), 0) << app.stderr_text();
}
