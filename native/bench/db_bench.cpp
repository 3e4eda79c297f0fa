// The task store's hot paths: a progress update (a task thread writes one per line of
// pipeline output) and the listing the UI polls, in the store and through the command
// dispatcher as the UI calls it. The raw comparisons run the same UPDATE under other
// journal settings, to show what the store's choice costs, and the listing's SELECT on a
// bare connection.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "helpers/scratch.hpp"
#include "helpers/vendrel_process.hpp"
#include "commands/dispatcher.hpp"
#include "db.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "state.hpp"

namespace {

namespace fs = std::filesystem;

// Benchmarks share the tests' throw-away folder.
using TempDir = test_helpers::ScratchDir;

void exec(sqlite3* connection, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "sqlite3_exec failed";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

// Fills translation_tasks with `count` tasks "task-1".."task-<count>" of one status in one
// transaction (the store itself never batches, which would make set-up take minutes).
void fill_tasks(const fs::path& file, int count, const std::string& status = "queued") {
  sqlite3* connection = nullptr;
  sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
  exec(connection,
       "BEGIN;"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count) +
           ") "
           "INSERT INTO translation_tasks (id, file_name, source_path, status, source_lang, "
           "target_lang, work_dir, created_at, updated_at, engine_mode) "
           "SELECT 'task-' || i, 'page-' || i || '.png', '/data/tasks/task-' || i || "
           "'/source.png', '" + status + "', 'ja', 'en', '/data/tasks/task-' || i, "
           "printf('2024-01-01T00:00:00.%09d+00:00', i), "
           "printf('2024-01-01T00:00:00.%09d+00:00', i), 'local' FROM n;"
           "COMMIT;");
  sqlite3_close_v2(connection);
}

void exec_on(const fs::path& file, const std::string& sql) {
  sqlite3* connection = nullptr;
  sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
  exec(connection, sql);
  sqlite3_close_v2(connection);
}

db::TaskDatabase open_store(const fs::path& file, int tasks) {
  auto store = db::TaskDatabase::open(file);  // creates the schema
  if (!store) throw std::runtime_error(store.error());
  fill_tasks(file, tasks);
  return std::move(*store);
}

void BM_UpdateTaskProgress(benchmark::State& state) {
  constexpr int kTasks = 10'000;
  TempDir dir;
  db::TaskDatabase store = open_store(dir.path() / "app.db", kTasks);
  int i = 0;
  for (auto _ : state) {
    std::string id = "task-" + std::to_string(i % kTasks + 1);
    auto written = store.update_task_progress(id, db::TaskStatus::Inpaint, i % 100, "inpaint");
    if (!written) state.SkipWithError(written.error().c_str());
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateTaskProgress)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A pipeline run's batch of progress lines, as the task thread writes it: the argument is
// the number of status changes in the batch (one UPDATE each, one transaction in all).
void BM_WriteRunProgress(benchmark::State& state) {
  constexpr int kTasks = 10'000;
  TempDir dir;
  db::TaskDatabase store = open_store(dir.path() / "app.db", kTasks);
  exec_on(dir.path() / "app.db", "UPDATE translation_tasks SET status = 'ocr'");
  std::vector<db::ProgressUpdate> batch;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    batch.push_back({i % 2 ? db::TaskStatus::Mask : db::TaskStatus::Ocr, static_cast<std::int32_t>(i), "working"});
  }
  int i = 0;
  for (auto _ : state) {
    std::string id = "task-" + std::to_string(i % kTasks + 1);
    auto written = store.write_run_progress(id, batch);
    if (!written || *written != db::ProgressWritten::Stored) state.SkipWithError("batch not stored");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRunProgress)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListTasks50(benchmark::State& state) {
  constexpr int kTasks = 100'000;
  TempDir dir;
  db::TaskDatabase store = open_store(dir.path() / "app.db", kTasks);
  for (auto _ : state) {
    auto listed = store.list_tasks(50);
    if (!listed || listed->size() != 50) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListTasks50)->Unit(benchmark::kMicrosecond)->UseRealTime();

// `list_translation_tasks` with limit 50 on 100,000 tasks, as the UI calls it: through
// the command dispatcher, with the answer written as the transport's line.
void BM_ListTranslationTasksCommand(benchmark::State& state) {
  constexpr int kTasks = 100'000;
  TempDir dir;
  auto store = std::make_shared<Poisonable<db::TaskDatabase>>(open_store(dir.path() / "app.db", kTasks));
  shell::AppHandle app;
  // Listing needs nothing of the engine but the store.
  app.manage(std::make_shared<state::AppState>(state::AppState{dir.path(), store, nullptr, nullptr, nullptr, nullptr}));
  for (auto _ : state) {
    std::string line;
    shell::CommandCall call{"list_translation_tasks", nlohmann::json{{"limit", 50}}, "main",
                            shell::Reply([&line](bool ok, const shell::Value& value) {
                              if (ok && value.size() == 50) {
                                line = value.dump(-1, ' ', false, shell::Value::error_handler_t::replace);
                              }
                            })};
    commands::dispatch(app, call);
    if (line.empty()) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListTranslationTasksCommand)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The listing's SELECT on a bare connection, rows stepped and left unread, without and
// with an index on created_at: what the query itself costs.
void BM_RawListSelect(benchmark::State& state) {
  constexpr int kTasks = 100'000;
  TempDir dir;
  fs::path file = dir.path() / "app.db";
  { auto store = open_store(file, kTasks); }
  sqlite3* connection = nullptr;
  sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
  exec(connection, state.range(0) ? "CREATE INDEX IF NOT EXISTS bench_created ON translation_tasks(created_at)"
                                  : "DROP INDEX IF EXISTS idx_tasks_created_at");
  state.SetLabel(state.range(0) ? "index on created_at" : "no index on created_at");
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(connection, "SELECT * FROM translation_tasks ORDER BY created_at DESC LIMIT 50", -1,
                     &statement, nullptr);
  for (auto _ : state) {
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
    sqlite3_reset(statement);
    if (rows != 50) state.SkipWithError("listing failed");
  }
  sqlite3_finalize(statement);
  sqlite3_close_v2(connection);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawListSelect)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The progress UPDATE on a plain connection: 0 = rollback journal with full sync (the
// library's defaults), 1 = WAL with full sync (the store's choice), 2 = WAL with
// normal sync (no sync per commit). Wall-clock time: a sync costs no CPU.
void BM_RawProgressUpdate(benchmark::State& state) {
  constexpr int kTasks = 10'000;
  static const char* kSettings[] = {
      "PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;",
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;",
      "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;",
  };
  static const char* kLabels[] = {"rollback journal, FULL", "WAL, FULL", "WAL, NORMAL"};
  TempDir dir;
  fs::path file = dir.path() / "app.db";
  { auto store = open_store(file, kTasks); }
  sqlite3* connection = nullptr;
  sqlite3_open_v2(file.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
  exec(connection, kSettings[state.range(0)]);
  state.SetLabel(kLabels[state.range(0)]);
  int i = 0;
  for (auto _ : state) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(connection,
                       "UPDATE translation_tasks SET status = ?1, progress = ?2, "
                       "stage_message = ?3, updated_at = ?4 WHERE id = ?5",
                       -1, &statement, nullptr);
    std::string id = "task-" + std::to_string(i % kTasks + 1);
    sqlite3_bind_text(statement, 1, "inpaint", -1, SQLITE_STATIC);
    sqlite3_bind_int(statement, 2, i % 100);
    sqlite3_bind_text(statement, 3, "inpaint", -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 4, "2024-01-01T00:00:00+00:00", -1, SQLITE_STATIC);
    sqlite3_bind_text(statement, 5, id.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(statement) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(connection));
    sqlite3_finalize(statement);
    ++i;
  }
  sqlite3_close_v2(connection);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawProgressUpdate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The real executable from its start to {"event":"ready"} on the headless transport, with
// an empty store (argument 0) and with that many finished tasks: start-up looks only for
// tasks left active, so the two should cost about the same.
void BM_TimeToReady(benchmark::State& state) {
  TempDir home;
  const fs::path data = home.path() / ".local/share/com.tolvane.translate";
  fs::create_directories(data);
  if (auto store = db::TaskDatabase::open(data / "app.db"); !store) throw std::runtime_error(store.error());
  if (state.range(0) > 0) fill_tasks(data / "app.db", static_cast<int>(state.range(0)), "completed");
  const auto environment = test_helpers::headless_environment(home.path());
  for (auto _ : state) {
    test_helpers::VendrelProcess app(VENDREL_EXE, environment);
    auto line = app.read_line();
    if (line != R"({"event":"ready"})") state.SkipWithError(("no ready line: " + line.value_or("<none>")).c_str());
    state.PauseTiming();
    app.close_input();
    if (app.wait() != 0) state.SkipWithError("the application did not end with status 0");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TimeToReady)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
