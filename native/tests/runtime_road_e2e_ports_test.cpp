// The setup road of the real executable without a runtime: the UI is prompted, the
// bundle is downloaded and installed, and the engine then boots on the installed
// interpreter.
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/python_sandbox.hpp"
#include "helpers/runtime_bundle.hpp"
#include "helpers/scratch.hpp"
#include "helpers/vendrel_process.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the real executable headless against the fake service, which offers a bundle at
// /files/bundle.7z; every step goes through the app's JSON command replies.
TEST(RuntimeRoadE2e, PromptDownloadInstallAndBoot) {
  python_test::Sandbox sandbox;
  test_helpers::ScratchDir work;
  runtime_test::FakeService service;
  runtime_test::offer_bundle(service, work.path());

  const fs::path exe = sandbox.install_executable(VENDREL_EXE);
  // The install gets a 7zz in its bin folder, linked to the system's 7zz, for the extraction step.
  fs::create_symlink(runtime_test::kSystemSevenZip, sandbox.install_dir() / "bin" / "7zz");
  auto environment = test_helpers::headless_environment(sandbox.root());
  // Both cloud address variables point at the fake service, so the configuration lookup reaches it
  // under either setting.
  environment.set["TOLVANE_CLOUD_API_BASE_URL_ZH_CN"] = service.base();
  environment.set["TOLVANE_CLOUD_API_BASE_URL_INTL"] = service.base();
  test_helpers::VendrelProcess app(exe, environment);
  ASSERT_EQ(app.read_json(), json({{"event", "ready"}})) << app.stderr_text();

  // Returns the reply's ok value, or the text <failed> when it has none, so an error reply can
  // never equal null, true or false.
  auto call = [&](const std::string& command) {
    return app.expect_reply(command).value("ok", json("<failed>"));
  };

  json state = call("get_runtime_setup_state");
  EXPECT_EQ(state["needsPrompt"], true);
  EXPECT_EQ(state["installed"], false);
  EXPECT_EQ(state["downloadUrl"], service.url("/files/bundle.7z"));
  EXPECT_EQ(call("is_translation_runtime_ready"), false);

  // A null ok means the start was accepted; the download runs in the background and is polled
  // until it ends either way.
  EXPECT_EQ(call("start_runtime_bundle_download"), nullptr);
  json progress;
  ASSERT_TRUE(python_test::wait_until([&] {
    progress = call("get_runtime_bundle_download_progress");
    return progress["phase"] == "completed" || progress["phase"] == "failed";
  }));
  ASSERT_EQ(progress["phase"], "completed") << progress.dump();
  EXPECT_EQ(call("is_translation_runtime_ready"), true);
  EXPECT_EQ(call("get_runtime_setup_state")["needsPrompt"], false);

  EXPECT_EQ(call("start_python_services"), nullptr);
  json warmup;
  // Warmup is polled until it is ready or reports an error, so a failed boot ends the wait early.
  ASSERT_TRUE(python_test::wait_until([&] {
    warmup = call("get_engine_warmup_status");
    return warmup["ready"] == true || !warmup["error"].is_null();
  })) << app.stderr_text();
  EXPECT_EQ(warmup, json({{"warming", false}, {"ready", true}, {"ocrReady", true}, {"inpaintReady", true},
                          {"error", nullptr}}))
      << app.stderr_text();

  // Closing the input lets the app exit; exit code 0 shows a clean shutdown.
  app.close_input();
  EXPECT_EQ(app.wait(), 0) << app.stderr_text();
}
