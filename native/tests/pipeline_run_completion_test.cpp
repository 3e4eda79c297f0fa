// The completion step that both engines end with: cover first, then the completed row
// and the project record, and a pause that is kept whenever it lands before the row.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>

#include "helpers/engine_fixture.hpp"
#include "helpers/scratch.hpp"
#include "lib.hpp"
#include "pipeline.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using db::TaskStatus;
using engine_test::Engine;
using test_helpers::read_bytes;
using test_helpers::write_bytes;

namespace {

// A claimed task whose pipeline left both outputs in its work directory.
void finished_pipeline(Engine& engine, const std::string& id) {
  // The task is placed in the layout stage as if a pipeline had claimed it, so completion starts
  // from an active status.
  engine.add_task(id);
  engine.set_status(id, TaskStatus::Layout);
  write_bytes(engine.work_dir(id) / "inpainted.png", "png");
  write_bytes(engine.work_dir(id) / "project.json", R"({"document":{"width":2,"height":2}})");
}

// Passes the two outputs under the fixed names finished_pipeline writes them to, which is where a
// pipeline leaves them in the work directory.
Status complete(Engine& engine, const std::string& id) {
  fs::path work = engine.work_dir(id);
  return pipeline::complete_translation_task(engine.db, id, work / "inpainted.png", work / "project.json");
}

// Counts renders through the log that STANDIN_EXPORT_LOG points at. A missing log means nothing
// was rendered yet, and the result is empty.
std::vector<std::string> renders(const Engine& engine) {
  fs::path log = engine.sandbox.root() / "renders.log";
  std::vector<std::string> lines;
  if (!fs::exists(log)) return lines;
  std::string text = read_bytes(log);
  // Only text ended by a newline counts as a line, so a trailing fragment is dropped. For example,
  // "a\nb" gives just {"a"}.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

}  // namespace

TEST(Completion, RendersTheCoverOnceAndKeepsOneProjectPerTask) {
  Engine engine;
  // This is set before completion so that its render is written to the log that renders() reads.
  env::set("STANDIN_EXPORT_LOG", (engine.sandbox.root() / "renders.log").string());
  finished_pipeline(engine, "t1");
  ASSERT_TRUE(complete(engine, "t1"));
  fs::path cover = engine.work_dir("t1") / "cover.png";
  EXPECT_EQ(renders(engine).size(), 1u);
  // The first four bytes are the PNG signature, which shows a real image was rendered rather than
  // a copy of the three-byte inpainted file.
  EXPECT_EQ(read_bytes(cover).substr(0, 4), "\x89PNG");
  auto task = engine.task("t1");
  EXPECT_EQ(task.status, TaskStatus::Completed);
  EXPECT_EQ(task.progress, 100);
  auto first = engine.project_of("t1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source_image_path, cover.string());

  // A second completion finds the cover and the project: nothing is rendered or added.
  {
    // The store is moved away from the cover so the second completion has to restore it. The block
    // releases the lock before complete() runs.
    auto store = engine.db->lock();
    ASSERT_TRUE((*store)->update_project_source_image(first->id, "/elsewhere.png"));
  }
  ASSERT_TRUE(complete(engine, "t1"));
  // The cover already exists, so no second render is logged.
  EXPECT_EQ(renders(engine).size(), 1u);
  auto again = engine.project_of("t1");
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->source_image_path, cover.string());
  auto store = engine.db->lock();
  // Exactly one project exists, so completion found the task's project again instead of adding
  // another.
  EXPECT_EQ((*store)->list_projects(-1)->size(), 1u);
}

TEST(Completion, APausedTaskIsLeftAsItIs) {
  Engine engine;
  finished_pipeline(engine, "t1");
  // The pause is stored before completion, so completion returns success but writes no cover,
  // completed row or project.
  ASSERT_TRUE(vendrel::pause_task_internal(*engine.db, *engine.pipelines, "t1"));
  ASSERT_TRUE(complete(engine, "t1"));
  EXPECT_EQ(engine.task("t1").status, TaskStatus::Paused);
  EXPECT_FALSE(fs::exists(engine.work_dir("t1") / "cover.png"));
  EXPECT_FALSE(engine.project_of("t1"));

  // An unknown id is an error whose text names the id.
  EXPECT_EQ(complete(engine, "missing").error(), "Task not found: missing");
}

TEST(Completion, APauseWhileTheCoverIsRenderedStillHolds) {
  Engine engine;
  fs::path go = engine.sandbox.root() / "render-go";
  // The render waits until the file at `go` exists, which gives the test a window to pause during
  // it.
  env::set("STANDIN_EXPORT_HOLD", go.string());
  env::set("STANDIN_EXPORT_LOG", (engine.sandbox.root() / "renders.log").string());
  finished_pipeline(engine, "t1");
  // Completion runs on its own thread because it blocks inside the held render.
  auto completing = std::async(std::launch::async, [&] { return complete(engine, "t1"); });
  // A log line means the render has started and is now waiting for `go`.
  ASSERT_TRUE(python_test::wait_until([&] { return !renders(engine).empty(); }));
  ASSERT_TRUE(vendrel::pause_task_internal(*engine.db, *engine.pipelines, "t1"));
  // Creating the file releases the render, and completion continues after the pause.
  write_bytes(go, "");
  auto done = completing.get();
  // A pause that lands mid-render is not an error. Completion succeeds and leaves the task paused.
  ASSERT_TRUE(done) << done.error();
  auto task = engine.task("t1");
  EXPECT_EQ(task.status, TaskStatus::Paused);
  // The inpainted path is still unset, which shows the completed row was never written over the
  // pause.
  EXPECT_EQ(task.inpainted_path, std::nullopt);
  EXPECT_FALSE(engine.project_of("t1"));
}

TEST(Completion, ACoverThatCannotBeRenderedCompletesNothing) {
  Engine engine;
  // The render fails and writes the given text to its standard error. That text, newline included,
  // becomes the error.
  env::set("STANDIN_EXPORT_FAIL", "stderr");
  env::set("STANDIN_EXPORT_STDERR", "font missing");
  finished_pipeline(engine, "t1");
  EXPECT_EQ(complete(engine, "t1").error(), "font missing\n");
  // A failed render leaves the status unchanged: the task stays in layout and no project is
  // created.
  EXPECT_EQ(engine.task("t1").status, TaskStatus::Layout);
  EXPECT_FALSE(engine.project_of("t1"));
}

TEST(Completion, PathsThatAreNotUtf8AreStoredWithReplacements) {
  Engine engine;
  finished_pipeline(engine, "t1");
  // An existing cover is reused, so this test does not depend on a render.
  write_bytes(engine.work_dir("t1") / "cover.png", "png");  // no render needed
  // The 0xff and 0xfe bytes are not valid UTF-8. In the stored path each one becomes U+FFFD, which
  // is EF BF BD in UTF-8.
  fs::path odd = engine.work_dir("t1") / "r\xff.png";
  fs::path document = engine.work_dir("t1") / "p\xfe.json";
  ASSERT_TRUE(pipeline::complete_translation_task(engine.db, "t1", odd, document));
  auto task = engine.task("t1");
  EXPECT_EQ(task.inpainted_path, (engine.work_dir("t1") / "r\xEF\xBF\xBD.png").string());
  EXPECT_EQ(task.project_json_path, (engine.work_dir("t1") / "p\xEF\xBF\xBD.json").string());
  // The project record gets the same replaced path as the task row.
  EXPECT_EQ(engine.project_of("t1")->project_json_path, task.project_json_path);
}

TEST(Completion, FinalizingNeedsBothOutputs) {
  Engine engine;
  engine.add_task("t1");
  write_bytes(engine.work_dir("t1") / "inpainted.png", "png");
  // With only inpainted.png present, finalizing fails and the error names project.json.
  EXPECT_EQ(pipeline::finalize_pipeline_if_outputs_exist(engine.db, "t1", engine.work_dir("t1")).error(),
            "Pipeline finished without producing project.json");
  write_bytes(engine.work_dir("t1") / "project.json", "{}");
  // Once both files exist, finalizing runs completion and the task is completed.
  ASSERT_TRUE(pipeline::finalize_pipeline_if_outputs_exist(engine.db, "t1", engine.work_dir("t1")));
  EXPECT_EQ(engine.task("t1").status, TaskStatus::Completed);
}

TEST(Completion, OnlyAStoredPauseReadsAsPaused) {
  Engine engine;
  engine.add_task("t1");
  // A fresh task and an unknown id both read as not paused.
  EXPECT_FALSE(pipeline::is_task_paused(*engine.db, "t1"));
  EXPECT_FALSE(pipeline::is_task_paused(*engine.db, "missing"));
  ASSERT_TRUE(vendrel::pause_task_internal(*engine.db, *engine.pipelines, "t1"));
  EXPECT_TRUE(pipeline::is_task_paused(*engine.db, "t1"));
  // Once the store is poisoned, the check reads false instead of failing.
  engine.db->poison();
  EXPECT_FALSE(pipeline::is_task_paused(*engine.db, "t1"));
}
