// Runtime commands that meet the booted stand-in services on the fixed ports.
#include <gtest/gtest.h>

#include "helpers/engine_commands.hpp"
#include "helpers/python_sandbox.hpp"
#include "python_services.hpp"

using nlohmann::json;

// With the runtime installed and both services booted, starting the bundle download answers null
// and leaves the progress idle. It also shuts down both services, so afterwards neither fixed port
// answers its health probe.
TEST(RuntimeCommandsPorts, AStartWithTheRuntimeReadyStopsTheServicesAndDownloadsNothing) {
  test_helpers::EngineCommands commands;
  commands.engine.boot_services();
  // Precondition: after boot_services an OCR child exists, so its absence later is caused by the
  // start.
  ASSERT_TRUE(commands.engine.services->ocr_child_pid().has_value());

  auto answer = commands.call("start_runtime_bundle_download");
  ASSERT_EQ(answer.ok, true) << answer.error();
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(commands.call("get_runtime_bundle_download_progress").value.dump(),
            R"({"phase":"idle","percent":null,"message":"","error":null})");
  auto status = commands.call("get_engine_warmup_status").value;
  EXPECT_EQ(status["ready"], false);
  EXPECT_EQ(status["ocrReady"], false);
  EXPECT_EQ(status["inpaintReady"], false);
  EXPECT_FALSE(commands.engine.services->ocr_child_pid().has_value());
  EXPECT_FALSE(commands.engine.services->inpaint_child_pid().has_value());
  EXPECT_FALSE(python_services::probe_service_health(python_services::kOcrPort, "ocr"));
  EXPECT_FALSE(python_services::probe_service_health(python_services::kInpaintPort, "inpaint"));
}

// The first call begins a boot. The second arrives while that boot runs, also answers null, but
// starts nothing; the sandbox records one launch per service script.
TEST(RuntimeCommandsPorts, TwoQuickStartsBootTheServicesOnce) {
  test_helpers::EngineCommands commands;
  // Two boots at once would fight over the fixed ports: a call while one runs starts none.
  EXPECT_EQ(commands.call("start_python_services").value, nullptr);
  EXPECT_EQ(commands.call("start_python_services").value, nullptr);
  // Polls until warm-up reports ready, since the boot continues after both calls have returned.
  ASSERT_TRUE(python_test::wait_until([&] { return commands.call("get_engine_warmup_status").value["ready"] == true; }));
  EXPECT_EQ(commands.call("get_engine_warmup_status").value.dump(),
            R"({"warming":false,"ready":true,"ocrReady":true,"inpaintReady":true,"error":null})");
  EXPECT_EQ(commands.engine.sandbox.started("ocr_service").size(), 1u);
  EXPECT_EQ(commands.engine.sandbox.started("inpaint_service").size(), 1u);
}
