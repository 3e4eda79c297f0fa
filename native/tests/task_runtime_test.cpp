/*
 * Exercises PipelineRuntime, which keeps one registration per task id: track hands out a slot,
 * start_child starts a process under that slot, and kill, untrack, let_go and retire_children end
 * or release it. A kill that reaches a slot is remembered there, so a later start_child on that
 * slot starts nothing and reports Withdrawn. live_children counts a started child until its owner
 * reaps it with wait, not merely until it is signalled. The task-control tests run pause, resume
 * and retry against a fresh app.db and check the status stored and the marker files in each task's
 * work directory.
 */
#include "task_runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "db.hpp"
#include "helpers/scratch.hpp"
#include "helpers/temp_dir.hpp"
#include "lib.hpp"

namespace pc = process_command;
using task_runtime::PipelineRuntime;

namespace {

// A child that lives for 1000 seconds, so it is still running whenever a test kills it; the tests
// end each one they start with SIGKILL and a wait.
pc::Command sleeper() {
  pc::Command command("/bin/sleep");
  command.args = {"1000"};
  return command;
}

// True only for a successful Result whose raw wait status is a termination by SIGKILL; an error
// Result or a normal exit (sleep returning 0) gives false.
bool killed_by_sigkill(const Result<int>& status) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

}  // namespace

TEST(PipelineRuntime, KillWithoutEntryOrChildGivesFalse) {
  auto runtime = PipelineRuntime::create();
  EXPECT_FALSE(runtime->kill("never-registered"));

  auto slot = runtime->track("t1");
  EXPECT_TRUE(slot->stands());
  // This kill finds the entry and removes it, but there is no child to signal, so it still answers
  // false and the slot stops standing.
  EXPECT_FALSE(runtime->kill("t1"));  // registered, nothing started yet
  EXPECT_FALSE(runtime->kill("t1"));  // the entry is gone
  EXPECT_FALSE(slot->stands());

  // The request survives in the slot: the run starts nothing.
  auto started = runtime->start_child(slot, "t1", sleeper());
  ASSERT_TRUE(started) << started.error();
  // The kill recorded in the slot wins over the later start: no process is spawned and the Result
  // is still a success.
  EXPECT_EQ(started->outcome, PipelineRuntime::StartOutcome::Withdrawn);
  EXPECT_EQ(started->child, nullptr);
  EXPECT_EQ(runtime->live_children(), 0u);
}

// kill only sends the signal; the child stays counted until started->child->wait() reaps it, so
// live_children goes from 1 to 0 only after that wait.
TEST(PipelineRuntime, KillSignalsTheStoredChildAndLeavesTheReapToItsOwner) {
  auto runtime = PipelineRuntime::create();
  auto slot = runtime->track("t1");
  auto started = runtime->start_child(slot, "t1", sleeper());
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->outcome, PipelineRuntime::StartOutcome::Started);
  EXPECT_EQ(runtime->live_children(), 1u);

  EXPECT_TRUE(runtime->kill("t1"));
  EXPECT_FALSE(runtime->kill("t1"));
  EXPECT_FALSE(slot->stands());
  // Still ours until the owner reaps it.
  EXPECT_EQ(runtime->live_children(), 1u);
  EXPECT_TRUE(killed_by_sigkill(started->child->wait()));
  EXPECT_EQ(runtime->live_children(), 0u);
}

TEST(PipelineRuntime, ANewerRegistrationSupersedesTheOlderRun) {
  auto runtime = PipelineRuntime::create();
  auto older = runtime->track("t1");
  auto newer = runtime->track("t1");
  // The second track for the same id supersedes the first, so only the newest slot stands.
  EXPECT_FALSE(older->stands());
  EXPECT_TRUE(newer->stands());

  auto stale = runtime->start_child(older, "t1", sleeper());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->outcome, PipelineRuntime::StartOutcome::Withdrawn);

  // The older run's clean-up does not remove the newer run's entry.
  runtime->untrack("t1", older);
  auto current = runtime->start_child(newer, "t1", sleeper());
  ASSERT_TRUE(current && current->outcome == PipelineRuntime::StartOutcome::Started);
  EXPECT_TRUE(runtime->kill("t1"));
  EXPECT_TRUE(killed_by_sigkill(current->child->wait()));

  runtime->untrack("t1", newer);
  // Once untracked with its own slot the entry is gone, so there is nothing to kill.
  EXPECT_FALSE(runtime->kill("t1"));
}

