/*
 * Assembles a task engine inside a Python sandbox and offers helpers that seed, inspect and wait
 * on tasks. The constructor prepares the sandbox and opens the store under the data directory. It
 * builds the queue last because the queue takes the store, services and pipelines. Each store
 * helper takes the Poisonable lock first. Waits are bounded polls. The destructor checks that no
 * task thread or child outlives the sandbox before it shuts the services down.
 */
#include "helpers/engine_fixture.hpp"

#include <gtest/gtest.h>

#include "helpers/scratch.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;

namespace engine_test {

Engine::Engine() {
  sandbox.init_paths();
  sandbox.install_managed_runtime();
  sandbox.record_children();
  env::set("STANDIN_PIPELINE_STEPS_DIR", (sandbox.root() / "steps").string());
  auto opened = db::TaskDatabase::open(sandbox.data_dir() / "app.db");
  if (!opened) throw std::runtime_error(opened.error());
  db = std::make_shared<Poisonable<db::TaskDatabase>>(std::move(*opened));
  services = python_services::PythonServiceManager::create();
  pipelines = task_runtime::PipelineRuntime::create();
  queue = std::make_shared<queue::TaskQueue>(sandbox.app(), db, services, pipelines);
}

Engine::~Engine() {
  // The folder goes away only after the task threads and children that use it.
  EXPECT_TRUE(wait_idle()) << "task threads or pipeline children outlived the test";
  services->shutdown();
}

bool Engine::wait_idle() {
  // Task threads hold copies of the queue pointer while they run, so a use count of 1 means only
  // this fixture holds it. Children are checked only after that holds.
  return python_test::wait_until([&] { return queue.use_count() == 1; }) && wait_for_no_children();
}

void Engine::boot_services() {
  auto booted = services->boot_services();
  ASSERT_TRUE(booted) << booted.error();
  ASSERT_TRUE(services->ocr_ready() && services->inpaint_ready());
}

fs::path Engine::work_dir(const std::string& id) const { return sandbox.data_dir() / "tasks" / id; }

void Engine::add_task(const std::string& id, const TaskOptions& options) {
  fs::path dir = work_dir(id);
  // For id "t1" this writes <data>/tasks/t1/source.png and stores the task as t1.png, ja to en. It
  // is a batch task exactly when original_path is given.
  test_helpers::write_bytes(dir / "source.png", "png");
  auto store = db->lock();
  // ASSERT_TRUE returns from this void helper on a failed lock, so the task is then never created.
  ASSERT_TRUE(store);
  Result<db::TranslationTask> created =
      options.cloud_token
          ? (*store)->create_cloud_task(id, id + ".png", (dir / "source.png").string(), dir.string(), "ja",
                                        "en", "model", *options.cloud_token, true)
          : (*store)->create_task_internal(id, id + ".png", (dir / "source.png").string(), dir.string(), "ja",
                                           "en", options.original_path, options.save_mode, options.output_dir,
                                           options.original_path.has_value());
  ASSERT_TRUE(created) << created.error();
}

void Engine::set_steps(const std::string& id, const nlohmann::json& steps) {
  test_helpers::write_bytes(sandbox.root() / "steps" / (id + ".json"), steps.dump());
}

db::TranslationTask Engine::task(const std::string& id) {
  auto store = db->lock();
  if (!store) throw std::runtime_error(store.error());
  auto found = (*store)->get_task(id);
  // A lookup error and an absent task both throw the same "no task" message.
  if (!found || !*found) throw std::runtime_error("no task " + id);
  return **found;
}

std::optional<db::Project> Engine::project_of(const std::string& id) {
  auto store = db->lock();
  if (!store) throw std::runtime_error(store.error());
  auto found = (*store)->get_project_by_task(id);
  if (!found) throw std::runtime_error(found.error());
  return *found;
}

void Engine::set_status(const std::string& id, db::TaskStatus status) {
  auto store = db->lock();
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->update_task_progress(id, status, 0, ""));
}

void Engine::set_limit(int limit) {
  auto store = db->lock();
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->set_config("max_concurrent_tasks", std::to_string(limit)));
}

bool Engine::wait_for(const std::string& id, const std::function<bool(const db::TranslationTask&)>& done) {
  return python_test::wait_until([&] { return done(task(id)); });
}

bool Engine::wait_for_status(const std::string& id, db::TaskStatus status) {
  return wait_for(id, [&](const db::TranslationTask& task) { return task.status == status; });
}

bool Engine::wait_for_no_children() {
  return python_test::wait_until([&] { return pipelines->live_children() == 0; });
}

}  // namespace engine_test
