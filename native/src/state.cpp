#include "state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app_log.hpp"
#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "cloud_task.hpp"
#include "file_access.hpp"
#include "output.hpp"
#include "lib.hpp"
#include "pipeline.hpp"
#include "process_command.hpp"
#include "support/env.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace state {

// ---------------------------------------------------------------------------------------
// Start-up

Status migrate_legacy_database(const fs::path& data_dir) {
  const fs::path current = data_dir / "app.db";
  const fs::path legacy = data_dir / "tasks.db";
  if (support::can_read_metadata(current) || !support::can_read_metadata(legacy)) return {};
  // The journal companions hold committed rows that are not in the main file yet (WAL),
  // or the undo record of an interrupted write: they move with it, before it, so a crash
  // in between never leaves app.db without its journal.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path companion = legacy;
    companion += suffix;
    if (!support::can_read_metadata(companion)) continue;
    fs::path target = current;
    target += suffix;
    std::error_code ec;
    fs::rename(companion, target, ec);
    if (ec) return fail(support::error_code_text(ec));
  }
  std::error_code ec;
  fs::rename(legacy, current, ec);
  if (ec) return fail(support::error_code_text(ec));
  return {};
}

Result<std::optional<DataDirLock>> DataDirLock::acquire(const fs::path& data_dir) {
  const fs::path file = data_dir / kFileName;
  // Close-on-exec: a child holding a copy would keep the data directory locked after
  // the application has gone.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(support::path_to_text(file) + ": " + support::last_os_error_text());
  DataDirLock lock(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(support::path_to_text(file) + ": " + support::last_os_error_text());
  if (!S_ISREG(info.st_mode)) return fail(support::path_to_text(file) + ": not a regular file");
  if ((info.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<DataDirLock>();
    return fail(support::path_to_text(file) + ": " + support::last_os_error_text());
  }
  return std::optional<DataDirLock>(std::move(lock));
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<AppState> AppState::create(fs::path data_dir, const shell::AppHandle& app) {
  // Taken before the store opens and kept by the state until the process ends.
  std::shared_ptr<const DataDirLock> data_dir_lock;
  if (auto acquired = DataDirLock::acquire(data_dir); !acquired) {
    app_log::append_log(data_dir, "startup", "data directory lock failed: " + acquired.error());
  } else if (*acquired) {
    data_dir_lock = std::make_shared<const DataDirLock>(std::move(**acquired));
  }
  if (auto moved = migrate_legacy_database(data_dir); !moved) return fail(moved.error());
  auto opened = db::TaskDatabase::open(data_dir / "app.db");
  if (!opened) return fail(opened.error());
  auto services = python_services::PythonServiceManager::create();
  // The services boot in the background; start-up never waits for them. Without a ready
  // runtime they stay stopped until the runtime installation starts them.
  if (pipeline::is_python_runtime_ready()) {
    python_services::PythonServiceManager::start_background(services);
  }
  auto database = std::make_shared<Poisonable<db::TaskDatabase>>(std::move(*opened));
  auto runtime_setup =
      std::make_shared<runtime::setup::RuntimeSetupManager>(runtime::installer::new_download_progress_handle());
  auto pipelines = task_runtime::PipelineRuntime::create();
  auto task_queue = std::make_shared<queue::TaskQueue>(app, database, services, pipelines);
  return AppState{std::move(data_dir),      std::move(database),      std::move(services),
                  std::move(task_queue),    std::move(runtime_setup), std::move(pipelines),
                  std::move(data_dir_lock)};
}

void recover_interrupted_tasks(const AppState& state) {
  auto recovered = vendrel::recover_interrupted_tasks(*state.db, *state.pipelines);
  for (const auto& failure : recovered.failures) {
    app_log::append_log(state.data_dir, "startup", "recovery of an interrupted task failed: " + failure);
  }
  app_log::append_log(state.data_dir, "startup",
                      "recovered_tasks=" + std::to_string(recovered.requeued + recovered.paused) +
                          " requeued=" + std::to_string(recovered.requeued) +
                          " paused=" + std::to_string(recovered.paused) +
                          " failed=" + std::to_string(recovered.failures.size()));
}

void finish_store(const std::shared_ptr<AppState>& state) {
  auto store = state->db->lock();
  if (!store) return;
  if (auto copied = (*store)->checkpoint(); !copied) {
    app_log::append_log(state->data_dir, "shutdown", "checkpoint of app.db failed: " + copied.error());
  }
  // Who may hold the store at this point: the state (once in the registry, once in the
  // caller), the queue (owned by the state, and held by every task thread while it
  // runs) and the state's and the queue's handles to the store. Anything beyond that is
  // a thread still at work, and the store stays open for it.
  bool shared = state.use_count() > 2 || state->queue.use_count() > 1 || state->db.use_count() > 2;
  if (shared) return;
  (*store)->close();
  // Nothing reaches the closed connection: a late caller finds the lock poisoned, which
  // every user of the store already treats as a store that cannot be used.
  state->db->poison();
}

Status init_app_state(const shell::AppHandle& app) {
  if (auto initialized = app_paths::init_app_paths(app); !initialized) return initialized;

  // Development files beside the source tree; an installed application has neither.
  const fs::path source_dir(VENDREL_SOURCE_DIR);
  load_env_file(source_dir / "../.env");
  load_env_file(source_dir / "../python/.env");

  auto paths = app_paths::app_paths();
  if (!paths) return fail(paths.error());
  const fs::path& data_dir = paths->data_dir;

  cloud_api::init_cloud_api_base_url(data_dir);
  app_log::log_startup_diagnostics(data_dir);

  auto created = AppState::create(data_dir, app);
  if (!created) return fail(created.error());
  auto app_state = std::make_shared<AppState>(std::move(*created));
  app.manage(app_state);
  // Before the first dispatch, so that tasks an earlier process left active no longer
  // count against the limit. A second instance leaves them to the one that holds the
  // data directory, which may be running them right now.
  if (app_state->data_dir_lock) {
    recover_interrupted_tasks(*app_state);
  } else {
    app_log::append_log(data_dir, "startup",
                        "data directory held by another instance: tasks left active are not recovered");
  }
  // Tasks that were waiting when the application last ended may start right away; a
  // local one claimed while the services still boot waits for that boot.
  queue::TaskQueue::dispatch_pending(app_state->queue);
  return {};
}

void on_window_event(const shell::AppHandle& app, const shell::Window& /*window*/,
                     const shell::WindowEvent& event) {
  auto registered = app.state<AppState>();
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested:
      if (registered) {
        stop_children_for_close(**registered);
      } else {
        process_command::stop_all_children();
      }
      break;
    case shell::WindowEventKind::Destroyed:
      // The only window is gone, and with it the application: the process ends without
      // running destructors of shared state, so the store's log is copied into app.db
      // here, after every child is gone and no task thread writes any more.
      if (registered) finish_store(*registered);
      break;
    default:
      break;
  }
}

void stop_children_for_close(const AppState& app_state) {
  // Task threads stop writing first: the runs killed below would otherwise be recorded
  // as failed ("signal: 9"). Their tasks stay active, for the next start to take up.
  task_runtime::begin_closing();
  { auto settled = app_state.db->lock(); }  // a write that began before the flag is over
  app_state.python_services->shutdown();
  // Running pipelines and renderers, and anything else still running.
  process_command::stop_all_children();
  output::discard_unfinished_covers();
}

// ---------------------------------------------------------------------------------------
// Development environment files

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMirroredKeys{{
    {"VITE_CLOUD_API_BASE_URL", "TOLVANE_CLOUD_API_BASE_URL"},
    {"VITE_CLOUD_API_BASE_URL_INTL", "TOLVANE_CLOUD_API_BASE_URL_INTL"},
    {"VITE_CLOUD_API_BASE_URL_ZH_CN", "TOLVANE_CLOUD_API_BASE_URL_ZH_CN"},
}};

void apply_env_line(std::string_view line) {
  line = support::trim(line);
  if (line.empty() || line.starts_with('#')) return;
  auto equals = line.find('=');
  if (equals == std::string_view::npos) return;

  std::string key(support::trim(line.substr(0, equals)));
  std::string_view value = support::trim(line.substr(equals + 1));
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  value = support::trim(value);
  while (value.starts_with('=')) value = support::trim_start(value.substr(1));

  // An environment cannot hold a NUL; such a line is skipped whole, mirror included.
  if (key.empty() || support::contains_nul(key) || support::contains_nul(value)) return;
  if (env::get(key)) return;
  if (value.empty()) return;
  for (const auto& [file_key, mirrored] : kMirroredKeys) {
    if (key == file_key) env::set(std::string(mirrored), std::string(value));
  }
  env::set(key, std::string(value));
}

}  // namespace

void load_env_file(fs::path path) {
  if (!support::can_read_metadata(path)) return;
  auto text = support::read_file(path);
  if (!text) return;
  load_env_text(*text);
}

void load_env_text(std::string_view text) {
  if (!support::is_valid_utf8(text)) return;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    apply_env_line(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// ---------------------------------------------------------------------------------------
// Work-directory files

namespace {

constexpr const char* kResumeFromFile = kResumeFromFileName;
constexpr const char* kPausedFile = kPausedFileName;

// The last component of a path written as text; none for an empty path, a root, "." or
// "..". Trailing separators and inner "." components do not count.
std::optional<std::string_view> last_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    if (last == "." || last == "..") return std::nullopt;
    return last;
  }
}

// The text after the last "."; none without a "." or when the only "." leads the name.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

Status check_paths(std::initializer_list<const fs::path*> paths) {
  for (const fs::path* path : paths) {
    if (auto checked = support::check_path(*path); !checked) return checked;
  }
  return {};
}

}  // namespace

Status write_task_meta(const fs::path& work_dir, std::string_view file_name) {
  if (auto checked = check_paths({&work_dir}); !checked) return checked;
  if (auto made = support::create_dir_all_status(work_dir); !made) return made;
  nlohmann::ordered_json meta = {{"fileName", std::string(file_name)}};
  return support::write_file_status(work_dir / "task.meta.json",
                                    meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<fs::path> save_source_image(const fs::path& work_dir, std::string_view file_name,
                                   std::string_view bytes) {
  std::string name = "source.png";
  if (auto component = last_component(file_name)) {
    if (auto extension = extension_of(*component); extension && support::is_valid_utf8(*extension)) {
      name = "source." + std::string(*extension);
    }
  }
  fs::path target = work_dir / name;
  if (auto checked = check_paths({&work_dir, &target}); !checked) return fail(checked.error());
  if (auto made = support::create_dir_all_status(work_dir); !made) return fail(made.error());
  if (auto written = support::write_file_status(target, bytes); !written) return fail(written.error());
  return target;
}

Result<std::pair<fs::path, std::string>> copy_source_image_from_path(const fs::path& work_dir,
                                                                     const fs::path& source) {
  if (auto checked = check_paths({&work_dir, &source}); !checked) return fail(checked.error());
  std::string source_text = support::path_to_text(source);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    return fail(std::string(file_access::kSystemSettingsCode) + ": 找不到源文件: " + source_text);
  }
  auto file_name = last_component(source.native());
  if (!file_name || !support::is_valid_utf8(*file_name)) {
    return fail("Invalid source path: " + source_text);
  }
  auto extension = extension_of(*file_name);
  auto bytes = support::read_file(source);
  if (!bytes) return fail(file_access::map_io_read_error(source, bytes.error()));
  auto stored = save_source_image(work_dir, "source." + std::string(extension.value_or("png")), *bytes);
  if (!stored) return fail(stored.error());
  return std::pair{std::move(*stored), std::string(*file_name)};
}

Status write_resume_from(const fs::path& work_dir, std::string_view stage) {
  if (auto checked = check_paths({&work_dir}); !checked) return checked;
  return support::write_file_status(work_dir / kResumeFromFile, stage);
}

Status write_pause_state(const fs::path& work_dir, std::string_view stage) {
  if (auto written = write_resume_from(work_dir, stage); !written) return written;
  return support::write_file_status(work_dir / kPausedFile, "");
}

std::optional<std::string> read_resume_from(const fs::path& work_dir) {
  if (!support::check_path(work_dir)) return std::nullopt;
  auto text = support::read_file(work_dir / kResumeFromFile);
  if (!text || !support::is_valid_utf8(*text)) return std::nullopt;
  std::string_view stage = support::trim(*text);
  if (stage.empty()) return std::nullopt;
  return std::string(stage);
}

void clear_pipeline_artifacts(const fs::path& work_dir) {
  if (!support::check_path(work_dir)) return;
  for (const char* name : {"ocr.json", "ocr_debug.png", "mask.png", "inpainted.png", "translations.json",
                           "project.json", "cover.png", kPausedFile, kResumeFromFile,
                           cloud_task::kCloudResultFileName}) {
    ::unlink((work_dir / name).c_str());  // a missing file is already what we want
  }
}

namespace {

// Whether an already resolved path lies strictly below <data_dir>/tasks.
Status judge_inside_tasks(const fs::path& data_dir, const fs::path& target, const char* refusal) {
  std::error_code ec;
  fs::path tasks = fs::canonical(data_dir / "tasks", ec);
  if (ec) return fail(support::error_code_text(ec));

  // Strictly below tasks, compared by component: tasks itself and tasks2 are refused.
  auto inner = target.begin();
  for (const fs::path& part : tasks) {
    if (inner == target.end() || *inner != part) return fail(refusal);
    ++inner;
  }
  if (inner == target.end()) return fail(refusal);
  return {};
}

}  // namespace

Status check_inside_tasks(const fs::path& data_dir, const fs::path& path, const char* refusal) {
  if (auto checked = check_paths({&data_dir, &path}); !checked) return checked;
  std::error_code ec;
  fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return fail(support::error_code_text(ec));
  return judge_inside_tasks(data_dir, target, refusal);
}

Status delete_work_dir_safely(const fs::path& data_dir, const fs::path& work_dir) {
  if (auto checked = check_paths({&data_dir, &work_dir}); !checked) return checked;
  if (!support::can_read_metadata(work_dir)) return {};
  // Resolved once: the folder judged is the folder removed. A second resolution would
  // follow a link swapped in meanwhile to wherever it now leads.
  std::error_code ec;
  fs::path target = fs::canonical(work_dir, ec);
  if (ec) return fail(support::error_code_text(ec));
  if (auto inside = judge_inside_tasks(data_dir, target, kRefuseDeleteMessage); !inside) return inside;
  if (!fs::is_directory(target, ec)) return {};
  fs::remove_all(target, ec);
  if (ec) return fail(support::error_code_text(ec));
  return {};
}

}  // namespace state