TEST(PipelineRuntime, RetireKillsEarlierChildrenAndWaitsForTheirReap) {
  auto runtime = PipelineRuntime::create();
  auto older = runtime->track("t1");
  auto started = runtime->start_child(older, "t1", sleeper());
  ASSERT_TRUE(started && started->outcome == PipelineRuntime::StartOutcome::Started);
  auto child = started->child;
  const pid_t pid = child->pid();

  // Starts as an error so that, if the owner thread never stores a reap result, killed_by_sigkill
  // gives false.
  Result<int> status = fail("not reaped");
  std::thread owner([&] { status = child->wait(); });

  // The fresh registration turns the older run's child into an earlier child, which is what
  // retire_children targets.
  runtime->track("t1");
  runtime->retire_children("t1");
  // Retire returned only after the owner's reap: the pid no longer names a process.
  EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH);
  EXPECT_EQ(runtime->live_children(), 0u);
  owner.join();
  EXPECT_TRUE(killed_by_sigkill(status));

  // With no earlier children left, this returns at once instead of blocking for a reap.
  runtime->retire_children("t1");  // nothing left: returns at once
}

TEST(PipelineRuntime, TheNextRunEndsAChildThatItsFinishedRunLeftRunning) {
  // A run that ended on its child's last message lets the child finish by itself and
  // hands it to a reaper.
  auto runtime = PipelineRuntime::create();
  auto finished = runtime->track("t1");
  auto started = runtime->start_child(finished, "t1", sleeper());
  ASSERT_TRUE(started && started->child);
  auto child = started->child;
  Result<int> status = fail("not reaped");
  std::thread reaper([&] { status = child->wait(); });
  // let_go drops the run's entry but neither signals nor reaps the child, which keeps running
  // under the reaper thread.
  runtime->let_go("t1", finished);
  EXPECT_FALSE(runtime->kill("t1")) << "the entry is gone with the run";

  // A retry of the task does not start its child beside the old one.
  auto retry = runtime->track("t1");
  // Although the entry was released, retire still finds the left-over child, kills it and waits
  // until the reaper has collected it.
  runtime->retire_children("t1");
  EXPECT_EQ(runtime->live_children(), 0u);
  reaper.join();
  EXPECT_TRUE(killed_by_sigkill(status));
  auto next = runtime->start_child(retry, "t1", sleeper());
  ASSERT_TRUE(next && next->child);
  ASSERT_TRUE(next->child->kill());
  EXPECT_TRUE(killed_by_sigkill(next->child->wait()));
}

// The only child belongs to the newest, still standing slot, so retire_children kills nothing and
// live_children stays at 1.
TEST(PipelineRuntime, RetireLeavesTheChildOfAStandingRunAlone) {
  auto runtime = PipelineRuntime::create();
  auto stale = runtime->track("t1");
  auto current = runtime->track("t1");
  auto started = runtime->start_child(current, "t1", sleeper());
  ASSERT_TRUE(started && started->child);

  // A stale run that only now gets to its retire step must not stop the newer run.
  runtime->retire_children("t1");
  EXPECT_EQ(runtime->live_children(), 1u);
  auto still_running = started->child->kill();  // the test's own clean-up
  ASSERT_TRUE(still_running);
  EXPECT_TRUE(killed_by_sigkill(started->child->wait()));
}

TEST(PipelineRuntime, StartFailureAnswersTheSystemText) {
  auto runtime = PipelineRuntime::create();
  auto slot = runtime->track("t1");
  auto started = runtime->start_child(slot, "t1", pc::Command("/nonexistent/python"));
  ASSERT_FALSE(started);
  // The system error text is passed through unchanged, in the form "No such file or directory (os
  // error 2)".
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(runtime->live_children(), 0u);
}

