// The dispatch step and the task thread, without the local services: which tasks are
// claimed, how many, in what order, and how a task thread ends when it cannot run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "helpers/engine_fixture.hpp"
#include "helpers/fake_cloud.hpp"
#include "helpers/scratch.hpp"
#include "pipeline.hpp"
#include "queue.hpp"
#include "support/threads.hpp"

namespace fs = std::filesystem;
using db::TaskStatus;
using engine_test::Engine;
using fake_cloud::FakeCloud;

namespace {

// Task threads that wait at a gate, so a test sees exactly what one dispatch claimed.
class HeldTaskThreads {
 public:
  HeldTaskThreads() {
    task_runtime::set_thread_starter_for_tests([gate = gate_](std::string name, std::function<void()> body) {
      if (!name.starts_with("translate-task")) return support::spawn_thread(std::move(name), std::move(body));
      int call = gate->calls.fetch_add(1);
      if (call >= gate->refuse_from) {
        return Result<support::Thread>(fail("Resource temporarily unavailable (os error 11)"));
      }
      return support::spawn_thread(std::move(name), [gate, body = std::move(body)] {
        {
          std::unique_lock lock(gate->mutex);
          gate->changed.wait(lock, [&] { return gate->open; });
        }
        body();
      });
    });
  }
  ~HeldTaskThreads() {
    release();
    task_runtime::set_thread_starter_for_tests({});
  }

  void refuse_from(int call) { gate_->refuse_from = call; }
  int started() const { return gate_->calls.load(); }
  void release() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = true;
    }
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::atomic<int> calls{0};
    std::atomic<int> refuse_from{1 << 30};
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

std::vector<std::string> with_status(Engine& engine, const std::vector<std::string>& ids, TaskStatus status) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    if (engine.task(id).status == status) out.push_back(id);
  }
  return out;
}

}  // namespace

TEST(QueueDispatch, ClaimsOldestFirstUpToTheLimitCountingActiveTasks) {
  Engine engine;
  HeldTaskThreads threads;
  std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "g"};
  for (const auto& id : ids) engine.add_task(id);
  // Left active by an earlier process: they count against the limit.
  engine.set_status("a", TaskStatus::Layout);
  engine.set_status("b", TaskStatus::Running);
  // A pending task is waiting like a queued one, in creation order.
  engine.set_status("c", TaskStatus::Pending);

  engine.set_limit(2);
  engine.dispatch();
  EXPECT_EQ(threads.started(), 0);
  EXPECT_EQ(with_status(engine, ids, TaskStatus::Queued), (std::vector<std::string>{"d", "e", "f", "g"}));

  engine.set_limit(4);
  engine.dispatch();
  EXPECT_EQ(threads.started(), 2);
  EXPECT_EQ(with_status(engine, ids, TaskStatus::Running), (std::vector<std::string>{"b", "c", "d"}));
  auto claimed = engine.task("d");
  EXPECT_EQ(claimed.stage_message, "Queued");
  EXPECT_EQ(claimed.progress, 0);
  EXPECT_EQ(with_status(engine, ids, TaskStatus::Queued), (std::vector<std::string>{"e", "f", "g"}));

  // Two dispatches at once never exceed the limit together.
  engine.set_limit(6);
  std::thread other([&] { engine.dispatch(); });
  engine.dispatch();
  other.join();
  EXPECT_EQ(threads.started(), 4);
  EXPECT_EQ(with_status(engine, ids, TaskStatus::Queued), (std::vector<std::string>{"g"}));

  // The held threads run into services that are not ready; each failure dispatches
  // again, so "g" gets its turn too.
  threads.release();
  for (const auto& id : {"c", "d", "e", "f", "g"}) {
    ASSERT_TRUE(engine.wait_for_status(id, TaskStatus::Failed)) << id;
  }
  EXPECT_EQ(engine.task("a").status, TaskStatus::Layout);
}

