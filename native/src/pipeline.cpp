#include "pipeline.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_group.hpp"
#include "app_log.hpp"
#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "output.hpp"
#include "path_env.hpp"
#include "python_services.hpp"
#include "state.hpp"
#include "support/env.hpp"
#include "support/file_io.hpp"
#include "support/json_read.hpp"
#include "support/text.hpp"
#include "support/uuid.hpp"

namespace fs = std::filesystem;

namespace pipeline {

// ---- Python child environment ------------------------------------------------------

fs::path resolve_bundled_file(std::string_view relative) {
  if (auto root = app_paths::bundled_python_root()) return *root / relative;
  return fs::path(VENDREL_SOURCE_DIR) / ".." / "python" / relative;
}

Result<fs::path> resolve_python_executable() {
  if (auto named = env::get("TOLVANE_PYTHON")) {
    fs::path candidate(*named);
    if (support::is_regular_file_at(candidate)) return candidate;
  }
  auto managed = app_paths::managed_python_executable();
  if (!managed) return fail(managed.error());
  if (support::is_regular_file_at(*managed)) return *managed;
  return fail(kPythonMissingMessage);
}

bool is_python_runtime_ready() {
  for (const char* script : {kPipelineScript, kOcrServiceScript, kInpaintServiceScript}) {
    if (!support::can_read_metadata(resolve_bundled_file(script))) return false;
  }
  return app_paths::is_managed_runtime_installed();
}

void configure_bundled_python_command(process_command::Command& command,
                                      const fs::path& interpreter) {
  std::error_code ec;
  fs::path resolved = fs::canonical(interpreter, ec);
  if (ec) resolved = interpreter;

  command.env["OBJC_DISABLE_INITIALIZE_FORK_SAFETY"] = "YES";
  command.env["KMP_DUPLICATE_LIB_OK"] = "TRUE";
  // The children run next to each other (services, several pipelines): one thread each
  // keeps numeric libraries from oversubscribing the machine.
  for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS",
                           "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS", "ORT_DISABLE_AFFINITY",
                           "ORT_THREAD_POOL_SIZE", "PYTHONNOUSERSITE", "PYTHONUNBUFFERED"}) {
    command.env[name] = "1";
  }

  if (auto home = app_paths::resolve_managed_python_home(resolved)) {
    command.env["PYTHONHOME"] = path_env::path_for_python_env(*home);
    command.working_dir = *home;
  }

  if (auto root = app_paths::bundled_python_root()) {
    if (support::is_directory_at(*root)) {
      command.env["PYTHONPATH"] = path_env::path_for_python_env(*root);
    }
  } else if (auto from_bundle = app_paths::bundled_python_root_from_bundle()) {
    command.env["PYTHONPATH"] = path_env::path_for_python_env(*from_bundle);
  }
}

void apply_python_model_env(process_command::Command& command) {
  fs::path models = resolve_bundled_file("models");
  command.env["LAMA_MODEL"] = (models / "lama" / "lama_fp32.onnx").string();
  command.env["TOLVANE_MODELS_DIR"] = models.string();
}

void apply_python_bundle_env(process_command::Command& command) {
  if (auto root = app_paths::bundled_python_root(); root && support::is_directory_at(*root)) {
    command.env["PYTHONPATH"] = path_env::path_for_python_env(*root);
  }
  if (auto fonts = app_paths::resolve_editor_fonts_dir()) {
    command.env["TOLVANE_EDITOR_FONTS_DIR"] = path_env::path_for_python_env(*fonts);
  }
}

void apply_python_data_dir_env(process_command::Command& command) {
  auto data_dir_text = app_group::shared_data_dir_env_value();
  if (!data_dir_text) return;
  command.env["TOLVANE_DATA_DIR"] = *data_dir_text;
  auto paths = app_paths::app_paths();
  if (!paths) return;
  if (auto language = cloud_api::load_ui_language(paths->data_dir)) {
    command.env["TOLVANE_UI_LANGUAGE"] = *language;
  }
  // The services write their own log there; a failure only costs them that log.
  (void)support::create_dir_all(paths->data_dir / "logs", 0777);
}

// ---- Pipeline run --------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 7> kProgressEventKeys{
    "type", "stage", "progress", "message", "inpainted_path", "project_json_path", "error"};

