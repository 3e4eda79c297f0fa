// Pauses and resumes issued from other threads while pipelines flood their progress
// lines: every task ends in the state the last accepted control asked for, nothing
// fails, and no child outlives its run.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "helpers/engine_fixture.hpp"
#include "lib.hpp"

using db::TaskStatus;
using engine_test::Engine;
using nlohmann::json;

TEST(PipelineStress, PausesAndResumesNeverLoseAStatusOrAChild) {
  constexpr int kTasks = 3;
  constexpr int kRounds = 30;
  Engine engine;
  engine.boot_services();
  engine.set_limit(kTasks);
  std::vector<std::string> ids;
  for (int i = 0; i < kTasks; ++i) {
    ids.push_back("s" + std::to_string(i));
    engine.add_task(ids.back());
    engine.set_steps(ids.back(), json::array({{{"lines", 3000}}, {{"default", true}}}));
  }
  engine.dispatch();

  enum class Control { None, Pause, Resume };
  std::vector<Control> last_accepted(kTasks, Control::None);
  std::vector<std::thread> controllers;
  for (int i = 0; i < kTasks; ++i) {
    controllers.emplace_back([&, i] {
      const std::string& id = ids[i];
      for (int round = 0; round < kRounds; ++round) {
        bool pause = round % 2 == 0;
        Status done = pause ? vendrel::pause_task_internal(*engine.db, *engine.pipelines, id)
                            : vendrel::resume_task_internal(*engine.db, id);
        if (done) {
          last_accepted[i] = pause ? Control::Pause : Control::Resume;
          engine.dispatch();  // as the commands do after a successful control
        }
        // Every few rounds the next pause waits until lines flow again, so it meets a
        // child in full output; the other rounds race the dying or starting run.
        if (!pause && round % 6 == 1) {
          bool flowing = python_test::wait_until([&] {
            auto task = engine.task(id);
            return (task.status.is_active() && task.progress > 0) || task.status == TaskStatus::Completed;
          });
          if (!flowing) {
            auto task = engine.task(id);
            ADD_FAILURE() << id << " stalled: " << task.status.name() << " " << task.progress << " "
                          << task.stage_message << " " << task.error_message.value_or("-");
          }
        }
      }
    });
  }
  for (auto& controller : controllers) controller.join();

  for (int i = 0; i < kTasks; ++i) {
    SCOPED_TRACE(ids[i]);
    TaskStatus expected = last_accepted[i] == Control::Pause ? TaskStatus::Paused : TaskStatus::Completed;
    ASSERT_TRUE(engine.wait_for_status(ids[i], expected)) << engine.task(ids[i]).status.name();
  }
  ASSERT_TRUE(engine.wait_idle());
  for (int i = 0; i < kTasks; ++i) {
    auto task = engine.task(ids[i]);
    TaskStatus expected = last_accepted[i] == Control::Pause ? TaskStatus::Paused : TaskStatus::Completed;
    EXPECT_EQ(task.status.name(), expected.name()) << ids[i];
    EXPECT_EQ(task.error_message, std::nullopt) << ids[i];
    for (pid_t pid : engine.sandbox.started("run_pipeline-" + ids[i])) {
      EXPECT_TRUE(python_test::process_gone(pid)) << ids[i] << " pid " << pid;
    }
  }

  // Nothing is stuck: every paused task still runs to its end.
  for (const auto& id : ids) {
    if (engine.task(id).status == TaskStatus::Paused) {
      ASSERT_TRUE(vendrel::resume_task_internal(*engine.db, id));
    }
  }
  engine.dispatch();
  for (const auto& id : ids) ASSERT_TRUE(engine.wait_for_status(id, TaskStatus::Completed)) << id;
}
