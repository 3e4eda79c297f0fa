/*
 * Sets up and runs the application. run::inner fills a shell context with fixed manifest values;
 * create_context builds it on a dedicated thread; run_with_context_builder initialises libcurl,
 * attaches plugins and handlers, then builds and runs. The task controls change a task's stored
 * status under the database lock, release the lock, and only then touch the marker files in its
 * work directory. Start-up recovery reuses pause and resume, and the bulk filter picks which tasks
 * a bulk command acts on.
 */
#include "lib.hpp"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include <unistd.h>

#include <filesystem>
#include <utility>

#include "commands/dispatcher.hpp"
#include "queue.hpp"
#include "shell/builder.hpp"
#include "shell/plugin.hpp"
#include "shell/process_end.hpp"
#ifdef VENDREL_WINDOW
#include "shell/window/backend.hpp"
#endif
#include "state.hpp"
#include "support/http.hpp"
#include "support/threads.hpp"

shell::Context run::inner(shell::EmbeddedAssets assets) {
  // If the version text fails to parse, this unwinds, and create_context then ends the process
  // with status 101.
  auto version = shell::parse_version(VENDREL_VERSION);
  if (!version) throw std::runtime_error(version.error());

  shell::Context context;
  context.config.product_name = "Vendrel";
  context.config.identifier = "com.tolvane.translate";
  context.config.version = VENDREL_VERSION;
  context.config.main_binary_name = "TolvaneTranslate";
  context.config.windows.push_back(shell::WindowConfig{
      .label = "main", .title = "Vendrel", .url = "index.html", .width = 1300, .height = 800});
  context.package_info = shell::PackageInfo{.name = "Vendrel", .version = *version};
  constexpr std::uint32_t kIconSide = 32;
  // A 32×32 RGBA image takes 32 * 32 * 4 = 4096 bytes, all zero.
  context.default_window_icon = shell::Icon{
      .rgba = std::vector<std::uint8_t>(kIconSide * kIconSide * 4, 0),  // fully transparent
      .width = kIconSide,
      .height = kIconSide};
  context.assets = assets;
  context.grant = main_window_grant();
  context.asset_scope = {"$APPDATA/**", "$APPLOCALDATA/**", "$RESOURCE/**",
                         "C:/ProgramData/com.tolvane.translate/**"};
  return context;
}

