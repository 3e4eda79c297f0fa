// The task engine's own cost: claim, task thread, child start, progress lines and the
// completion step of local tasks whose pipeline does no work, the rate at which
// progress lines are handled, and how quickly a UI call is answered while a task
// streams. The no-work pipeline is a small shell script standing in for the
// interpreter (TOLVANE_PYTHON); the streaming benchmarks run the test stand-in
// run_pipeline.py under the real interpreter, writing its lines as fast as it can.
// Each task's cover exists already, so no renderer runs. The stand-in services are
// booted on the fixed local ports 18765 and 18766, which must be free while this runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_paths.hpp"
#include "commands/dispatcher.hpp"
#include "db.hpp"
#include "pipeline.hpp"
#include "process_command.hpp"
#include "python_services.hpp"
#include "queue.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "state.hpp"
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
  fs::path stub;
  shell::AppHandle app;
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
    app = shell::AppHandle(inner);
    auto initialised = app_paths::init_app_paths(app);
    check(initialised.has_value(), initialised ? "" : initialised.error());

    auto managed = app_paths::managed_python_executable();
    check(managed.has_value(), "managed interpreter path");
    fs::create_directories(managed->parent_path());
    fs::create_symlink("/usr/bin/python3", *managed);

    services = python_services::PythonServiceManager::create();
    auto booted = services->boot_services();
    check(booted.has_value(), booted ? "" : booted.error());

    stub = root / "stub" / "bin" / "pipeline.sh";
    fs::create_directories(stub.parent_path());
    check(support::write_file(stub, kNoWorkPipeline).has_value(), "pipeline stand-in");
    ::chmod(stub.c_str(), 0755);

    auto opened = db::TaskDatabase::open(app_paths::app_paths()->data_dir / "app.db");
    check(opened.has_value(), opened ? "" : opened.error());
    db = std::make_shared<Poisonable<db::TaskDatabase>>(std::move(*opened));
    pipelines = task_runtime::PipelineRuntime::create();
    queue = std::make_shared<queue::TaskQueue>(app, db, services, pipelines);
    // The commands find the engine's parts where the application keeps them.
    app.manage(std::make_shared<state::AppState>(
        state::AppState{app_paths::app_paths()->data_dir, db, services, queue, nullptr, pipelines}));
    use_no_work_pipeline();
  }

  void use_no_work_pipeline() {
    env::set("TOLVANE_PYTHON", stub.string());
    env::set("STANDIN_PIPELINE_STEPS", "");
  }

  // The stand-in run_pipeline.py under the real interpreter: `lines` progress lines as
  // fast as it can write them, then "completed".
  void use_flooding_pipeline(std::int64_t lines) {
    env::set("TOLVANE_PYTHON", "/usr/bin/python3");
    env::set("STANDIN_PIPELINE_STEPS",
             R"([{"lines": )" + std::to_string(lines) + R"(}, {"out": {"type": "completed"}}])");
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
  // The installation and the registered application state hold the queue.
  static constexpr long kQueueOwners = 2;
  void wait_until_done() {
    for (;;) {
      {
        auto store = db->lock();
        auto active = (*store)->count_running_tasks();
        check(active.has_value(), "count");
        if (*active == 0 && queue.use_count() == kQueueOwners) return;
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

constexpr std::int64_t kFloodLines = 100'000;

// Progress lines handled per second while the stand-in writes 100,000 lines as fast as it
// can; the argument is the number of tasks streaming at once. Compare with
// BM_StandInIntoDevNull, the same writers with nobody reading.
void BM_StreamedProgressLines(benchmark::State& state) {
  Installation& engine = installation();
  const int tasks = static_cast<int>(state.range(0));
  engine.set_limit(tasks);
  engine.use_flooding_pipeline(kFloodLines);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < tasks; ++i) engine.add_task();
    state.ResumeTiming();
    queue::TaskQueue::dispatch_pending(engine.queue);
    engine.wait_until_done();
  }
  engine.check_all_completed();
  engine.use_no_work_pipeline();
  state.SetItemsProcessed(state.iterations() * tasks * kFloodLines);
}
BENCHMARK(BM_StreamedProgressLines)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the above: the same stand-in, started the way a run starts it, writing
// into /dev/null.
void BM_StandInIntoDevNull(benchmark::State& state) {
  Installation& engine = installation();
  const int writers = static_cast<int>(state.range(0));
  engine.use_flooding_pipeline(kFloodLines);
  fs::path interpreter("/usr/bin/python3");
  process_command::Command command(interpreter);
  command.args = {pipeline::resolve_bundled_file(pipeline::kPipelineScript).string(),
                  "--task-id", "floor", "--work-dir", engine.root.string(), "--source-lang", "ja",
                  "--target-lang", "en"};
  pipeline::configure_bundled_python_command(command, interpreter);
  command.stdout_mode = process_command::Output::Null;
  command.stderr_mode = process_command::Output::Null;
  for (auto _ : state) {
    std::vector<process_command::Child> children;
    for (int i = 0; i < writers; ++i) {
      auto child = process_command::spawn(command);
      check(child.has_value(), child ? "" : child.error());
      children.push_back(std::move(*child));
    }
    for (auto& child : children) {
      auto status = child.wait();
      check(status && process_command::exited_successfully(*status), "stand-in into /dev/null");
    }
  }
  engine.use_no_work_pipeline();
  state.SetItemsProcessed(state.iterations() * writers * kFloodLines);
}
BENCHMARK(BM_StandInIntoDevNull)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// One UI call through the dispatcher, answered as the transport would write it; its
// latency in milliseconds. Sets `newest_completed` from the answer.
double timed_list_call(const shell::AppHandle& app, bool& newest_completed) {
  auto answer = std::make_shared<shell::Value>();
  auto started = std::chrono::steady_clock::now();
  shell::CommandCall call{"list_translation_tasks", nlohmann::json{{"limit", 50}}, "main",
                          shell::Reply([answer](bool ok, const shell::Value& value) {
                            check(ok, "list_translation_tasks failed");
                            *answer = value;
                          })};
  check(commands::dispatch(app, call), "list_translation_tasks not dispatched");
  std::string line = answer->dump(-1, ' ', false, shell::Value::error_handler_t::replace);
  benchmark::DoNotOptimize(line);
  double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  newest_completed = !answer->empty() && (*answer)[0]["status"] == "completed";
  return millis;
}

// The value below which `fraction` of the values lie (0.5 the median, 1 the maximum).
double quantile_of(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[at];
}

// The latency of `list_translation_tasks` (limit 50) while one task streams 100,000
// progress lines, with a call every millisecond, the way a busy UI would poll; and the
// same call with nothing running. Median, 99th percentile and maximum in milliseconds.
void BM_UiCallWhileStreaming(benchmark::State& state) {
  Installation& engine = installation();
  engine.set_limit(1);
  engine.use_flooding_pipeline(kFloodLines);
  std::vector<double> idle;
  std::vector<double> busy;
  for (auto _ : state) {
    engine.add_task();
    bool done = false;
    for (int i = 0; i < 500; ++i) {
      idle.push_back(timed_list_call(engine.app, done));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    queue::TaskQueue::dispatch_pending(engine.queue);
    while (!done) {
      busy.push_back(timed_list_call(engine.app, done));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    engine.wait_until_done();
  }
  engine.check_all_completed();
  engine.use_no_work_pipeline();
  // The same figures with nothing running show what the machine itself adds.
  state.counters["idle_median_ms"] = quantile_of(idle, 0.5);
  state.counters["idle_max_ms"] = quantile_of(idle, 1);
  state.counters["median_ms"] = quantile_of(busy, 0.5);
  state.counters["p99_ms"] = quantile_of(busy, 0.99);
  state.counters["max_ms"] = quantile_of(busy, 1);
  state.counters["calls"] = static_cast<double>(busy.size());
  state.counters["calls_over_10ms"] = static_cast<double>(std::ranges::count_if(busy, [](double ms) { return ms > 10; }));
}
BENCHMARK(BM_UiCallWhileStreaming)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