// A text field: absent or null is none; anything but a string spoils the line.
bool read_text_field(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<ProgressEvent> parse_progress_event(std::string_view line) {
  auto parsed = json_read::parse_outside(line);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  // A known key given twice spoils the line: which of its values was meant is unknown.
  for (const auto& duplicate : parsed->duplicates) {
    if (duplicate.pointer.empty() &&
        std::ranges::find(kProgressEventKeys, duplicate.key) != kProgressEventKeys.end()) {
      return std::nullopt;
    }
  }
  const nlohmann::json& object = parsed->value;

  ProgressEvent event;
  auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return std::nullopt;
  event.type = type->get<std::string>();
  if (!read_text_field(object, "stage", event.stage) || !read_text_field(object, "message", event.message) ||
      !read_text_field(object, "inpainted_path", event.inpainted_path) ||
      !read_text_field(object, "project_json_path", event.project_json_path) ||
      !read_text_field(object, "error", event.error)) {
    return std::nullopt;
  }
  if (auto progress = object.find("progress"); progress != object.end() && !progress->is_null()) {
    auto value = json_read::read_i32(*progress);
    if (!value) return std::nullopt;
    event.progress = *value;
  }
  return event;
}

std::string_view resume_stage_after(std::string_view stage) {
  if (stage == "ocr") return "mask";
  if (stage == "mask" || stage == "inpaint") return "translate";
  if (stage == "translate") return "layout";
  return "ocr";
}

bool is_task_paused(Poisonable<db::TaskDatabase>& db, const std::string& task_id) {
  auto store = db.lock();
  if (!store) return false;
  auto task = (*store)->get_task(task_id);
  return task && *task && (*task)->status == db::TaskStatus::Paused;
}

// ---- standard-error drain

struct StderrDrain::Shared {
  std::mutex mutex;
  std::condition_variable fed_changed;
  bool fed = false;
  std::optional<process_command::LineReader> pipe;
  std::vector<std::string> lines;
  bool finished = false;  // the body ran to its end
};

StderrDrain::~StderrDrain() {
  // A drain that never got a pipe must not wait for one for ever; the thread itself is
  // detached by its handle.
  if (!fed_) feed(std::nullopt);
}

void StderrDrain::feed(std::optional<process_command::LineReader> pipe) {
  if (fed_) return;
  fed_ = true;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pipe = std::move(pipe);
    shared_->fed = true;
  }
  shared_->fed_changed.notify_all();
}

std::string redact_secrets(std::string line, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3)) {
      line.replace(at, secret.size(), "***");
    }
  }
  return line;
}

void log_pipeline_stderr_line(const std::string& line) {
  std::string text = "[pipeline] " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  if (auto data_dir = app_group::shared_data_dir_env_value()) {
    app_log::append_log(fs::path(*data_dir), "pipeline", line);
  }
}

Result<std::shared_ptr<StderrDrain>> spawn_pipeline_stderr_drain(std::vector<std::string> secrets) {
  std::shared_ptr<StderrDrain> drain(new StderrDrain());
  drain->shared_ = std::make_shared<StderrDrain::Shared>();
  // Longer secrets first, so a key that contains another is hidden whole.
  std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  auto body = [shared = drain->shared_, secrets = std::move(secrets)] {
    std::optional<process_command::LineReader> pipe;
    {
      std::unique_lock lock(shared->mutex);
      shared->fed_changed.wait(lock, [&] { return shared->fed; });
      pipe = std::move(shared->pipe);
    }
    std::vector<std::string> lines;
    if (pipe) {
      // Bad bytes are replaced, not fatal: the rest of the output still matters.
      for (auto item = pipe->next(); item.kind == process_command::ReadKind::Line; item = pipe->next()) {
        std::string line = redact_secrets(support::lossy_utf8(item.text), secrets);
        if (support::is_blank(line)) continue;
        log_pipeline_stderr_line(line);
        lines.push_back(std::move(line));
      }
      pipe->close();
    }
    std::lock_guard lock(shared->mutex);
    shared->lines = std::move(lines);
    shared->finished = true;
  };
  auto thread = task_runtime::start_engine_thread("pipeline-stderr", std::move(body));
  if (!thread) {
    drain->fed_ = true;  // no thread waits for a pipe
    return fail(thread.error());
  }
  drain->thread_ = std::move(*thread);
  return drain;
}