// ---------------------------------------------------------------------------------------
// Task controls

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh app.db in its own temp directory, wrapped in Poisonable so that the
// lock-failure path can be exercised, plus a separate PipelineRuntime.
class TaskControls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::TaskDatabase::open(dir_.path() / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::make_shared<Poisonable<db::TaskDatabase>>(std::move(*opened));
  }

  fs::path work_dir(const std::string& id) { return dir_.path() / "tasks" / id; }

  // Creates the work directory and the row; "failed" goes through mark_task_failed, any status
  // other than "queued" is set with progress 40, and "queued" gets no further update.
  void add_task(const std::string& id, const std::string& status) {
    fs::create_directories(work_dir(id));
    auto store = db_->lock();
    ASSERT_TRUE(store);
    auto created = (*store)->create_task_internal(id, "a.png", (work_dir(id) / "source.png").string(),
                                                  work_dir(id).string(), "ja", "en", std::nullopt,
                                                  std::nullopt, std::nullopt, false);
    ASSERT_TRUE(created) << created.error();
    if (status == "failed") {
      ASSERT_TRUE((*store)->mark_task_failed(id, "boom"));
    } else if (status != "queued") {
      ASSERT_TRUE((*store)->update_task_progress(id, db::TaskStatus::from_str(status), 40, "m"));
    }
  }

  // EXPECT rather than ASSERT, because gtest ASSERT macros can only be used in functions returning
  // void.
  db::TranslationTask task(const std::string& id) {
    auto store = db_->lock();
    auto found = (*store)->get_task(id);
    EXPECT_TRUE(found && *found);
    return **found;
  }

  test_helpers::TempDir dir_;
  std::shared_ptr<Poisonable<db::TaskDatabase>> db_;
  std::shared_ptr<PipelineRuntime> pipelines_ = PipelineRuntime::create();
};

}  // namespace

TEST_F(TaskControls, PauseWritesMarkersAndKillsTheRegisteredChild) {
  add_task("q", "queued");
  ASSERT_TRUE(vendrel::pause_task_internal(*db_, *pipelines_, "q"));
  EXPECT_EQ(task("q").status, db::TaskStatus::Paused);
  // A queued task resumes from "ocr", and the .paused marker is an empty file.
  EXPECT_EQ(test_helpers::read_bytes(work_dir("q") / ".resume_from"), "ocr");
  EXPECT_EQ(test_helpers::read_bytes(work_dir("q") / ".paused"), "");

  add_task("r", "inpaint");
  auto slot = pipelines_->track("r");
  auto started = pipelines_->start_child(slot, "r", sleeper());
  ASSERT_TRUE(started && started->child);
  ASSERT_TRUE(vendrel::pause_task_internal(*db_, *pipelines_, "r"));
  // The resume stage is not the status name: a task paused at "inpaint" resumes from "mask".
  EXPECT_EQ(test_helpers::read_bytes(work_dir("r") / ".resume_from"), "mask");
  EXPECT_TRUE(killed_by_sigkill(started->child->wait()));
}

TEST_F(TaskControls, RefusalsAndMissingTasksTouchNothing) {
  add_task("done", "completed");
  // Refusal texts are compared verbatim, and no marker file is written for a refused pause.
  EXPECT_EQ(vendrel::pause_task_internal(*db_, *pipelines_, "done").error(), "只能暂停排队中或执行中的任务");
  EXPECT_FALSE(fs::exists(work_dir("done") / ".resume_from"));
  EXPECT_FALSE(fs::exists(work_dir("done") / ".paused"));
  EXPECT_EQ(vendrel::resume_task_internal(*db_, "done").error(), "只能继续已暂停的任务");
  EXPECT_EQ(vendrel::retry_task_internal(*db_, "done").error(), "只能重试失败的任务");

  for (const auto& result : {vendrel::pause_task_internal(*db_, *pipelines_, "nope"),
                             vendrel::resume_task_internal(*db_, "nope"), vendrel::retry_task_internal(*db_, "nope")}) {
    // Each of the three controls answers a missing id with the same text.
    EXPECT_EQ(result.error(), "Task not found: nope");
  }

  db_->poison();
  // Once the store is poisoned, the lock error is returned before any status check takes place.
  EXPECT_EQ(vendrel::resume_task_internal(*db_, "done").error(), kPoisonedLockMessage);
}

