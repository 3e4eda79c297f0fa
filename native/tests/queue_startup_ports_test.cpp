// Tasks left waiting by an earlier run start with the application: the setup hook's
// dispatch claims them while the services still boot, and they wait for that boot.
#include <gtest/gtest.h>

#include <filesystem>

#include "db.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/scratch.hpp"
#include "state.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using db::TaskStatus;

namespace {

class StartupQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.install_managed_runtime();
    sandbox_.record_children();
    // The earlier run's database: one task still waiting, one still active.
    auto opened = db::TaskDatabase::open(sandbox_.data_dir() / "app.db");
    ASSERT_TRUE(opened) << opened.error();
    for (const char* id : {"waiting", "active"}) {
      fs::path work = sandbox_.data_dir() / "tasks" / id;
      test_helpers::write_bytes(work / "source.png", "png");
      ASSERT_TRUE(opened->create_task_internal(id, "a.png", (work / "source.png").string(), work.string(), "ja",
                                               "en", std::nullopt, std::nullopt, std::nullopt, false));
    }
    ASSERT_TRUE(opened->update_task_progress("active", TaskStatus::Inpaint, 50, "inpainting"));
  }

  void TearDown() override {
    if (!state_) return;
    state_->python_services->shutdown();
    // The task threads hold the queue until they end.
    EXPECT_TRUE(python_test::wait_until([&] { return state_->queue.use_count() == 1; }));
    EXPECT_TRUE(python_test::wait_until([&] { return state_->pipelines->live_children() == 0; }));
  }

  void start() {
    auto started = state::init_app_state(app_);
    ASSERT_TRUE(started) << started.error();
    auto registered = app_.state<state::AppState>();
    ASSERT_TRUE(registered) << registered.error();
    state_ = *registered;
  }

  db::TranslationTask task(const std::string& id) {
    auto store = state_->db->lock();
    auto found = (*store)->get_task(id);
    if (!found || !*found) throw std::runtime_error("no task " + id);
    return **found;
  }

  bool wait_for_status(const std::string& id, TaskStatus status) {
    return python_test::wait_until([&] { return task(id).status == status; });
  }

  python_test::Sandbox sandbox_;
  shell::AppHandle app_ = sandbox_.app();
  std::shared_ptr<state::AppState> state_;
};

}  // namespace

TEST_F(StartupQueue, AWaitingTaskWaitsForTheBootAndThenRuns) {
  fs::path go = sandbox_.root() / "ocr-go";
  env::set("STANDIN_OCR_HOLD", go.string());
  start();
  ASSERT_TRUE(state_);
  // Claimed by the setup hook while the OCR service is still loading.
  auto claimed = task("waiting");
  EXPECT_EQ(claimed.status, TaskStatus::Running);
  EXPECT_EQ(claimed.stage_message, "Queued");
  EXPECT_TRUE(state_->python_services->warming());

  test_helpers::write_bytes(go, "");
  ASSERT_TRUE(wait_for_status("waiting", TaskStatus::Completed));
  // The active task of the earlier run is left as it was: nothing runs it.
  auto active = task("active");
  EXPECT_EQ(active.status, TaskStatus::Inpaint);
  EXPECT_EQ(active.stage_message, "inpainting");
  EXPECT_TRUE(sandbox_.started("run_pipeline-active").empty());
}

TEST_F(StartupQueue, ABootThatFailsFailsTheWaitingTask) {
  env::set("STANDIN_OCR_STARTUP", "exit");
  env::set("STANDIN_OCR_STDERR", "no GPU");
  start();
  ASSERT_TRUE(state_);
  ASSERT_TRUE(wait_for_status("waiting", TaskStatus::Failed));
  EXPECT_EQ(task("waiting").error_message, "翻译引擎尚未就绪，请等待预热完成");
  EXPECT_EQ(state_->python_services->status().error, "no GPU");
  EXPECT_TRUE(sandbox_.started("run_pipeline-waiting").empty());
}

// A start-up line the JSON library cannot hold (a number beyond a double) fails that boot
// like any bad line; the boot still ends, so the waiting task is released and a later
// boot can run.
TEST_F(StartupQueue, ABootFailedByANumberBeyondADoubleEndsAndALaterBootWorks) {
  env::set("STANDIN_OCR_STARTUP", "huge-number");
  start();
  ASSERT_TRUE(state_);
  ASSERT_TRUE(wait_for_status("waiting", TaskStatus::Failed));
  EXPECT_EQ(task("waiting").error_message, "翻译引擎尚未就绪，请等待预热完成");
  auto failed = state_->python_services->status();
  EXPECT_FALSE(failed.warming);
  EXPECT_EQ(failed.error,
            "Invalid ocr service event: [json.exception.out_of_range.406] number overflow parsing '1e400'");

  env::set("STANDIN_OCR_STARTUP", "ready");
  python_services::PythonServiceManager::start_background(state_->python_services);
  ASSERT_TRUE(python_test::wait_until([&] { return !state_->python_services->warming(); }));
  auto later = state_->python_services->status();
  EXPECT_TRUE(later.ready);
  EXPECT_EQ(later.error, std::nullopt);
}
