// Tasks an earlier process left active are put back under the user's controls at
// start-up, by the process that holds the data directory, and by no other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "helpers/engine_fixture.hpp"
#include "helpers/scratch.hpp"
#include "lib.hpp"
#include "state.hpp"

namespace fs = std::filesystem;
using db::TaskStatus;
using test_helpers::read_bytes;

namespace {

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

TEST(StartupRecovery, LocalTasksWaitAgainFromTheirStageAndCloudTasksArePaused) {
  engine_test::Engine engine;
  struct Case {
    const char* id;
    TaskStatus left_in;
    bool cloud;
    TaskStatus becomes;
    const char* resume_from;  // the marker the next run passes on
  };
  const Case cases[] = {
      {"claimed", TaskStatus::Running, false, TaskStatus::Queued, "ocr"},
      {"ocr", TaskStatus::Ocr, false, TaskStatus::Queued, "ocr"},
      {"inpaint", TaskStatus::Inpaint, false, TaskStatus::Queued, "mask"},
      {"translate", TaskStatus::Translate, false, TaskStatus::Queued, "translate"},
      {"layout", TaskStatus::Layout, false, TaskStatus::Queued, "layout"},
      {"cloud", TaskStatus::Running, true, TaskStatus::Paused, "ocr"},
  };
  for (const Case& c : cases) {
    engine.add_task(c.id, c.cloud ? engine_test::TaskOptions{.cloud_token = "token"} : engine_test::TaskOptions{});
    engine.set_status(c.id, c.left_in);
  }
  // Tasks that are not active are none of the recovery's business.
  engine.add_task("waiting");
  engine.add_task("done");
  engine.set_status("done", TaskStatus::Completed);
  engine.add_task("user-paused");
  {
    auto store = engine.db->lock();
    ASSERT_TRUE((*store)->pause_task("user-paused"));
  }

  auto recovered = vendrel::recover_interrupted_tasks(*engine.db, *engine.pipelines);
  EXPECT_EQ(recovered.requeued, 5u);
  EXPECT_EQ(recovered.paused, 1u);
  EXPECT_TRUE(recovered.failures.empty()) << recovered.failures.front();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(engine.task(c.id).status, c.becomes);
    EXPECT_EQ(read_bytes(engine.work_dir(c.id) / state::kResumeFromFileName), c.resume_from);
    // Resumed like the user's resume: only the paused marker goes.
    EXPECT_EQ(present(engine.work_dir(c.id) / state::kPausedFileName), c.becomes == TaskStatus::Paused);
  }
  EXPECT_EQ(engine.task("waiting").status, TaskStatus::Queued);
  EXPECT_EQ(engine.task("done").status, TaskStatus::Completed);
  EXPECT_EQ(engine.task("user-paused").status, TaskStatus::Paused);
  EXPECT_FALSE(present(engine.work_dir("waiting") / state::kResumeFromFileName));
  EXPECT_EQ(engine.pipelines->live_children(), 0u);
}

TEST(StartupRecovery, ATaskWhosePauseFailsIsNotResumed) {
  engine_test::Engine engine;
  engine.add_task("gone");
  engine.set_status("gone", TaskStatus::Translate);
  engine.add_task("kept");
  engine.set_status("kept", TaskStatus::Mask);
  // The markers cannot be written without the work directory.
  fs::remove_all(engine.work_dir("gone"));

  auto recovered = vendrel::recover_interrupted_tasks(*engine.db, *engine.pipelines);
  EXPECT_EQ(recovered.requeued, 1u);
  ASSERT_EQ(recovered.failures.size(), 1u);
  EXPECT_TRUE(recovered.failures[0].starts_with("gone: ")) << recovered.failures[0];
  // As the user's pause leaves it: paused in the store, waiting for a decision.
  EXPECT_EQ(engine.task("gone").status, TaskStatus::Paused);
  EXPECT_EQ(engine.task("kept").status, TaskStatus::Queued);
}

TEST(DataDirLock, OneHolderAtATime) {
  test_helpers::ScratchDir dir;
  auto first = state::DataDirLock::acquire(dir.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->has_value());
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / state::DataDirLock::kFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A second open of the file is another holder, as another process would be.
  auto second = state::DataDirLock::acquire(dir.path());
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->has_value());

  first->reset();
  auto third = state::DataDirLock::acquire(dir.path());
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->has_value());
}

TEST(DataDirLock, AFolderInItsPlaceIsAFailureNotAnotherInstance) {
  test_helpers::ScratchDir dir;
  fs::create_directories(dir.path() / state::DataDirLock::kFileName);
  auto acquired = state::DataDirLock::acquire(dir.path());
  EXPECT_FALSE(acquired);
}

TEST(StartupRecovery, ASecondInstanceLeavesActiveTasksAlone) {
  // No managed runtime: nothing boots, and nothing would run a task either.
  python_test::Sandbox sandbox;
  const fs::path work = sandbox.data_dir() / "tasks" / "t1";
  {
    auto opened = db::TaskDatabase::open(sandbox.data_dir() / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    test_helpers::write_bytes(work / "source.png", "png");
    ASSERT_TRUE(opened->create_task_internal("t1", "a.png", (work / "source.png").string(), work.string(),
                                             "ja", "en", std::nullopt, std::nullopt, std::nullopt, false));
    ASSERT_TRUE(opened->update_task_progress("t1", TaskStatus::Translate, 60, "translating"));
  }
  // The running instance that holds the data directory.
  auto holder = state::DataDirLock::acquire(sandbox.data_dir());
  ASSERT_TRUE(holder && *holder);

  shell::AppHandle app = sandbox.app();
  auto started = state::init_app_state(app);
  ASSERT_TRUE(started) << started.error();
  auto registered = app.state<state::AppState>();
  ASSERT_TRUE(registered);
  EXPECT_EQ((*registered)->data_dir_lock, nullptr);

  auto store = (*registered)->db->lock();
  auto task = (*store)->get_task("t1");
  ASSERT_TRUE(task && *task);
  EXPECT_EQ((*task)->status, TaskStatus::Translate);
  EXPECT_EQ((*task)->stage_message, "translating");
  EXPECT_FALSE(present(work / state::kPausedFileName));
  EXPECT_FALSE(present(work / state::kResumeFromFileName));
  std::string log = read_bytes(sandbox.data_dir() / "logs" / "app.log");
  EXPECT_NE(log.find("[startup] data directory held by another instance"), std::string::npos) << log;
  EXPECT_EQ(log.find("recovered_tasks="), std::string::npos) << log;
}
