// Cloud tasks, their projects and the release check in the real executable, spoken to
// over its transport, with the remote service faked on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "helpers/fake_cloud.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/scratch.hpp"
#include "helpers/vendrel_process.hpp"

namespace {

namespace fs = std::filesystem;
using fake_cloud::FakeCloud;
using nlohmann::json;
using test_helpers::read_bytes;
using test_helpers::VendrelProcess;
using test_helpers::write_bytes;

// Builds on the headless environment rooted in the sandbox and points the ZH_CN and INTL groups at
// two separate fakes, so each test can tell which group a request reached.
test_helpers::ChildEnvironment environment(const python_test::Sandbox& sandbox, const FakeCloud& zh,
                                           const FakeCloud& intl) {
  auto env = test_helpers::headless_environment(sandbox.root());
  // Both names of each group point at a fake, so no development file can send the
  // application anywhere else.
  env.set["TOLVANE_CLOUD_API_BASE_URL_ZH_CN"] = zh.base();
  env.set["VITE_CLOUD_API_BASE_URL_ZH_CN"] = zh.base();
  env.set["TOLVANE_CLOUD_API_BASE_URL_INTL"] = intl.base();
  env.set["VITE_CLOUD_API_BASE_URL_INTL"] = intl.base();
  // The system interpreter is named, so the application does not depend on a managed runtime
  // inside the sandbox.
  env.set["TOLVANE_PYTHON"] = python_test::system_python().string();
  return env;
}

class CloudEndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    zh.put_file("result.png", fake_cloud::png_bytes(3, 2));
    // The first message the child writes must be the ready event; if it is not, the test stops and
    // prints the child's stderr.
    app.emplace(sandbox.install_executable(VENDREL_EXE), environment(sandbox, zh, intl));
    ASSERT_EQ(app->read_json(), json({{"event", "ready"}})) << app->stderr_text();
  }

  void TearDown() override {
    // Closing input ends the transport. Every test then expects the child to exit with code 0.
    app->close_input();
    EXPECT_EQ(app->wait(), 0) << app->stderr_text();
  }

  json ok(const std::string& command, const json& args = json::object()) {
    return app->expect_ok(command, args);
  }

  // Polls the task over the transport until it is no longer waiting or running.
  json finished(const std::string& task_id) {
    json task;
    // Makes at most 600 polls 100 ms apart, about a minute. On timeout it returns the last task
    // seen, so the caller's status check fails and shows its dump.
    for (int i = 0; i < 600; ++i) {
      task = ok("get_translation_task", {{"taskId", task_id}});
      const std::string status = task.value("status", "");
      if (status == "completed" || status == "failed") return task;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return task;
  }

  static json item(const std::string& file_name, std::optional<std::string> file_path = std::nullopt) {
    // The token carries surrounding spaces, which the create request is expected to trim into
    // "Bearer tok". The image bytes become the uploaded source part.
    json out = {{"fileName", file_name}, {"sourceLang", "ja"},  {"targetLang", "en"},  {"modelKey", "m1"},
                {"ignoreProduct", true},  {"accessToken", " tok "}, {"imageBytes", {255, 216, 255}}};
    if (file_path) out["filePath"] = *file_path;
    return out;
  }

  python_test::Sandbox sandbox;  // sets HOME: before any thread starts
  FakeCloud zh;
  FakeCloud intl;
  // Kept optional so that the process starts in SetUp, after both fakes are listening and their
  // addresses are known.
  std::optional<VendrelProcess> app;
};

}  // namespace

TEST_F(CloudEndToEnd, SingleAndBatchTasksBecomeProjects) {
  json single = ok("create_cloud_translation_tasks", {{"request", {{"items", {item("photo.JPG")}}}}});
  ASSERT_EQ(single.size(), 1u) << single.dump();
  // The access token is never echoed back in the returned task record.
  EXPECT_EQ(single[0]["cloudAccessToken"], nullptr);
  const std::string task_id = single[0]["id"];

  json task = finished(task_id);
  ASSERT_EQ(task["status"], "completed") << task.dump();
  EXPECT_EQ(task["cloudTaskId"], "ct-1");
  EXPECT_EQ(task["cloudAccessToken"], nullptr);
  const fs::path work_dir = task["workDir"].get<std::string>();
  EXPECT_EQ(read_bytes(work_dir / "inpainted.png"), fake_cloud::png_bytes(3, 2));

  auto create = zh.seen("POST", "/api/tasks/multipart");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].authorization, "Bearer tok");
  // The fourth part is the source image. It is renamed "source" and keeps the user's extension,
  // with a JPEG content type.
  EXPECT_EQ(create[0].parts.at(3).file_name, "source.JPG");
  EXPECT_EQ(create[0].parts.at(3).content_type, "image/jpeg");
  EXPECT_EQ(create[0].parts.at(3).content, "\xFF\xD8\xFF");

  json project = ok("get_project_for_task", {{"taskId", task_id}});
  ASSERT_TRUE(project.is_object()) << project.dump();
  json document = ok("read_project", {{"projectId", project["id"]}});
  ASSERT_TRUE(document.is_string()) << document.dump();
  // The document returned over the transport is exactly the project.json file in the task's work
  // directory.
  EXPECT_EQ(document.get<std::string>(), read_bytes(work_dir / "project.json"));
  EXPECT_EQ(json::parse(document.get<std::string>())["canvas"]["width"], 3);

  // A batch item exports its page beside the user's file.
  const fs::path picked = sandbox.root() / "Pictures" / "page.png";
  write_bytes(picked, "the user's page");
  json batch = ok("create_cloud_translation_tasks",
                  {{"request", {{"items", {item("page.png", picked.string())}}, {"saveMode", "same_dir"}}}});
  ASSERT_EQ(batch.size(), 1u) << batch.dump();
  json batch_task = finished(batch[0]["id"]);
  ASSERT_EQ(batch_task["status"], "completed") << batch_task.dump();
  // With saveMode same_dir, the result is written beside the picked file under the page name plus
  // "_translated".
  EXPECT_EQ(batch_task["outputPath"], (picked.parent_path() / "page_translated.png").string());
  EXPECT_TRUE(fs::is_regular_file(picked.parent_path() / "page_translated.png"));
  // The default language is zh-CN, so no request may ever reach the INTL fake.
  EXPECT_EQ(intl.requests().size(), 0u);
}

TEST_F(CloudEndToEnd, ReleaseCheckFollowsTheUiLanguage) {
  // With no language synced yet, the release check goes to the ZH_CN fake.
  EXPECT_EQ(ok("check_app_release"), json::parse(R"({"hasUpdate":false,"release":null})"));
  auto seen = zh.seen("GET", "/api/translate-releases/check");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "platform=LINUX_X64&currentVersion=1.4.4");

  // Syncing "en" returns the INTL base, and later requests follow it.
  EXPECT_EQ(ok("sync_ui_language", {{"language", "en"}}), intl.base());
  intl.answer(fake_cloud::Endpoint::Release, {404, "{}"});
  auto reply = app->call("release-check", "check_app_release");
  ASSERT_TRUE(reply && reply->contains("err")) << (reply ? reply->dump() : "<no reply>");
  // A 404 becomes an error with a fixed prefix. Only INTL sees the second check, and the ZH_CN
  // count stays at the one from the first call.
  EXPECT_EQ((*reply)["err"].get<std::string>().rfind("failed to check app release: ", 0), 0u) << reply->dump();
  EXPECT_EQ(intl.count("GET", "/api/translate-releases/check"), 1u);
  EXPECT_EQ(zh.count("GET", "/api/translate-releases/check"), 1u);
}
