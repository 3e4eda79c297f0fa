// The whole local road of the real executable, spoken to over its transport: a task is
// created, runs through the stand-in pipeline on the stand-in services, becomes a project
// with a cover, is loaded, saved (with and without the editor's cover) and deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helpers/db_fixture.hpp"
#include "helpers/scratch.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/vendrel_process.hpp"
#include "python_services.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::read_bytes;
using test_helpers::VendrelProcess;
using test_helpers::write_bytes;

constexpr const char* kEngineNotReady = "翻译引擎尚未就绪，请等待预热完成";

// The files of a folder and everything below it, as paths relative to it.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::string text = fs::exists(file) ? read_bytes(file) : "";
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// An installed application in a throw-away folder (the sandbox: the executable, the
// stand-in scripts as its Resources/python, and the managed runtime as a link to the
// system python3).
class LocalRoad : public testing::Test {
 protected:
  void SetUp() override {
    sandbox.install_managed_runtime();
    const fs::path exe = sandbox.install_executable(VENDREL_EXE);

    auto environment = test_helpers::headless_environment(sandbox.root());
    environment.set["STANDIN_EXPORT_LOG"] = renders_log.string();
    environment.set["STANDIN_PIPELINE_STEPS"] = json::array({{{"hold", go_ahead.string()}}, {{"default", true}}}).dump();
    app.emplace(exe, environment);
    ASSERT_EQ(app->read_json(), json({{"event", "ready"}})) << app->stderr_text();

    // The runtime is installed, so start-up boots both services; the local engine takes
    // tasks once both answer.
    ASSERT_TRUE(python_test::wait_until([] {
      return python_services::probe_service_health(python_services::kOcrPort, "ocr") &&
             python_services::probe_service_health(python_services::kInpaintPort, "inpaint");
    })) << app->stderr_text();
  }

  void TearDown() override {
    if (!app) return;
    app->close_input();
    EXPECT_EQ(app->wait(), 0) << app->stderr_text();
  }

  json call(const std::string& command, const json& args = json::object()) {
    return app->expect_reply(command, args);
  }

  // The reply's value; fails the test when the call failed.
  json ok(const std::string& command, const json& args = json::object()) {
    return app->expect_ok(command, args);
  }