std::vector<std::string> join_pipeline_stderr_drain(StderrDrain& drain) {
  drain.feed(std::nullopt);
  drain.thread_.join();
  std::lock_guard lock(drain.shared_->mutex);
  if (!drain.shared_->finished) return {};
  return std::move(drain.shared_->lines);
}

// ---- the run

namespace {

// Whether this run still owns its task: its registration stands (no pause reached it and
// no newer run of the task replaced it) and the stored task is active. A missing task or
// a failed lookup does not end the run.
bool run_owns_task(db::TaskDatabase& store, task_runtime::PipelineSlot& slot, const std::string& task_id) {
  // A closing application kills the child: what follows is no outcome of the task.
  if (!slot.stands() || task_runtime::is_closing()) return false;
  auto task = store.get_task(task_id);
  if (!task || !*task) return true;
  return (*task)->status.is_active();
}

// Waits for the child and its drain on a thread of their own; without a thread to
// spare, right here.
void hand_to_reaper(std::shared_ptr<task_runtime::PipelineChild> child, std::shared_ptr<StderrDrain> drain) {
  std::function<void()> reap = [child, drain] {
    (void)child->wait();
    (void)join_pipeline_stderr_drain(*drain);
  };
  if (auto thread = task_runtime::start_engine_thread("pipeline-reaper", reap)) {
    thread->detach();
    return;
  }
  reap();
}

// The run's hold on its child, its drain and its registration, and the two ways of
// letting go of them.
struct RunningChild {
  task_runtime::PipelineRuntime& pipelines;
  const std::string& task_id;
  std::shared_ptr<task_runtime::PipelineSlot> slot;
  std::shared_ptr<task_runtime::PipelineChild> child;
  std::shared_ptr<StderrDrain> drain;
  process_command::LineReader& output;

  // The run ends abnormally or on a pause: the child dies and is reaped before the run
  // returns, so nothing of this run is left when the task runs again.
  Status stop(Status result) {
    (void)child->kill();
    output.close();
    (void)child->wait();
    pipelines.untrack(task_id, slot);
    (void)join_pipeline_stderr_drain(*drain);
    return result;
  }

