// A close while a local task runs does not strand it: the next start of the real
// executable runs it on from the stage it had reached, without any command.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers/python_sandbox.hpp"
#include "helpers/scratch.hpp"
#include "helpers/vendrel_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::VendrelProcess;

json task_of(VendrelProcess& app, const std::string& id) {
  auto reply = app.call("get", "get_translation_task", {{"taskId", id}});
  if (!reply || !reply->contains("ok")) return json();
  return reply->at("ok");
}

}  // namespace

TEST(RestartRecovery, ATaskRunningAtCloseCompletesAfterTheNextStart) {
  python_test::Sandbox sandbox;
  sandbox.install_managed_runtime();
  const fs::path exe = sandbox.install_executable(VENDREL_EXE);
  const fs::path go = sandbox.root() / "pipeline-go";
  auto environment = test_helpers::headless_environment(sandbox.root());
  environment.set["STANDIN_START_LOG"] = sandbox.start_log().string();
  // The slow stand-in: it reaches the translation stage and waits there.
  environment.set["STANDIN_PIPELINE_STEPS"] =
      json::array({{{"out", {{"type", "progress"}, {"stage", "translate"}, {"progress", 50}, {"message", "slow"}}}},
                   {{"hold", go.string()}},
                   {{"default", true}}})
          .dump();

  std::string id;
  {
    VendrelProcess app(exe, environment);
    ASSERT_EQ(app.read_line(), R"({"event":"ready"})") << app.stderr_text();
    auto created =
        app.call(1, "create_translation_task", {{"request", json::array({"page.png", "ja", "en", {1, 2, 3}})}});
    ASSERT_TRUE(created && created->contains("ok")) << app.stderr_text();
    id = created->at("ok").at("id");
    bool translating = python_test::wait_until([&] { return task_of(app, id).value("status", "") == "translate"; });
    app.close_input();
    EXPECT_EQ(app.wait(), 0) << app.stderr_text();
    ASSERT_TRUE(translating) << task_of(app, id).dump() << app.stderr_text();
  }
  test_helpers::write_bytes(go, "");
  // Whatever the first run's child does now, it has nobody to report to.
  for (pid_t pid : sandbox.started("run_pipeline-" + id)) {
    EXPECT_TRUE(python_test::wait_until([&] { return python_test::process_gone(pid); }));
  }

  VendrelProcess app(exe, environment);
  ASSERT_EQ(app.read_line(), R"({"event":"ready"})") << app.stderr_text();
  bool completed = python_test::wait_until([&] { return task_of(app, id).value("status", "") == "completed"; });
  json task = task_of(app, id);
  app.close_input();
  EXPECT_EQ(app.wait(), 0) << app.stderr_text();
  ASSERT_TRUE(completed) << task.dump() << app.stderr_text();
  EXPECT_EQ(sandbox.started("run_pipeline-" + id).size(), 2u);
}
