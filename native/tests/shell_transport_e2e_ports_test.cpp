// The real executable's transport when it ends with a call still running: an inpainting
// call whose request the stand-in service holds gets exactly one reply, whichever way the
// application is told to close.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/python_sandbox.hpp"
#include "helpers/scratch.hpp"
#include "helpers/vendrel_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::VendrelProcess;

TEST(TransportEnd, AHeldInpaintCallGetsExactlyOneReply) {
  struct Case {
    std::string what;
    void (*close)(VendrelProcess&);
  };
  const std::vector<Case> cases = {
      {"end of input", [](VendrelProcess& app) { app.close_input(); }},
      {"SIGTERM", [](VendrelProcess& app) { app.send_signal(SIGTERM); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    python_test::Sandbox sandbox;
    sandbox.install_managed_runtime();
    // The service takes the request and keeps it until this file exists, which it never does.
    const fs::path hold = sandbox.root() / "hold";
    const fs::path arrivals = hold.string() + ".arrivals";
    auto environment = test_helpers::headless_environment(sandbox.root());
    environment.set["STANDIN_INPAINT_REQUEST_HOLD"] = hold.string();
    VendrelProcess app(sandbox.install_executable(VENDREL_EXE), environment);
    ASSERT_EQ(app.read_json(), json({{"event", "ready"}})) << app.stderr_text();

    // Start-up boots the services; the call is taken once the inpainting one is ready.
    ASSERT_TRUE(python_test::wait_until([&] {
      return app.expect_ok("get_engine_warmup_status").value("inpaintReady", false);
    })) << app.stderr_text();
    const json args = {{"imagePath", (sandbox.root() / "a.png").string()},
                       {"maskPath", (sandbox.root() / "m.png").string()},
                       {"outputPath", (sandbox.root() / "out" / "a.png").string()}};
    ASSERT_TRUE(app.send({{"id", "held"}, {"cmd", "inpaint_image_local"}, {"args", args}}));
    ASSERT_TRUE(python_test::wait_until([&] { return fs::exists(arrivals); })) << app.stderr_text();

    c.close(app);
    std::vector<std::string> lines;
    while (auto line = app.read_line()) lines.push_back(*line);
    EXPECT_EQ(app.wait(), 0) << app.stderr_text();
    EXPECT_EQ(lines, std::vector<std::string>{R"({"id":"held","err":"the application is closing"})"})
        << app.stderr_text();
    EXPECT_EQ(test_helpers::read_bytes(arrivals), "arrived\n");
  }
}

}  // namespace