  // The run ends on a message: the child finishes by itself and a reaper collects it,
  // unless the next run of the task comes first and ends it.
  Status release(Status result) {
    output.close();
    pipelines.let_go(task_id, slot);
    hand_to_reaper(std::move(child), std::move(drain));
    return result;
  }
};

struct Prepared {
  process_command::Command command;
  std::vector<std::string> secrets;  // keys on the child's environment
};

Result<Prepared> prepare_pipeline_command(Poisonable<db::TaskDatabase>& db,
                                          python_services::PythonServiceManager& services,
                                          const std::string& task_id, const fs::path& work_dir,
                                          const std::string& source_lang, const std::string& target_lang,
                                          const std::optional<std::string>& resume_from_stage) {
  fs::path script = resolve_bundled_file(kPipelineScript);
  std::string missing_script = "Pipeline script not found: " + support::path_to_text(script);
  if (!support::can_read_metadata(script)) return fail(missing_script);
  auto interpreter = resolve_python_executable();
  if (!interpreter) return fail(interpreter.error());
  if (!support::can_read_metadata(script)) return fail(missing_script);

  Prepared prepared{process_command::Command(*interpreter), {}};
  process_command::Command& command = prepared.command;
  command.args.push_back(script.string());
  configure_bundled_python_command(command, *interpreter);
  apply_python_model_env(command);
  apply_python_bundle_env(command);
  command.env["TOLVANE_CLOUD_API_BASE_URL"] = cloud_api::cloud_api_base_url();
  std::string ocr_port = std::to_string(services.ocr_port());
  std::string inpaint_port = std::to_string(services.inpaint_port());
  command.env["TOLVANE_OCR_SERVICE_URL"] = "http://127.0.0.1:" + ocr_port;
  command.env["TOLVANE_INPAINT_SERVICE_URL"] = "http://127.0.0.1:" + inpaint_port;
  command.env["TOLVANE_OCR_PORT"] = ocr_port;
  command.env["TOLVANE_INPAINT_PORT"] = inpaint_port;
  apply_python_data_dir_env(command);

  // Settings that cannot be read leave their variables unset; the run goes on.
  if (auto store = db.lock()) {
    if (auto config = (*store)->get_app_config()) {
      if (auto deepl = (*store)->active_deepl_api_key()) {
        command.env["TOLVANE_DEEPL_ENABLED"] = "1";
        command.env["TOLVANE_DEEPL_MODE"] = deepl->first;
        command.env["TOLVANE_DEEPL_API_KEY"] = deepl->second;
        prepared.secrets.push_back(deepl->second);
      }
      std::string google_key(support::trim(config->google_translate_api_key));
      if (config->google_translate_enabled && !google_key.empty()) {
        command.env["TOLVANE_GOOGLE_TRANSLATE_ENABLED"] = "1";
        command.env["TOLVANE_GOOGLE_TRANSLATE_API_KEY"] = google_key;
        prepared.secrets.push_back(google_key);
      }
    }
  }
  if (auto store = db.lock()) {
    if (auto config = (*store)->get_app_config()) command.env["TOLVANE_INPAINT_MODEL"] = config->inpaint_model;
  }

  command.args.insert(command.args.end(), {"--task-id", task_id, "--work-dir", work_dir.string(),
                                           "--source-lang", source_lang, "--target-lang", target_lang});
  if (resume_from_stage && !resume_from_stage->empty()) {
    command.args.insert(command.args.end(), {"--resume-from-stage", *resume_from_stage});
  }
  command.stdout_mode = process_command::Output::Piped;
  command.stderr_mode = process_command::Output::Piped;
  return prepared;
}

// What one item of the child's output leads to.
struct Step {
  enum Kind { Read, Lost, Abort, EndOnMessage, Complete };
  Step(Kind step_kind = Read, Status step_result = {}, std::optional<ProgressEvent> message = std::nullopt)
      : kind(step_kind), result(std::move(step_result)), event(std::move(message)) {}
  Kind kind;
  Status result;
  std::optional<ProgressEvent> event;  // the "completed" message
};

Step act_on_output(Poisonable<db::TaskDatabase>& db, task_runtime::PipelineSlot& slot, const std::string& task_id,
                   const fs::path& work_dir, const process_command::ReadItem& item) {
  bool bad_text = item.kind == process_command::ReadKind::Line && !support::is_valid_utf8(item.text);
  std::optional<ProgressEvent> event;
  if (item.kind == process_command::ReadKind::Line && !bad_text && !support::is_blank(item.text)) {
    event = parse_progress_event(item.text);
  }

  // The ownership check and the message's own database work share one hold of the
  // lock: no pause, resume or newer claim can fall between them. A poisoned lock only
  // skips the check, as any read-only check does.
  auto store = db.lock();
  if (store && !run_owns_task(**store, slot, task_id)) return {Step::Lost};
  if (item.kind == process_command::ReadKind::Error) return {Step::Abort, fail(item.text)};
  if (bad_text) return {Step::Abort, fail(kInvalidUtf8ReadError)};
  if (!event) return {};
  if (event->type == "completed") return {Step::Complete, {}, std::move(event)};
  if (event->type != "progress" && event->type != "paused" && event->type != "error") return {};
  if (!store) return {Step::Abort, fail(store.error())};
  db::TaskDatabase& database = **store;

  if (event->type == "progress") {
    // A stage that names no active status still means the task is being worked on; a
    // waiting status here would let the queue claim the task a second time.
    db::TaskStatus status = db::TaskStatus::from_str(event->stage.value_or("running"));
    if (!status.is_active()) status = db::TaskStatus::Running;
    auto updated = database.update_task_progress(task_id, status, event->progress.value_or(0),
                                                 event->message.value_or(""));
    if (!updated) return {Step::Abort, updated};
    return {};
  }
  if (event->type == "paused") {
    std::string stage = event->stage.value_or("ocr");
    if (auto written = state::write_resume_from(work_dir, resume_stage_after(stage)); !written) {
      return {Step::Abort, written};
    }
    if (auto marked = database.mark_task_paused_from_pipeline(task_id, stage); !marked) {
      return {Step::Abort, marked};
    }
    return {Step::EndOnMessage};
  }
  std::string text = event->error.value_or(kUnknownPipelineError);
  if (auto marked = database.mark_task_failed(task_id, text); !marked) return {Step::Abort, marked};
  return {Step::EndOnMessage, fail(std::move(text))};
}

}  // namespace

