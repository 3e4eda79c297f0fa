// The runtime and engine commands through the application's command table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/command_harness.hpp"
#include "helpers/engine_commands.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/runtime_bundle.hpp"
#include "helpers/scratch.hpp"
#include "support/http.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

namespace {

// Compared as dumped text, so member order and the null and empty values are part of what is
// checked.
constexpr const char* kIdle = R"({"phase":"idle","percent":null,"message":"","error":null})";

class RuntimeCommands : public ::testing::Test {
 protected:
  // SetUp runs before each test body. The HTTP library is therefore initialised and export_base
  // has been called on the fake service before any EngineCommands is built.
  void SetUp() override {
    ASSERT_TRUE(http::global_init());
    service.export_base();
  }
  runtime_test::FakeService service;
};

}  // namespace

// Only a JSON boolean is accepted. A string, null, a missing member and an integer all fail while
// the arguments are read, and none of them writes the marker.
TEST_F(RuntimeCommands, SkippedMustBeAFlag) {
  test_helpers::EngineCommands commands;
  for (const json& args : {json{{"skipped", "true"}}, json{{"skipped", nullptr}}, json::object(),
                           json{{"skipped", 1}}}) {
    SCOPED_TRACE(args.dump());
    auto answer = commands.call("set_runtime_setup_skipped", args);
    // handled shows the command was found in the table; the failure comes from reading its
    // arguments.
    ASSERT_TRUE(answer.handled);
    EXPECT_EQ(answer.ok, false);
    EXPECT_THAT(answer.error(), StartsWith("invalid args `skipped` for command `set_runtime_setup_skipped`: "));
  }
  EXPECT_FALSE(fs::exists(commands.engine.sandbox.data_dir() / "runtime_setup_skipped"));
}

TEST_F(RuntimeCommands, SkippingWritesTheMarkerAndAnswersTheState) {
  test_helpers::EngineCommands commands;
  // With no runtime folder, installed is false, so clearing the skip leaves needsPrompt true.
  fs::remove_all(commands.engine.sandbox.data_dir() / "runtime");  // not installed
  service.offer("https://cdn.example/runtime.7z");
  const fs::path marker = commands.engine.sandbox.data_dir() / "runtime_setup_skipped";

  auto cleared = commands.call("set_runtime_setup_skipped", {{"skipped", false}});
  ASSERT_EQ(cleared.ok, true) << cleared.error();
  EXPECT_EQ(cleared.value["skipped"], false);
  EXPECT_EQ(cleared.value["needsPrompt"], true);

  auto skipped = commands.call("set_runtime_setup_skipped", {{"skipped", true}});
  ASSERT_EQ(skipped.ok, true) << skipped.error();
  // Skipping writes the marker file with the text 1 and turns needsPrompt off.
  EXPECT_EQ(test_helpers::read_bytes(marker), "1");
  // The full record compared as text. downloadUrl is the address the fake service offered, and the
  // test expects linux-x86_64 as the platform.
  EXPECT_EQ(skipped.value.dump(),
            R"({"needsPrompt":false,"skipped":true,"installed":false,"bundledInstall":false,)"
            R"("downloadUrl":"https://cdn.example/runtime.7z","platform":"linux-x86_64",)"
            R"("downloadInProgress":false,"unavailableReason":null})");
  // The setup-state query answers the same record the setter returned.
  EXPECT_EQ(commands.call("get_runtime_setup_state").value, skipped.value);

  // Clearing the skip again removes the marker file.
  ASSERT_EQ(commands.call("set_runtime_setup_skipped", {{"skipped", false}}).ok, true);
  EXPECT_FALSE(fs::exists(marker));
}

// A bare CommandHarness fails with this text instead of writing the marker anywhere.
TEST_F(RuntimeCommands, WithoutThePathRegistryTheMarkerIsNotTouched) {
  test_helpers::CommandHarness harness;
  auto answer = harness.call("set_runtime_setup_skipped", {{"skipped", true}});
  EXPECT_EQ(answer.ok, false);
  EXPECT_EQ(answer.error(), "app paths not initialized");
}

TEST_F(RuntimeCommands, TheIdleRecordBeforeAnyDownload) {
  test_helpers::EngineCommands commands;
  auto answer = commands.call("get_runtime_bundle_download_progress");
  ASSERT_EQ(answer.ok, true);
  EXPECT_EQ(answer.value.dump(), kIdle);
}

// Removing one service script is enough to make the runtime not ready. start_python_services then
// still answers ok with null but launches neither script.
TEST_F(RuntimeCommands, WithAScriptMissingTheRuntimeIsNotReadyAndNothingBoots) {
  test_helpers::EngineCommands commands;
  EXPECT_EQ(commands.call("is_translation_runtime_ready").value, true);
  fs::remove(commands.engine.sandbox.python_dir() / "scripts" / "inpaint_service.py");

  EXPECT_EQ(commands.call("is_translation_runtime_ready").value, false);
  auto started = commands.call("start_python_services");
  ASSERT_EQ(started.ok, true);
  EXPECT_EQ(started.value, nullptr);
  auto status = commands.call("get_engine_warmup_status");
  EXPECT_EQ(status.value.dump(),
            R"({"warming":false,"ready":false,"ocrReady":false,"inpaintReady":false,"error":null})");
  EXPECT_TRUE(commands.engine.sandbox.started("ocr_service").empty());
  EXPECT_TRUE(commands.engine.sandbox.started("inpaint_service").empty());
}

TEST_F(RuntimeCommands, StartWithoutAnAddressFails) {
  test_helpers::EngineCommands commands;
  fs::remove_all(commands.engine.sandbox.data_dir() / "runtime");
  // The service answers 200 with an empty config list, so there is no download address for this
  // platform. The start fails with the fixed message and the progress stays idle.
  service.set_configs(200, "[]");
  auto answer = commands.call("start_runtime_bundle_download");
  EXPECT_EQ(answer.ok, false);
  EXPECT_EQ(answer.error(), "未配置当前平台的 Python 运行环境下载地址");
  EXPECT_EQ(commands.call("get_runtime_bundle_download_progress").value.dump(), kIdle);
}

TEST_F(RuntimeCommands, AStartDuringADownloadIsRefused) {
  test_helpers::EngineCommands commands;
  fs::remove_all(commands.engine.sandbox.data_dir() / "runtime");
  // Gated delivery holds the download open until open_gate. The second start is therefore sure to
  // arrive while the first runs, and it is refused with runtime_bundle_already_in_progress.
  service.serve_bytes("held", "x", runtime_test::Delivery::Gated);
  service.offer(service.url("/files/held"));

  auto first = commands.call("start_runtime_bundle_download");
  ASSERT_EQ(first.ok, true) << first.error();
  EXPECT_EQ(first.value, nullptr);
  auto second = commands.call("start_runtime_bundle_download");
  EXPECT_EQ(second.ok, false);
  EXPECT_EQ(second.error(), "runtime_bundle_already_in_progress");
  EXPECT_EQ(commands.call("get_runtime_setup_state").value["downloadInProgress"], true);

  service.open_gate();
  // After the gate opens, the test waits for the failed phase; the in-progress flag is then back
  // to false.
  ASSERT_TRUE(python_test::wait_until(
      [&] { return commands.call("get_runtime_bundle_download_progress").value["phase"] == "failed"; }));
  EXPECT_EQ(commands.call("get_runtime_setup_state").value["downloadInProgress"], false);
}
