// A local task's run end to end: the stand-in pipeline child beside the stand-in
// services, the progress protocol, the ends of a run and the completion.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "helpers/engine_fixture.hpp"
#include "helpers/scratch.hpp"
#include "pipeline.hpp"

namespace fs = std::filesystem;
using db::TaskStatus;
using engine_test::Engine;
using nlohmann::json;
using test_helpers::read_bytes;
using test_helpers::write_bytes;

namespace {

// Builds a step whose stdout line is a complete progress message.
json progress(const std::string& stage, int percent, const std::string& message) {
  return {{"out", {{"type", "progress"}, {"stage", stage}, {"progress", percent}, {"message", message}}}};
}

// Builds a step at which the child waits until the given file exists.
json hold(const fs::path& file) { return {{"hold", file.string()}}; }

}  // namespace

TEST(PipelineRun, QueuedToCompletedWithProgressCoverAndProject) {
  Engine engine;
  engine.boot_services();
  engine.add_task("t1");
  fs::path go1 = engine.sandbox.root() / "go1";
  fs::path go2 = engine.sandbox.root() / "go2";
  engine.set_steps("t1", json::array({progress("ocr", 30, "reading"), hold(go1),
                                      progress("translate", 70, "translating"), hold(go2),
                                      {{"default", true}}}));
  engine.dispatch();

  // Each line is stored as it arrives, while the child is still running.
  ASSERT_TRUE(engine.wait_for("t1", [](const db::TranslationTask& task) {
    return task.status == TaskStatus::Ocr && task.progress == 30 && task.stage_message == "reading";
  }));
  // Creating go1 lets the child go on to the translate line.
  write_bytes(go1, "");
  ASSERT_TRUE(engine.wait_for("t1", [](const db::TranslationTask& task) {
    return task.status == TaskStatus::Translate && task.progress == 70 && task.stage_message == "translating";
  }));
  write_bytes(go2, "");
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Completed));
  ASSERT_TRUE(engine.wait_idle());

  fs::path work = engine.work_dir("t1");
  auto task = engine.task("t1");
  EXPECT_EQ(task.progress, 100);
  // Completion clears the stage message. No save mode is set, so nothing is exported and
  // output_path stays unset.
  EXPECT_EQ(task.stage_message, "");
  EXPECT_EQ(task.error_message, std::nullopt);
  EXPECT_EQ(task.inpainted_path, (work / "inpainted.png").string());
  EXPECT_EQ(task.project_json_path, (work / "project.json").string());
  EXPECT_EQ(task.output_path, std::nullopt);
  // The cover is rendered into the work directory and becomes the project's source image.
  EXPECT_EQ(read_bytes(work / "cover.png").substr(0, 4), "\x89PNG");
  auto project = engine.project_of("t1");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->source_image_path, (work / "cover.png").string());
  EXPECT_EQ(project->project_json_path, (work / "project.json").string());

  // The child's command line and the variables the run sets itself.
  json dump = engine.sandbox.read_dump("run_pipeline-t1");
  ASSERT_FALSE(dump.is_null());
  // A first run gets no resume flag. The arguments are the script path, the task id, the work
  // directory and the languages.
  EXPECT_EQ(dump["argv"], json::array({(engine.sandbox.python_dir() / "scripts" / "run_pipeline.py").string(),
                                       "--task-id", "t1", "--work-dir", work.string(), "--source-lang", "ja",
                                       "--target-lang", "en"}));
  // The service URLs are built from the same ports that are passed on their own.
  EXPECT_EQ(dump["env"]["TOLVANE_OCR_SERVICE_URL"], "http://127.0.0.1:18765");
  EXPECT_EQ(dump["env"]["TOLVANE_INPAINT_SERVICE_URL"], "http://127.0.0.1:18766");
  EXPECT_EQ(dump["env"]["TOLVANE_OCR_PORT"], "18765");
  EXPECT_EQ(dump["env"]["TOLVANE_INPAINT_PORT"], "18766");
  // No model is configured here, so the model passed on is lama.
  EXPECT_EQ(dump["env"]["TOLVANE_INPAINT_MODEL"], "lama");
  EXPECT_EQ(dump["env"]["TOLVANE_DATA_DIR"], engine.sandbox.data_dir().string());
  // Without a configured key, the key variable is not set at all.
  EXPECT_FALSE(dump["env"].contains("TOLVANE_DEEPL_API_KEY"));
}