Status run_pipeline_task(const SharedDatabase& db,
                         const std::shared_ptr<python_services::PythonServiceManager>& services,
                         const std::shared_ptr<task_runtime::PipelineRuntime>& pipelines,
                         const std::string& task_id, const fs::path& work_dir,
                         const std::string& source_lang, const std::string& target_lang,
                         const std::optional<std::string>& resume_from_stage,
                         std::shared_ptr<task_runtime::PipelineSlot> slot) {
  if (!slot) slot = pipelines->track(task_id);
  // A task claimed while the services are still booting (waiting tasks at start-up)
  // waits for that boot instead of failing for nothing but timing.
  services->wait_for_boot();
  if (!services->ocr_ready() || !services->inpaint_ready()) {
    pipelines->untrack(task_id, slot);
    return fail(kEngineNotReadyMessage);
  }
  // A run that a pause or a newer claim overtook while it waited touches nothing.
  if (!slot->stands()) {
    pipelines->untrack(task_id, slot);
    return fail(kPipelinePausedMarker);
  }
  ::unlink((work_dir / state::kPausedFileName).c_str());
  return run_pipeline_worker(db, *services, pipelines, task_id, work_dir, source_lang, target_lang,
                             resume_from_stage, std::move(slot));
}

Status run_pipeline_worker(const SharedDatabase& db, python_services::PythonServiceManager& services,
                           const std::shared_ptr<task_runtime::PipelineRuntime>& pipelines,
                           const std::string& task_id, const fs::path& work_dir,
                           const std::string& source_lang, const std::string& target_lang,
                           const std::optional<std::string>& resume_from_stage,
                           std::shared_ptr<task_runtime::PipelineSlot> slot) {
  auto prepared = prepare_pipeline_command(*db, services, task_id, work_dir, source_lang, target_lang,
                                           resume_from_stage);
  if (!prepared) {
    pipelines->untrack(task_id, slot);
    return fail(prepared.error());
  }

  // The drain exists before the child does: a child is never left without a reader of
  // its standard error.
  auto drain = spawn_pipeline_stderr_drain(std::move(prepared->secrets));
  if (!drain) {
    pipelines->untrack(task_id, slot);
    return fail(drain.error());
  }
  // Whatever an earlier run of this task left running goes first.
  pipelines->retire_children(task_id);
  bool owned = true;
  if (auto store = db->lock()) owned = run_owns_task(**store, *slot, task_id);
  auto started = owned ? pipelines->start_child(slot, task_id, prepared->command)
                       : Result<task_runtime::PipelineRuntime::Started>{};
  if (!started || started->outcome != task_runtime::PipelineRuntime::StartOutcome::Started) {
    pipelines->untrack(task_id, slot);
    (*drain)->feed(std::nullopt);
    if (started) return fail(kPipelinePausedMarker);
    if (started.error() == kPoisonedLockMessage) return fail(started.error());
    auto interpreter = resolve_python_executable();
    return fail("Failed to start Python pipeline (" +
                (interpreter ? support::path_to_text(*interpreter) : std::string("python")) +
                "): " + started.error());
  }

  std::shared_ptr<task_runtime::PipelineChild> child = started->child;
  (*drain)->feed(child->take_stderr());
  auto output = child->take_stdout();
  RunningChild running{*pipelines, task_id, slot, child, *drain, *output};

  for (;;) {
    auto item = output->next();
    if (item.kind == process_command::ReadKind::Eof) break;
    Step step = act_on_output(*db, *slot, task_id, work_dir, item);
    switch (step.kind) {
      case Step::Read:
        continue;
      case Step::Lost:
        return running.stop(fail(kPipelinePausedMarker));
      case Step::Abort:
        return running.stop(std::move(step.result));
      case Step::EndOnMessage:
        return running.release(std::move(step.result));
      case Step::Complete: {
        const ProgressEvent& event = *step.event;
        fs::path inpainted = event.inpainted_path ? fs::path(*event.inpainted_path) : work_dir / "inpainted.png";
        fs::path project =
            event.project_json_path ? fs::path(*event.project_json_path) : work_dir / "project.json";
        auto completed = complete_translation_task(db, task_id, inpainted, project);
        if (!completed) return running.stop(std::move(completed));
        return running.release({});
      }
    }
  }

  auto status = child->wait();
  if (!status) {
    (void)child->kill();
    pipelines->untrack(task_id, slot);
    return fail(status.error());
  }
  pipelines->untrack(task_id, slot);
  auto lines = join_pipeline_stderr_drain(**drain);
  if (auto store = db->lock(); store && !run_owns_task(**store, *slot, task_id)) {
    return fail(kPipelinePausedMarker);
  }
  if (process_command::exited_successfully(*status)) {
    return finalize_pipeline_if_outputs_exist(db, task_id, work_dir);
  }
  if (!lines.empty()) {
    std::string text;
    for (const auto& line : lines) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    return fail(std::move(text));
  }
  return fail("Python pipeline exited with " + process_command::format_exit_status(*status));
}

