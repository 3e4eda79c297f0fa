// The task engine's own cost: claim, task thread, child start, progress lines and the
// completion step of local tasks whose pipeline does no work, and the rate at which
// progress lines are handled. The pipeline is a small shell script standing in for the
// interpreter (TOLVANE_PYTHON); each task's cover exists already, so no renderer runs.
// The stand-in services are booted on the fixed local ports 18765 and 18766, which must
// be free while this runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app_paths.hpp"
#include "db.hpp"
#include "python_services.hpp"
#include "queue.hpp"
#include "shell/app.hpp"
#include "support/env.hpp"
#include "support/file_io.hpp"
#include "task_runtime.hpp"

namespace fs = std::filesystem;

namespace {

// Prints $BENCH_LINES progress lines (default 2) and the "completed" line.
constexpr const char* kNoWorkPipeline = R"(#!/bin/sh
n=${BENCH_LINES:-2}
if [ "$n" -le 2 ]; then
  echo '{"type":"progress","stage":"ocr","progress":10,"message":"reading"}'
  echo '{"type":"progress","stage":"layout","progress":90,"message":"laying out"}'
else
  yes '{"type":"progress","stage":"ocr","progress":5,"message":"working"}' | head -n "$n"
fi
echo '{"type":"completed"}'
)";

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "engine_bench set-up failed: %s\n", what.c_str());
    std::exit(1);
  }
}

// One installation for the whole program: paths, managed runtime, services, store, queue.
struct Installation {
  fs::path root;
  std::shared_ptr<Poisonable<db::TaskDatabase>> db;
  std::shared_ptr<python_services::PythonServiceManager> services;
  std::shared_ptr<task_runtime::PipelineRuntime> pipelines;
  std::shared_ptr<queue::TaskQueue> queue;
  int next_task = 0;

  Installation() {
    std::string pattern = (fs::temp_directory_path() / "vendrel-bench-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");

    fs::path install = root / "install";
    fs::create_directories(install / "bin");
    fs::create_directories(install / "Resources");
    check(support::write_file(install / "bin" / "vendrel", "").has_value(), "executable");
    fs::copy(fs::path(VENDREL_FIXTURES_DIR) / "python", install / "Resources" / "python", fs::copy_options::recursive);
    auto inner = std::make_shared<shell::detail::AppInner>();
    inner->executable = install / "bin" / "vendrel";
    auto initialised = app_paths::init_app_paths(shell::AppHandle(inner));
    check(initialised.has_value(), initialised ? "" : initialised.error());

    auto managed = app_paths::managed_python_executable();
    check(managed.has_value(), "managed interpreter path");
    fs::create_directories(managed->parent_path());
    fs::create_symlink("/usr/bin/python3", *managed);

    services = python_services::PythonServiceManager::create();
    auto booted = services->boot_services();
    check(booted.has_value(), booted ? "" : booted.error());

    fs::path stub = root / "stub" / "bin" / "pipeline.sh";
    fs::create_directories(stub.parent_path());
    check(support::write_file(stub, kNoWorkPipeline).has_value(), "pipeline stand-in");
    ::chmod(stub.c_str(), 0755);
    env::set("TOLVANE_PYTHON", stub.string());

    auto opened = db::TaskDatabase::open(app_paths::app_paths()->data_dir / "app.db");
    check(opened.has_value(), opened ? "" : opened.error());
    db = std::make_shared<Poisonable<db::TaskDatabase>>(std::move(*opened));
    pipelines = task_runtime::PipelineRuntime::create();
    queue = std::make_shared<queue::TaskQueue>(shell::AppHandle(inner), db, services, pipelines);
  }

  ~Installation() {
    services->shutdown();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  void set_limit(int limit) {
    auto store = db->lock();
    check(store && (*store)->set_config("max_concurrent_tasks", std::to_string(limit)).has_value(), "limit");
  }

  // A queued task whose outputs and cover exist, so completing it renders nothing.
  std::string add_task() {
    std::string id = "task-" + std::to_string(next_task++);
    fs::path work = app_paths::app_paths()->data_dir / "tasks" / id;
    fs::create_directories(work);
    for (const char* name : {"source.png", "inpainted.png", "cover.png"}) {
      check(support::write_file(work / name, "png").has_value(), name);
    }
    check(support::write_file(work / "project.json", "{}").has_value(), "project.json");
    auto store = db->lock();
    check(store.has_value(), "store");
    auto created = (*store)->create_task_internal(id, "a.png", (work / "source.png").string(), work.string(), "ja",
                                                  "en", std::nullopt, std::nullopt, std::nullopt, false);
    check(created.has_value(), created ? "" : created.error());
    return id;
  }

  // Waits until no task is active and every task thread has ended (each holds the queue
  // until it has dispatched again, so nothing is left to claim after that).
  void wait_until_done() {
    for (;;) {
      {
        auto store = db->lock();
        auto active = (*store)->count_running_tasks();
        check(active.has_value(), "count");
        if (*active == 0 && queue.use_count() == 1) return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void check_all_completed() {
    auto store = db->lock();
    auto tasks = (*store)->list_tasks(-1);
    check(tasks.has_value(), "list");
    for (const auto& task : *tasks) {
      check(task.status == db::TaskStatus::Completed, task.id + " ended " + std::string(task.status.name()) +
                                                          ": " + task.error_message.value_or(""));
    }
  }
};

Installation& installation() {
  static Installation instance;
  return instance;
}

// Tasks from "queued" to "completed" with a pipeline that does no work: the engine's own
// overhead per task (claim, thread, child start, two progress lines, completion with
// project record). The argument is the concurrency limit.
void BM_TaskOverhead(benchmark::State& state) {
  Installation& engine = installation();
  engine.set_limit(static_cast<int>(state.range(0)));
  env::set("BENCH_LINES", "2");
  constexpr int kTasksPerRound = 50;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kTasksPerRound; ++i) engine.add_task();
    state.ResumeTiming();
    queue::TaskQueue::dispatch_pending(engine.queue);
    engine.wait_until_done();
  }
  engine.check_all_completed();
  state.SetItemsProcessed(state.iterations() * kTasksPerRound);
}
BENCHMARK(BM_TaskOverhead)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Progress lines handled per second: one task whose pipeline floods its output (each line
// costs the ownership check and one stored progress update).
void BM_ProgressLines(benchmark::State& state) {
  Installation& engine = installation();
  engine.set_limit(1);
  const std::int64_t lines = state.range(0);
  env::set("BENCH_LINES", std::to_string(lines));
  for (auto _ : state) {
    state.PauseTiming();
    engine.add_task();
    state.ResumeTiming();
    queue::TaskQueue::dispatch_pending(engine.queue);
    engine.wait_until_done();
  }
  engine.check_all_completed();
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_ProgressLines)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