namespace vendrel {

namespace {

constexpr const char* kContextThreadName = "create-context";
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Shared by the context creation thread and the waiting caller. The thread fills it once
// before it ends; the caller reads it only after joining, so it needs no lock.
struct ContextSlot {
  // Index 0 is the built context and index 1 the caught exception; it stays empty only if the body
  // leaves without storing either.
  std::optional<std::variant<shell::Context, std::exception_ptr>> outcome;
};

void report_build_failure(const char* message) {
  std::fprintf(stderr, "thread '%s' failed: %s\n", kContextThreadName, message);
  std::fflush(stderr);
}

}  // namespace

shell::Context create_context(const ContextBuilder& build_context, shell::EmbeddedAssets assets) {
  // Shared ownership keeps the slot alive for both the thread's copy of the lambda and this
  // caller.
  auto slot = std::make_shared<ContextSlot>();
  auto body = [slot, build_context, assets] {
    try {
      slot->outcome.emplace(std::in_place_index<0>, build_context(assets));
    } catch (const std::bad_alloc&) {
      // Exhausted memory is no failed build: the thread guard reports it and aborts.
      throw;
    } catch (const std::exception& error) {
      report_build_failure(error.what());
      slot->outcome.emplace(std::in_place_index<1>, std::current_exception());
    } catch (...) {
      report_build_failure("unknown failure");
      slot->outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
  };
  auto thread = support::spawn_thread(kContextThreadName, std::move(body), kContextThreadStack);
  // When the thread cannot be created, the builder never ran.
  if (!thread) shell::fatal("unable to create thread with 8MiB stack: " + thread.error());
  // The join is what makes the unlocked read of the slot below correct.
  thread->join();

  // An empty slot and a stored exception both end the process with 101; the exception is never
  // rethrown here.
  if (!slot->outcome || slot->outcome->index() != 0) {
    std::fprintf(stderr, "failed to create the generated application context\n");
    shell::end_process(101);
  }
  return std::get<0>(std::move(*slot->outcome));
}

void run_with_context_builder(const ContextBuilder& build_context, shell::EmbeddedAssets ui) {
  // libcurl's global set-up is not thread-safe, so it runs before any thread starts.
  if (auto ready = http::global_init(); !ready) {
    shell::fatal("failed to initialise libcurl: " + ready.error());
  }
#ifdef VENDREL_WINDOW
  shell::window::register_backend();
#endif
  shell::Builder builder;
  builder.plugin(shell::plugins::opener())
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::fs())
      .setup(state::init_app_state)
      .on_window_event(state::on_window_event)
      .invoke_handler(commands::dispatch);
  // The context is built only after libcurl is ready and the builder is fully configured.
  shell::Context context = create_context(build_context, ui);
  // build consumes both the builder and the context, and run does not come back, matching the
  // [[noreturn]] declaration.
  std::move(builder).build(std::move(context)).run();
}

void run(shell::EmbeddedAssets ui) { run_with_context_builder(run::inner, ui); }

// ---------------------------------------------------------------------------------------
// Task controls

namespace {

// Marker clean-up is best effort: a missing file is already what we want.
void remove_marker(const std::string& work_dir, const char* name) {
  ::unlink((std::filesystem::path(work_dir) / name).c_str());
}

// The task's work directory, read under the caller's hold of the database lock.
Result<std::string> work_dir_of(db::TaskDatabase& store, const std::string& task_id) {
  // The result is nested: an outer failure is a database error, and an empty inner value means no
  // such task.
  auto task = store.get_task(task_id);
  if (!task) return fail(std::move(task.error()));
  if (!*task) return fail("Task not found: " + task_id);
  return std::move((*task)->work_dir);
}

}  // namespace

Status pause_task_internal(Poisonable<db::TaskDatabase>& db, task_runtime::PipelineRuntime& pipelines,
                           const std::string& task_id) {
  // Both values are read under one hold of the lock, so the work directory and the paused stage
  // come from the same state.
  Result<std::string> work_dir;
  Result<std::string> stage;
  {
    auto store = db.lock();
    if (!store) return fail(store.error());
    work_dir = work_dir_of(**store, task_id);
    if (!work_dir) return fail(std::move(work_dir.error()));
    stage = (*store)->pause_task(task_id);
    if (!stage) return fail(std::move(stage.error()));
  }
  // Marker files are written after the lock is released, so file work never holds the database; a
  // failed write returns before the kill.
  if (auto written = state::write_pause_state(*work_dir, *stage); !written) return written;
  pipelines.kill(task_id);
  return {};
}

Status resume_task_internal(Poisonable<db::TaskDatabase>& db, const std::string& task_id) {
  Result<std::string> work_dir;
  {
    auto store = db.lock();
    if (!store) return fail(store.error());
    work_dir = work_dir_of(**store, task_id);
    if (!work_dir) return fail(std::move(work_dir.error()));
    if (auto resumed = (*store)->resume_task(task_id); !resumed) return resumed;
  }
  // Only .paused is removed; .resume_from stays for the next run.
  remove_marker(*work_dir, state::kPausedFileName);
  return {};
}

Status retry_task_internal(Poisonable<db::TaskDatabase>& db, const std::string& task_id) {
  std::string work_dir;
  {
    auto store = db.lock();
    if (!store) return fail(store.error());
    // retry_task hands back the work directory itself, so no separate lookup is needed.
    auto retried = (*store)->retry_task(task_id);
    if (!retried) return fail(std::move(retried.error()));
    work_dir = std::move(*retried);
  }
  remove_marker(work_dir, state::kPausedFileName);
  remove_marker(work_dir, state::kResumeFromFileName);
  state::clear_pipeline_artifacts(work_dir);
  return {};
}

RecoveredTasks recover_interrupted_tasks(Poisonable<db::TaskDatabase>& db,
                                         task_runtime::PipelineRuntime& pipelines) {
  RecoveredTasks recovered;
  // pause_task_internal and resume_task_internal take the lock themselves, so the list is copied
  // out and the lock is released before the loop.
  std::vector<db::TranslationTask> active;
  {
    auto store = db.lock();
    if (!store) {
      // A failure to lock or to list ends recovery with one failure and both counts at zero.
      recovered.failures.push_back("task list: " + store.error());
      return recovered;
    }
    auto listed = (*store)->list_active_tasks();
    if (!listed) {
      recovered.failures.push_back("task list: " + listed.error());
      return recovered;
    }
    active = std::move(*listed);
  }
  for (const auto& task : active) {
    // Each task fails independently; a failed pause skips both the count and the resume.
    if (auto paused = pause_task_internal(db, pipelines, task.id); !paused) {
      recovered.failures.push_back(task.id + ": " + paused.error());
      continue;
    }
    // The queue's own rule for which engine runs a task.
    if (queue::make_task_job(task).cloud) {
      ++recovered.paused;
      continue;
    }
    // A failed resume leaves the task paused, with its markers already written.
    if (auto resumed = resume_task_internal(db, task.id); !resumed) {
      recovered.failures.push_back(task.id + ": " + resumed.error());
      continue;
    }
    ++recovered.requeued;
  }
  return recovered;
}

std::vector<db::TranslationTask> filter_tasks_for_bulk_action(std::vector<db::TranslationTask> tasks,
                                                              std::optional<std::string_view> status_filter,
                                                              BulkTaskAction action) {
  // Example: for Retry, [Failed, Paused, Failed] keeps both Failed tasks in their order, as long
  // as the status filter matches them.
  std::erase_if(tasks, [&](const db::TranslationTask& task) {
    if (!db::task_matches_queue_filter(task.status, status_filter)) return true;
    switch (action) {
      case BulkTaskAction::Pause:
        return !(task.status.is_waiting() || task.status.is_active());
      case BulkTaskAction::Resume:
        return task.status != db::TaskStatus::Paused;
      case BulkTaskAction::Retry:
        return task.status != db::TaskStatus::Failed;
    }
    // Reached only for a value outside the three enumerators; such tasks are dropped.
    return true;
  });
  return tasks;
}

}  // namespace vendrel
