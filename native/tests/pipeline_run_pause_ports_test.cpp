// Pause, resume and retry meeting a running pipeline: the child is stopped, the task
// keeps the status the user asked for, and the next run starts where it should.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "helpers/engine_fixture.hpp"
#include "helpers/scratch.hpp"
#include "lib.hpp"
#include "pipeline.hpp"
#include "support/threads.hpp"

namespace fs = std::filesystem;
using db::TaskStatus;
using engine_test::Engine;
using nlohmann::json;
using python_test::process_gone;
using test_helpers::read_bytes;
using test_helpers::write_bytes;

namespace {

// Holds threads until released.
struct Gate {
  // The mutex guards `open`, and the condition variable wakes the threads that are waiting.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;

  void wait() {
    std::unique_lock lock(mutex);
    // The predicate checks `open`, so a release that comes before wait() is not missed, and
    // spurious wakeups go back to sleep.
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    // Notifying after the lock is dropped lets the woken threads take it at once.
    changed.notify_all();
  }
};

struct ThreadStarterReset {
  // The default thread starter is restored when the test ends, even when an assertion returns
  // early, so later tests start threads normally.
  ~ThreadStarterReset() { task_runtime::set_thread_starter_for_tests({}); }
};

// Reads the command line that the child for this task recorded in its dump.
json argv_of(const Engine& engine, const std::string& id) {
  return engine.sandbox.read_dump("run_pipeline-" + id)["argv"];
}

}  // namespace

TEST(PipelinePause, PauseStopsTheChildAndResumeContinuesFromTheStoredStage) {
  Engine engine;
  engine.boot_services();
  // Each pipeline child now starts a sleeper process of its own, which lets the test check that a
  // pause ends it too.
  engine.sandbox.start_grandchildren();
  engine.add_task("t1");
  // A long stream of output lines keeps the child running long enough to be paused mid-run.
  engine.set_steps("t1", json::array({{{"lines", 5000000}}}));
  engine.dispatch();
  // OCR with progress above zero shows the child is running and reporting.
  ASSERT_TRUE(engine.wait_for("t1", [](const db::TranslationTask& task) {
    return task.status == TaskStatus::Ocr && task.progress > 0;
  }));
  auto started = engine.sandbox.started("run_pipeline-t1");
  ASSERT_EQ(started.size(), 1u);
  auto sleepers = engine.sandbox.grandchildren("run_pipeline-t1");
  ASSERT_EQ(sleepers.size(), 1u);
  EXPECT_FALSE(python_test::process_ended(sleepers[0]));

  // Pausing a running task stops its child and the sleeper the child started.
  ASSERT_TRUE(vendrel::pause_task_internal(*engine.db, *engine.pipelines, "t1"));
  ASSERT_TRUE(engine.wait_idle());
  EXPECT_TRUE(process_gone(started[0]));
  EXPECT_TRUE(python_test::all_end(sleepers)) << "what the pipeline started ends with it";
  auto paused = engine.task("t1");
  EXPECT_EQ(paused.status, TaskStatus::Paused);
  // The message keeps the stage the run was in, and .resume_from records that same stage for the
  // next run.
  EXPECT_EQ(paused.stage_message, "ocr");
  EXPECT_EQ(paused.error_message, std::nullopt);
  EXPECT_EQ(read_bytes(engine.work_dir("t1") / ".resume_from"), "ocr");
  EXPECT_TRUE(fs::exists(engine.work_dir("t1") / ".paused"));

  // The next run is told where to start; it removes the pause marker.
  engine.set_steps("t1", json::array({{{"default", true}}}));
  // Resuming only queues the task. The next dispatch starts a new child.
  ASSERT_TRUE(vendrel::resume_task_internal(*engine.db, "t1"));
  EXPECT_EQ(engine.task("t1").status, TaskStatus::Queued);
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Completed));
  json argv = argv_of(engine, "t1");
  ASSERT_GE(argv.size(), 2u);
  // The resume stage is passed as the last two arguments.
  EXPECT_EQ(argv[argv.size() - 2], "--resume-from-stage");
  EXPECT_EQ(argv[argv.size() - 1], "ocr");
  EXPECT_FALSE(fs::exists(engine.work_dir("t1") / ".paused"));
}