// ---- Task completion -------------------------------------------------------------------

Status complete_translation_task(const SharedDatabase& db, const std::string& task_id,
                                 const fs::path& inpainted_path, const fs::path& project_json_path) {
  std::string inpainted_text = support::path_to_text(inpainted_path);
  std::string project_text = support::path_to_text(project_json_path);

  db::TranslationTask task;
  {
    auto store = db->lock();
    if (!store) return fail(store.error());
    auto found = (*store)->get_task(task_id);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail("Task not found: " + task_id);
    task = std::move(**found);
  }
  if (task.status == db::TaskStatus::Paused) return {};

  // Neither the cover nor the export runs under the database lock: both start a child.
  auto cover = output::ensure_project_cover(task.work_dir, project_json_path);
  if (!cover) return fail(cover.error());
  std::string cover_text = support::path_to_text(*cover);

  std::optional<std::string> export_path;
  std::optional<std::string> export_failure;
  if (task.original_path) {
    auto exported = output::export_translated_image(task, project_json_path, inpainted_path);
    if (exported) {
      if (*exported) export_path = support::path_to_text(**exported);
    } else {
      std::string line = "[complete_task] export failed for " + task_id + ": " + exported.error() + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      export_failure = exported.error();
    }
  }

  {
    auto store = db->lock();
    if (!store) return fail(store.error());
    if (task_runtime::is_closing()) return fail(kPipelinePausedMarker);
    // A pause acknowledged while the cover or the export was being made still holds:
    // the task stays paused and its next run finishes it.
    auto current = (*store)->get_task(task_id);
    if (!current) return fail(std::move(current.error()));
    if (*current && (*current)->status == db::TaskStatus::Paused) return {};
    if (auto marked = (*store)->mark_task_completed(task_id, inpainted_text, project_text); !marked) return marked;
    if (export_path) {
      if (auto updated = (*store)->update_task_output_path(task_id, *export_path); !updated) return updated;
    }
    if (export_failure) {
      auto updated = (*store)->update_task_progress(task_id, db::TaskStatus::Completed, 100,
                                                    kExportFailedStagePrefix + *export_failure);
      if (!updated) return updated;
    }
  }

  std::string project_id = support::new_uuid_v4();
  auto store = db->lock();
  if (!store) return fail(store.error());
  // The task is complete; its project is made again when it is first asked for.
  if (task_runtime::is_closing()) return {};
  auto project = (*store)->ensure_project_for_task(project_id, task_id, cover_text, project_text);
  if (!project) return fail(std::move(project.error()));
  return (*store)->update_project_source_image(project->id, cover_text);
}

Status finalize_pipeline_if_outputs_exist(const SharedDatabase& db, const std::string& task_id,
                                          const fs::path& work_dir) {
  fs::path project = work_dir / "project.json";
  fs::path inpainted = work_dir / "inpainted.png";
  if (!support::can_read_metadata(project) || !support::can_read_metadata(inpainted)) {
    return fail(kNoProjectMessage);
  }
  return complete_translation_task(db, task_id, inpainted, project);
}

}  // namespace pipeline