TEST(PipelineRun, BatchTasksExportAndAFailedExportStillCompletes) {
  Engine engine;
  engine.boot_services();
  fs::path photo = engine.sandbox.root() / "photos" / "photo.jpg";
  write_bytes(photo, "jpeg");
  // "same" exports next to the photo. "broken" asks for a custom directory without naming one, so
  // its export fails.
  engine.add_task("same", {.original_path = photo.string(), .save_mode = "same_dir"});
  engine.add_task("broken", {.original_path = photo.string(), .save_mode = "custom_dir"});
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("same", TaskStatus::Completed));
  ASSERT_TRUE(engine.wait_for_status("broken", TaskStatus::Completed));
  ASSERT_TRUE(engine.wait_idle());

  fs::path exported = photo.parent_path() / "photo_translated.jpg";
  // The export is named after the photo with "_translated" and keeps its extension, but its bytes
  // are PNG.
  EXPECT_EQ(read_bytes(exported).substr(0, 4), "\x89PNG");
  // The source photo is left untouched.
  EXPECT_EQ(read_bytes(photo), "jpeg");
  EXPECT_EQ(engine.task("same").output_path, exported.string());

  auto broken = engine.task("broken");
  // A failed export still completes the task. The export error goes into the stage message, not
  // into error_message.
  EXPECT_EQ(broken.progress, 100);
  EXPECT_EQ(broken.stage_message, "翻译完成，导出失败: Output directory is required");
  EXPECT_EQ(broken.output_path, std::nullopt);
  EXPECT_EQ(broken.error_message, std::nullopt);
  EXPECT_TRUE(engine.project_of("broken"));
}

TEST(PipelineRun, EveryWayARunEnds) {
  struct Case {
    std::string id;
    json steps;
    TaskStatus status;
    std::optional<std::string> error;
  };
  // The expected errors show the rules. A bare error line gives "Unknown pipeline error", and
  // stderr lines are joined with newlines after blank ones are dropped. Exits are reported as
  // "Python pipeline exited with " plus the exit status text, and a pause line ends the run as
  // paused.
  std::vector<Case> cases = {
      {"error-line", {{{"out", {{"type", "error"}, {"error", "OCR model missing"}}}}}, TaskStatus::Failed,
       "OCR model missing"},
      {"error-line-bare", {{{"out", {{"type", "error"}}}}}, TaskStatus::Failed, "Unknown pipeline error"},
      {"exit-with-stderr", {{{"err", "Traceback (most recent call last):"}}, {{"err", "   "}},
                            {{"err", "ValueError: bad image"}}, {{"exit", 2}}},
       TaskStatus::Failed, "Traceback (most recent call last):\nValueError: bad image"},
      {"exit-silent", {{{"exit", 1}}}, TaskStatus::Failed, "Python pipeline exited with status exit status: 1"},
      {"killed", {{{"signal", 9}}}, TaskStatus::Failed, "Python pipeline exited with signal: 9"},
      // A read failure ends the run at once; the child, still holding, is killed and reaped.
      {"not-utf8", {{{"out_hex", "7b22ff227d"}}, {{"hold", "/nonexistent/never"}}}, TaskStatus::Failed,
       "stream did not contain valid UTF-8"},
      {"clean-exit-with-outputs", {{{"outputs", "both"}}}, TaskStatus::Completed, std::nullopt},
      {"clean-exit-without-image", {{{"outputs", "project"}}}, TaskStatus::Failed,
       "Pipeline finished without producing project.json"},
      {"paused-line", {{{"out", {{"type", "paused"}, {"stage", "inpaint"}}}}}, TaskStatus::Paused, std::nullopt},
      {"paused-line-bare", {{{"out", {{"type", "paused"}}}}}, TaskStatus::Paused, std::nullopt},
  };
  Engine engine;
  engine.boot_services();
  // The limit equals the number of cases, so every run goes at once.
  engine.set_limit(static_cast<int>(cases.size()));
  for (const auto& c : cases) {
    engine.add_task(c.id);
    engine.set_steps(c.id, c.steps);
  }
  engine.dispatch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(engine.wait_for(c.id, [&](const db::TranslationTask& task) {
      // Neither active nor waiting means the run has reached its end state.
      return !task.status.is_active() && !task.status.is_waiting();
    }));
    auto task = engine.task(c.id);
    // Statuses are compared by name so that a failure prints readable text.
    EXPECT_EQ(task.status.name(), c.status.name());
    EXPECT_EQ(task.error_message, c.error);
  }

  // The pipeline's own pause: the resume stage after the one it stopped in.
  EXPECT_EQ(engine.task("paused-line").stage_message, "inpaint");
  // The resume stage is the one after the stage the pipeline stopped in. Here "inpaint" resumes at
  // "translate".
  EXPECT_EQ(read_bytes(engine.work_dir("paused-line") / ".resume_from"), "translate");
  // A pause the pipeline reports itself leaves no .paused marker.
  EXPECT_FALSE(fs::exists(engine.work_dir("paused-line") / ".paused"));
  // A pause line without a stage counts as "ocr", so the run resumes at "mask".
  EXPECT_EQ(engine.task("paused-line-bare").stage_message, "ocr");
  EXPECT_EQ(read_bytes(engine.work_dir("paused-line-bare") / ".resume_from"), "mask");
}