TEST(PipelinePause, RetryOfAFailedTaskStartsFromTheBeginning) {
  Engine engine;
  engine.boot_services();
  engine.add_task("t1");
  // The outputs are written, but the error line that follows still makes the run fail.
  engine.set_steps("t1", json::array({{{"outputs", "both"}}, {{"out", {{"type", "error"}, {"error", "boom"}}}}}));
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Failed));
  ASSERT_TRUE(engine.wait_idle());
  // The markers are planted by hand so the retry has to clear them.
  write_bytes(engine.work_dir("t1") / ".resume_from", "layout");
  write_bytes(engine.work_dir("t1") / ".paused", "");

  engine.set_steps("t1", json::array({{{"default", true}}}));
  // A retry removes the resume marker and both outputs, so nothing from the failed run carries
  // over.
  ASSERT_TRUE(vendrel::retry_task_internal(*engine.db, "t1"));
  EXPECT_FALSE(fs::exists(engine.work_dir("t1") / ".resume_from"));
  EXPECT_FALSE(fs::exists(engine.work_dir("t1") / "project.json"));
  EXPECT_FALSE(fs::exists(engine.work_dir("t1") / "inpainted.png"));
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Completed));
  json argv = argv_of(engine, "t1");
  // The argument list ends with the target language, with no resume flag after it.
  EXPECT_EQ(argv.back(), "en");  // no resume stage
  EXPECT_EQ(engine.task("t1").error_message, std::nullopt);
}

TEST(PipelinePause, APauseBeforeTheChildStartsIsKeptAndAResumeNeverStartsTwoChildren) {
  ThreadStarterReset reset;
  auto gate = std::make_shared<Gate>();
  auto held = std::make_shared<std::atomic<int>>(0);
  // The first two task threads wait at the gate: their tasks are claimed and registered,
  // but no child is started yet.
  task_runtime::set_thread_starter_for_tests([gate, held](std::string name, std::function<void()> body) {
    // fetch_add counts every translate-task thread, so only the first two wait at the gate and any
    // later one runs at once.
    if (name.starts_with("translate-task") && held->fetch_add(1) < 2) {
      return support::spawn_thread(std::move(name), [gate, body] {
        gate->wait();
        body();
      });
    }
    return support::spawn_thread(std::move(name), std::move(body));
  });

  Engine engine;
  engine.boot_services();
  engine.set_limit(2);
  engine.add_task("kept");
  engine.add_task("resumed");
  engine.dispatch();
  // Both tasks are claimed and their threads are started but held, so neither has a child yet.
  ASSERT_EQ(held->load(), 2);
  ASSERT_TRUE(vendrel::pause_task_internal(*engine.db, *engine.pipelines, "kept"));
  ASSERT_TRUE(vendrel::pause_task_internal(*engine.db, *engine.pipelines, "resumed"));
  // "kept" stays paused. "resumed" is queued again while its first thread is still held.
  ASSERT_TRUE(vendrel::resume_task_internal(*engine.db, "resumed"));
  engine.dispatch();  // claims "resumed" again: a third thread, not held
  ASSERT_TRUE(engine.wait_for_status("resumed", TaskStatus::Completed));

  // The held threads now run. "kept" must find its pause, and the stale thread of "resumed" must
  // not start a second child.
  gate->release();
  ASSERT_TRUE(engine.wait_idle());
  EXPECT_EQ(engine.task("kept").status, TaskStatus::Paused);
  EXPECT_EQ(engine.task("kept").error_message, std::nullopt);
  EXPECT_TRUE(fs::exists(engine.work_dir("kept") / ".paused"));
  EXPECT_EQ(engine.task("resumed").status, TaskStatus::Completed);
  // No child ever ran for "kept", and "resumed" had exactly one.
  EXPECT_TRUE(engine.sandbox.started("run_pipeline-kept").empty());
  EXPECT_EQ(engine.sandbox.started("run_pipeline-resumed").size(), 1u);
}

TEST(PipelinePause, ADrainThatCannotStartStartsNoChild) {
  ThreadStarterReset reset;
  task_runtime::set_thread_starter_for_tests([](std::string name, std::function<void()> body) -> Result<support::Thread> {
    // The stderr-reading thread cannot be started. The task fails with that error, and the check
    // below shows no child was left started.
    if (name == "pipeline-stderr") return fail("Resource temporarily unavailable (os error 11)");
    return support::spawn_thread(std::move(name), std::move(body));
  });
  Engine engine;
  engine.boot_services();
  engine.add_task("t1");
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Failed));
  EXPECT_EQ(engine.task("t1").error_message, "Resource temporarily unavailable (os error 11)");
  EXPECT_TRUE(engine.sandbox.started("run_pipeline-t1").empty());
}
