// Start-up boots the local services when the managed runtime is installed, and a close
// request stops them again; without the runtime nothing is started.
#include <gtest/gtest.h>

#include "helpers/python_sandbox.hpp"
#include "helpers/vendrel_process.hpp"
#include "python_services.hpp"

namespace {

test_helpers::ChildEnvironment environment_for(const python_test::Sandbox& sandbox) {
  auto environment = test_helpers::headless_environment(sandbox.root());
  environment.set["STANDIN_START_LOG"] = sandbox.start_log().string();
  return environment;
}

}  // namespace

TEST(StartupServices, BootWhenTheRuntimeIsReadyAndStopOnClose) {
  python_test::Sandbox sandbox;
  sandbox.install_managed_runtime();
  test_helpers::VendrelProcess app(sandbox.install_executable(VENDREL_EXE), environment_for(sandbox));
  ASSERT_EQ(app.read_line(), R"({"event":"ready"})") << app.stderr_text();

  bool healthy = python_test::wait_until([&] {
    return python_services::probe_service_health(python_services::kOcrPort, "ocr") &&
           python_services::probe_service_health(python_services::kInpaintPort, "inpaint");
  });
  // Close before judging, so that a failure still stops the services through the app.
  app.close_input();
  EXPECT_EQ(app.wait(), 0);
  ASSERT_TRUE(healthy) << app.stderr_text();
  auto ocr = sandbox.started("ocr_service");
  auto inpaint = sandbox.started("inpaint_service");
  ASSERT_EQ(ocr.size(), 1u);
  ASSERT_EQ(inpaint.size(), 1u);
  EXPECT_TRUE(python_test::wait_until([&] {
    return python_test::process_gone(ocr[0]) && python_test::process_gone(inpaint[0]);
  })) << "a service outlived the close";
  EXPECT_FALSE(python_services::probe_service_health(python_services::kOcrPort, "ocr"));
}

TEST(StartupServices, NothingStartsWithoutTheRuntime) {
  python_test::Sandbox sandbox;
  test_helpers::VendrelProcess app(sandbox.install_executable(VENDREL_EXE), environment_for(sandbox));
  ASSERT_EQ(app.read_line(), R"({"event":"ready"})") << app.stderr_text();
  // A reply proves the setup hook, which would have started the boot, has finished.
  ASSERT_TRUE(app.call(1, "no_such_command").has_value());
  app.close_input();
  EXPECT_EQ(app.wait(), 0);
  EXPECT_TRUE(sandbox.started("ocr_service").empty());
  EXPECT_TRUE(sandbox.started("inpaint_service").empty());
}
