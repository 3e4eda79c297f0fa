#pragma once
// The task engine in a sandbox installation: the stand-in Python folder with the managed
// runtime linked to the system interpreter, the path registry, the task store in the
// data directory, the service manager, the process registry and the queue. Suites that
// boot the stand-in services bind the fixed ports and carry _ports in their name.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db.hpp"
#include "helpers/python_sandbox.hpp"
#include "python_services.hpp"
#include "queue.hpp"
#include "support/poisonable.hpp"
#include "task_runtime.hpp"

namespace engine_test {

struct TaskOptions {
  std::optional<std::string> original_path = std::nullopt;  // a batch task when set
  std::optional<std::string> save_mode = std::nullopt;
  std::optional<std::string> output_dir = std::nullopt;
  std::optional<std::string> cloud_token = std::nullopt;  // a cloud task when set
};

class Engine {
 public:
  Engine();
  ~Engine();

  // Boots the stand-in services and fails the test unless both become ready.
  void boot_services();

  // A queued task "<id>" with its work directory and source image.
  void add_task(const std::string& id, const TaskOptions& options = {});
  // What the stand-in pipeline of the task does (see run_pipeline.py).
  void set_steps(const std::string& id, const nlohmann::json& steps);
  std::filesystem::path work_dir(const std::string& id) const;

  db::TranslationTask task(const std::string& id);
  std::optional<db::Project> project_of(const std::string& id);
  // Puts the task into a status as an earlier process would have left it.
  void set_status(const std::string& id, db::TaskStatus status);
  void set_limit(int limit);

  void dispatch() { queue::TaskQueue::dispatch_pending(queue); }
  // Polls the stored task until `done` holds (bounded, so a broken engine fails the test).
  bool wait_for(const std::string& id, const std::function<bool(const db::TranslationTask&)>& done);
  bool wait_for_status(const std::string& id, db::TaskStatus status);
  // Waits until no pipeline child of ours is left unreaped.
  bool wait_for_no_children();
  // Waits until every task thread has ended (they hold the queue while they run) and
  // every child has been reaped.
  bool wait_idle();

  python_test::Sandbox sandbox;
  std::shared_ptr<Poisonable<db::TaskDatabase>> db;
  std::shared_ptr<python_services::PythonServiceManager> services;
  std::shared_ptr<task_runtime::PipelineRuntime> pipelines;
  std::shared_ptr<queue::TaskQueue> queue;
};

}  // namespace engine_test