// Lines arrive far faster than they can be written one by one: whatever ends the flood,
// the store holds the last line's percent and message, and the run's final status.
TEST(PipelineRun, AFloodOfLinesLeavesTheLastLineStored) {
  struct Case {
    std::string id;
    json end;  // the steps after the flood and its last progress line
    TaskStatus status;
    std::optional<std::string> error;
  };
  Engine engine;
  fs::path go = engine.sandbox.root() / "go";
  // Each case ends the same flood differently: with an error line, an exit, or a held child that
  // says nothing more.
  const std::vector<Case> cases = {
      {"then-error", json::array({{{"out", {{"type", "error"}, {"error", "gave up"}}}}}), TaskStatus::Failed,
       "gave up"},
      {"then-exit", json::array({{{"exit", 3}}}), TaskStatus::Failed,
       "Python pipeline exited with status exit status: 3"},
      // Nothing follows while the child still runs: the store shows the last line anyway.
      {"then-silence", json::array({hold(go)}), TaskStatus::Translate, std::nullopt},
  };
  engine.boot_services();
  engine.set_limit(static_cast<int>(cases.size()));
  for (const auto& c : cases) {
    engine.add_task(c.id);
    // 20000 lines, a mask line at 60, another 20000, then a translate line at 77 whose message
    // names the case.
    json steps = json::array({{{"lines", 20000}}, progress("mask", 60, "masking"), {{"lines", 20000}},
                              progress("translate", 77, "last of " + c.id)});
    for (const auto& step : c.end) steps.push_back(step);
    engine.set_steps(c.id, steps);
  }
  engine.dispatch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(engine.wait_for(c.id, [&](const db::TranslationTask& task) {
      // Waiting for the final status and 77 together shows the last line's values survive whatever
      // ends the run.
      return task.status == c.status && task.progress == 77;
    }));
    auto task = engine.task(c.id);
    EXPECT_EQ(task.stage_message, "last of " + c.id);
    EXPECT_EQ(task.error_message, c.error);
  }
  // This releases the silent child so the engine can go idle.
  write_bytes(go, "");
  EXPECT_TRUE(engine.wait_idle());
}

TEST(PipelineRun, LinesThatAreNoMessageAreSkipped) {
  Engine engine;
  engine.boot_services();
  engine.add_task("t1");
  // None of the lines after the first changes the stored progress or message. They include plain
  // text, a fractional percent, a blank line, a missing or null type, a duplicate key, a string
  // percent, 2^32, an unknown type and an array.
  engine.set_steps("t1", json::array({
                             progress("mask", 20, "masking"),
                             {{"out", "plain text from a library"}},
                             {{"out", R"({"type":"progress","stage":"layout","progress":12.5})"}},
                             {{"out", "   "}},
                             {{"out", R"({"stage":"layout","progress":90})"}},
                             {{"out", R"({"type":null,"stage":"layout","progress":90})"}},
                             {{"out", R"({"type":"progress","stage":"layout","stage":"ocr"})"}},
                             {{"out", R"({"type":"progress","progress":"50"})"}},
                             {{"out", R"({"type":"progress","progress":4294967296})"}},
                             {{"out", R"({"type":"heartbeat","stage":"layout"})"}},
                             {{"out", R"([1,2,3])"}},
                             {{"exit", 3}},
                         }));
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Failed));
  // Only the first line left its mark.
  auto task = engine.task("t1");
  EXPECT_EQ(task.progress, 20);
  EXPECT_EQ(task.stage_message, "masking");
  // The exit that ends the run sets the only error.
  EXPECT_EQ(task.error_message, "Python pipeline exited with status exit status: 3");
}