TEST_F(TaskControls, AFailedMarkerWriteLeavesThePauseStoredAndTheChildRunning) {
  add_task("gone", "running");
  auto slot = pipelines_->track("gone");
  fs::remove_all(work_dir("gone"));
  // The work directory is gone, so writing the markers fails after the Paused status has already
  // been stored.
  auto paused = vendrel::pause_task_internal(*db_, *pipelines_, "gone");
  EXPECT_EQ(paused.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(task("gone").status, db::TaskStatus::Paused);
  // The kill comes after the marker writes, so a failed write leaves the run's slot standing and
  // the child untouched.
  EXPECT_TRUE(slot->stands());  // no kill request reached the run
}

TEST_F(TaskControls, ResumeKeepsTheResumeStageAndRetryStartsAfresh) {
  add_task("p", "translate");
  ASSERT_TRUE(vendrel::pause_task_internal(*db_, *pipelines_, "p"));
  ASSERT_TRUE(vendrel::resume_task_internal(*db_, "p"));
  EXPECT_EQ(task("p").status, db::TaskStatus::Queued);
  EXPECT_FALSE(fs::exists(work_dir("p") / ".paused"));
  // Resume removes .paused but keeps .resume_from, so the stage recorded at pause time survives.
  EXPECT_EQ(test_helpers::read_bytes(work_dir("p") / ".resume_from"), "translate");

  add_task("f", "failed");
  for (const char* name : {".paused", ".resume_from", "ocr.json", "mask.png", "inpainted.png",
                           "project.json", "cover.png", "translations.json", "ocr_debug.png"}) {
    test_helpers::write_bytes(work_dir("f") / name, "x");
  }
  test_helpers::write_bytes(work_dir("f") / "source.png", "img");
  // Retry deletes every listed marker and output file, keeps source.png, and resets the progress
  // to 0.
  ASSERT_TRUE(vendrel::retry_task_internal(*db_, "f"));
  auto retried = task("f");
  EXPECT_EQ(retried.status, db::TaskStatus::Queued);
  EXPECT_EQ(retried.progress, 0);
  std::vector<std::string> left;
  // directory_iterator order is unspecified, but only one entry is expected, so the comparison
  // does not depend on it.
  for (const auto& entry : fs::directory_iterator(work_dir("f"))) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"source.png"});
}

TEST(BulkFilter, KeepsWhatTheFilterAndTheActionAccept) {
  std::vector<db::TranslationTask> tasks;
  for (const char* status : {"queued", "pending", "running", "layout", "completed", "failed", "paused"}) {
    db::TranslationTask task;
    task.id = status;
    task.status = db::TaskStatus::from_str(status);
    tasks.push_back(task);
  }
  auto ids = [&](std::optional<std::string_view> filter, vendrel::BulkTaskAction action) {
    std::vector<std::string> out;
    for (const auto& task : vendrel::filter_tasks_for_bulk_action(tasks, filter, action)) out.push_back(task.id);
    return out;
  };
  using A = vendrel::BulkTaskAction;
  using V = std::vector<std::string>;
  // With no filter, Pause keeps every queued-like and running-like status: pending counts as
  // queued, and layout as running.
  EXPECT_EQ(ids(std::nullopt, A::Pause), (V{"queued", "pending", "running", "layout"}));
  EXPECT_EQ(ids("running", A::Pause), (V{"running", "layout"}));
  EXPECT_EQ(ids("queued", A::Pause), (V{"queued", "pending"}));
  EXPECT_EQ(ids("completed", A::Pause), V{});
  // The filter is case-sensitive: "Paused" matches no known filter, so every task passes it and
  // Resume then keeps only the paused one.
  EXPECT_EQ(ids("Paused", A::Resume), V{"paused"});  // an unknown filter selects everything
  EXPECT_EQ(ids("failed", A::Resume), V{});
  // Retry accepts only failed tasks.
  EXPECT_EQ(ids(std::nullopt, A::Retry), V{"failed"});
}