TEST(QueueDispatch, LocalTasksNeedReadyServices) {
  Engine engine;
  engine.add_task("t1");
  test_helpers::write_bytes(engine.work_dir("t1") / ".paused", "");
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Failed));
  EXPECT_EQ(engine.task("t1").error_message, "翻译引擎尚未就绪，请等待预热完成");
  EXPECT_TRUE(fs::exists(engine.work_dir("t1") / ".paused"));
  EXPECT_TRUE(engine.sandbox.started("run_pipeline-t1").empty());
}

TEST(QueueDispatch, CloudTasksNeedAToken) {
  Engine engine;
  FakeCloud cloud;
  cloud.debit_refused("no points left");
  fake_cloud::use_base(cloud.base());
  engine.set_limit(1);
  engine.add_task("blank", {.cloud_token = " \t\u3000 "});
  engine.add_task("empty", {.cloud_token = ""});
  engine.add_task("token", {.cloud_token = "abc"});
  engine.dispatch();
  // With a limit of one, each failure hands the turn to the next task.
  for (const char* id : {"blank", "empty", "token"}) ASSERT_TRUE(engine.wait_for_status(id, TaskStatus::Failed)) << id;
  EXPECT_EQ(engine.task("blank").error_message, "缺少云端登录凭证，请重新登录后重试");
  EXPECT_EQ(engine.task("empty").error_message, "缺少云端登录凭证，请重新登录后重试");
  // Only the task with a token reached the service, and ran the cloud flow there.
  EXPECT_EQ(engine.task("token").error_message, "no points left");
  auto debits = cloud.seen("POST", "/api/points/cloud-task/debit");
  ASSERT_EQ(debits.size(), 1u);
  EXPECT_EQ(debits[0].authorization, "Bearer abc");
}

TEST(QueueDispatch, TaskThreadsThatCannotStartLeaveNoTaskRunning) {
  Engine engine;
  HeldTaskThreads threads;
  threads.refuse_from(1);
  for (const char* id : {"a", "b", "c", "d"}) engine.add_task(id);
  engine.set_limit(3);
  engine.dispatch();
  EXPECT_EQ(engine.task("a").status, TaskStatus::Running);
  for (const char* id : {"b", "c"}) {
    auto task = engine.task(id);
    EXPECT_EQ(task.status, TaskStatus::Failed) << id;
    EXPECT_EQ(task.error_message, "Resource temporarily unavailable (os error 11)") << id;
  }
  EXPECT_EQ(engine.task("d").status, TaskStatus::Queued);
  // Their registrations are gone: a pause of a failed task has nothing to reach.
  EXPECT_FALSE(engine.pipelines->kill("b"));
  threads.release();
  ASSERT_TRUE(engine.wait_for_status("a", TaskStatus::Failed));
}

TEST(QueueDispatch, OnlyTheExactEngineModeCloudRunsInTheCloud) {
  db::TranslationTask task;
  task.id = "t";
  task.work_dir = "/w/t";
  task.source_path = "/w/t/source.png";
  task.file_name = "a.png";
  task.source_lang = "ja";
  task.target_lang = "en";
  for (const char* mode : {"local", "Cloud", "cloud ", "CLOUD", ""}) {
    task.engine_mode = mode;
    EXPECT_FALSE(queue::make_task_job(task).cloud) << '"' << mode << '"';
  }
  task.engine_mode = "cloud";
  auto job = queue::make_task_job(task);
  ASSERT_TRUE(job.cloud);
  EXPECT_EQ(job.cloud->cloud_access_token, "");
  EXPECT_EQ(job.cloud->model_key, "");
  EXPECT_TRUE(job.cloud->ignore_product);
  EXPECT_EQ(job.cloud->source_lang, "ja");
  EXPECT_EQ(job.cloud->target_lang, "en");
  EXPECT_EQ(job.work_dir, fs::path("/w/t"));
  EXPECT_EQ(job.source_path, fs::path("/w/t/source.png"));

  task.cloud_access_token = "tok";
  task.model_key = "m1";
  task.ignore_product = false;
  job = queue::make_task_job(task);
  EXPECT_EQ(job.cloud->cloud_access_token, "tok");
  EXPECT_EQ(job.cloud->model_key, "m1");
  EXPECT_FALSE(job.cloud->ignore_product);
}