TEST(PipelineRun, AProgressStageThatIsNoActiveStatusKeepsTheTaskRunning) {
  Engine engine;
  engine.boot_services();
  engine.add_task("t1");
  fs::path go1 = engine.sandbox.root() / "go1";
  fs::path go2 = engine.sandbox.root() / "go2";
  // "queued" is not an active stage, so the status stays Running. A null message is stored as
  // empty, and the duplicate key inside "x" does not reject the line.
  engine.set_steps(
      "t1", json::array({
                {{"out", R"({"type":"progress","stage":"queued","progress":95,"message":null,"x":{"a":1,"a":2}})"}},
                hold(go1),
                {{"out", R"({"type":"progress"})"}},
                hold(go2),
                {{"default", true}},
            }));
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for("t1", [](const db::TranslationTask& task) { return task.progress == 95; }));
  auto task = engine.task("t1");
  EXPECT_EQ(task.status, TaskStatus::Running);  // never waiting: the queue must not claim it again
  EXPECT_EQ(task.stage_message, "");
  write_bytes(go1, "");
  // A bare progress line sets the progress to 0, and the status is still Running.
  ASSERT_TRUE(engine.wait_for("t1", [](const db::TranslationTask& task) { return task.progress == 0; }));
  EXPECT_EQ(engine.task("t1").status, TaskStatus::Running);
  write_bytes(go2, "");
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Completed));
}

TEST(PipelineRun, KeysReachTheChildButNeverTheLog) {
  Engine engine;
  engine.boot_services();
  {
    auto store = engine.db->lock();
    ASSERT_TRUE(store);
    // The pro key, the enabled second service and the model all have to reach the child's
    // environment.
    db::AppConfig config;
    config.deepl_mode = "pro";
    config.deepl_pro_api_key = "deepl-secret-key";
    config.google_translate_enabled = true;
    config.inpaint_model = "migan";
    ASSERT_TRUE((*store)->set_app_config(config));
    // Stored untrimmed by an older version; the child gets it trimmed.
    ASSERT_TRUE((*store)->set_config("google_translate_api_key", "  google-key  "));
  }
  engine.add_task("t1");
  // The stderr lines and then exit 1 make the stderr text the error.
  engine.set_steps("t1", json::array({// "bad byte \xff then google-key": read on past it
                                      {{"err_hex", "626164206279746520ff207468656e20676f6f676c652d6b6579"}},
                                      {{"err", "auth failed for deepl-secret-key and google-key"}},
                                      {{"exit", 1}}}));
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Failed));
  EXPECT_EQ(engine.task("t1").error_message,
            "bad byte \xEF\xBF\xBD then ***\nauth failed for *** and ***");

  json env = engine.sandbox.read_dump("run_pipeline-t1")["env"];
  EXPECT_EQ(env["TOLVANE_DEEPL_ENABLED"], "1");
  EXPECT_EQ(env["TOLVANE_DEEPL_MODE"], "pro");
  // The child gets both keys, the second one with its surrounding spaces trimmed.
  EXPECT_EQ(env["TOLVANE_DEEPL_API_KEY"], "deepl-secret-key");
  EXPECT_EQ(env["TOLVANE_GOOGLE_TRANSLATE_ENABLED"], "1");
  EXPECT_EQ(env["TOLVANE_GOOGLE_TRANSLATE_API_KEY"], "google-key");
  EXPECT_EQ(env["TOLVANE_INPAINT_MODEL"], "migan");

  std::string log = read_bytes(engine.sandbox.data_dir() / "logs" / "app.log");
  // The log holds the masked stderr line, and neither key appears anywhere in it.
  EXPECT_NE(log.find(" [pipeline] auth failed for *** and ***\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("google-key"), std::string::npos);
}