  // Polls the task, as the task page does, until it has finished. A task that met the
  // engine before it had taken note of its services (they answered the probes a moment
  // earlier) is retried.
  json run_to_end(const std::string& task_id) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      json task = ok("get_translation_task", {{"taskId", task_id}});
      if (task["status"] == "completed") return task;
      if (task["status"] == "failed" && task["errorMessage"] == kEngineNotReady) {
        EXPECT_EQ(ok("retry_translation_task", {{"taskId", task_id}}), nullptr);
      } else if (task["status"] == "failed" ||
                 std::chrono::steady_clock::now() > bound) {
        ADD_FAILURE() << task.dump() << "\n" << app->stderr_text();
        return task;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  python_test::Sandbox sandbox;
  fs::path data_dir = sandbox.data_dir();
  fs::path user_dir = sandbox.root() / "Pictures";
  fs::path renders_log = sandbox.root() / "renders.log";
  fs::path go_ahead = sandbox.root() / "go";
  std::optional<VendrelProcess> app;
};

TEST_F(LocalRoad, ATaskBecomesAProjectThatIsLoadedSavedAndDeleted) {
  write_bytes(user_dir / "page.png", "the user's picture");
  write_bytes(user_dir / "batch.png", "another picture");

  // A task from a path runs to its end (its pipeline has the go-ahead).
  write_bytes(go_ahead, "");
  json single = ok("create_translation_task_from_path",
                   {{"request", {{"filePath", (user_dir / "page.png").string()},
                                 {"sourceLang", "ja"}, {"targetLang", "en"}}}});
  const std::string single_id = single["id"];
  const fs::path single_dir = data_dir / "tasks" / single_id;
  ASSERT_EQ(run_to_end(single_id)["status"], "completed");

  // The second waits for the go-ahead, so that it can be turned into a batch task that
  // exports its copy beside the source (no command of this build creates batch tasks
  // yet), and paused and resumed while its pipeline runs.
  fs::remove(go_ahead);
  json batch = ok("create_translation_task_from_path",
                  {{"request", {{"filePath", (user_dir / "batch.png").string()},
                                {"sourceLang", "ja"}, {"targetLang", "en"}}}});
  const std::string batch_id = batch["id"];
  const fs::path batch_dir = data_dir / "tasks" / batch_id;
  {
    db_test::RawDb raw(data_dir / "app.db");
    raw.exec("UPDATE translation_tasks SET is_batch = 1, save_mode = 'same_dir', original_path = " +
             db_test::sql_text((user_dir / "batch.png").string()) + " WHERE id = " + db_test::sql_text(batch_id));
  }
  EXPECT_EQ(ok("pause_translation_task", {{"taskId", batch_id}}), nullptr);
  EXPECT_EQ(ok("get_translation_task", {{"taskId", batch_id}})["status"], "paused");
  EXPECT_EQ(read_bytes(batch_dir / ".resume_from"), "ocr");
  EXPECT_TRUE(fs::exists(batch_dir / ".paused"));
  EXPECT_EQ(ok("resume_translation_task", {{"taskId", batch_id}}), nullptr);
  EXPECT_FALSE(fs::exists(batch_dir / ".paused"));
  write_bytes(go_ahead, "");
  json batch_done = run_to_end(batch_id);
  ASSERT_EQ(batch_done["status"], "completed");
  const fs::path exported = user_dir / "batch_translated.png";
  EXPECT_EQ(batch_done["outputPath"], exported.string());
  ASSERT_TRUE(fs::is_regular_file(exported));
  // The completion step drew the covers.
  const std::size_t renders_after_runs = lines_of(renders_log).size();

  // The project is made with its cover the first time it is asked for, then found.
  json project = ok("get_project_for_task", {{"taskId", single_id}});
  ASSERT_TRUE(project.is_object()) << project.dump();
  EXPECT_EQ(project["taskId"], single_id);
  EXPECT_EQ(project["workDir"], single_dir.string());
  EXPECT_EQ(project["projectJsonPath"], (single_dir / "project.json").string());
  EXPECT_EQ(project["sourceImagePath"], (single_dir / "cover.png").string());
  EXPECT_TRUE(fs::is_regular_file(single_dir / "cover.png"));
  EXPECT_EQ(ok("get_project_for_task", {{"taskId", single_id}}), project);
  EXPECT_EQ(ok("get_project", {{"projectId", project["id"]}}), project);
  EXPECT_EQ(lines_of(renders_log).size(), renders_after_runs) << "an existing cover is never rendered again";

  // The document goes to the editor as it is on disk.
  const std::string document = read_bytes(single_dir / "project.json");
  EXPECT_EQ(ok("read_project", {{"projectId", project["id"]}}), document);
  EXPECT_EQ(ok("read_task_project", {{"taskId", single_id}}), document);

  // A save with the editor's cover: the document as sent, the bytes as the cover, and the
  // batch task's exported copy following the new cover.
  json batch_project = ok("get_project_for_task", {{"taskId", batch_id}});
  EXPECT_EQ(lines_of(renders_log).size(), renders_after_runs);
  ASSERT_TRUE(batch_project.is_object()) << batch_project.dump();
  const std::string edited = "{\n  \"version\": 1,\n  \"edited\": \"第一次\"\n}";
  const std::vector<int> editor_png = {137, 80, 78, 71, 13, 10, 26, 10, 0, 255};
  const std::string editor_png_bytes(editor_png.begin(), editor_png.end());
  json saved = ok("save_project", {{"projectId", batch_project["id"]},
                                   {"projectJson", edited},
                                   {"coverPngBytes", editor_png}});
  EXPECT_EQ(saved["id"], batch_project["id"]);
  EXPECT_EQ(saved["sourceImagePath"], (batch_dir / "cover.png").string());
  EXPECT_GT(saved["updatedAt"].get<std::string>(), batch_project["updatedAt"].get<std::string>());
  EXPECT_EQ(read_bytes(batch_dir / "project.json"), edited);
  EXPECT_EQ(read_bytes(batch_dir / "cover.png"), editor_png_bytes);
  EXPECT_EQ(read_bytes(exported), editor_png_bytes);
  const std::size_t renders_before_plain_save = lines_of(renders_log).size();
  EXPECT_EQ(renders_before_plain_save, renders_after_runs) << "the editor's cover is not rendered";

  // A save without a cover renders one from the saved document, and the copy follows.
  const std::string edited_again = "{\n  \"version\": 1,\n  \"edited\": \"second\"\n}";
  json saved_again = ok("save_project", {{"projectId", batch_project["id"]}, {"projectJson", edited_again}});
  EXPECT_EQ(saved_again["sourceImagePath"], (batch_dir / "cover.png").string());
  EXPECT_EQ(read_bytes(batch_dir / "project.json"), edited_again);
  EXPECT_EQ(lines_of(renders_log).size(), renders_before_plain_save + 1);
  const std::string rendered = read_bytes(batch_dir / "cover.png");
  EXPECT_TRUE(rendered.starts_with("\x89PNG")) << "a rendered picture";
  EXPECT_NE(rendered, editor_png_bytes);
  EXPECT_EQ(read_bytes(exported), rendered);

  // Deleting the projects removes their rows, their tasks' rows and their work
  // directories; nothing outside <data>/tasks goes.
  const std::set<std::string> user_files = tree_of(user_dir);
  for (const json& gone : {project, batch_project}) {
    EXPECT_EQ(ok("delete_project", {{"projectId", gone["id"]}}), nullptr);
    EXPECT_EQ(call("read_project", {{"projectId", gone["id"]}})["err"],
              "Project not found: " + gone["id"].get<std::string>());
  }
  EXPECT_FALSE(fs::exists(single_dir));
  EXPECT_FALSE(fs::exists(batch_dir));
  EXPECT_TRUE(fs::is_directory(data_dir / "tasks"));
  EXPECT_TRUE(fs::is_regular_file(data_dir / "app.db"));
  EXPECT_TRUE(fs::is_symlink(data_dir / "runtime" / "envs" / "tolvane-translate" / "bin" / "python"));
  EXPECT_EQ(tree_of(user_dir), user_files);
  EXPECT_EQ(read_bytes(user_dir / "page.png"), "the user's picture");
  EXPECT_EQ(read_bytes(exported), rendered);
  EXPECT_EQ(ok("list_projects"), json::array());
  EXPECT_EQ(ok("get_translation_task", {{"taskId", single_id}}), nullptr);
  EXPECT_EQ(ok("get_project_for_task", {{"taskId", batch_id}}), nullptr);
}

}  // namespace
