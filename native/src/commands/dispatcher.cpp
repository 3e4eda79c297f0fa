/*
 * Routes each IPC command call by name to a row of one constant table. The row reads its arguments
 * through Args, runs the command against the shared AppState, and turns the typed Result into the
 * JSON value or error message sent through the call's reply. dispatch_in finds the row by a linear
 * scan. Synchronous rows run and reply on the calling thread. The asynchronous row runs on a
 * detached thread that owns copies of the payload, repeated keys and reply. Rows are stateless,
 * state-taking, or app-and-state, and only the last two look up the state first.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands/data_dir.hpp"
#include "commands/diagnostics.hpp"
#include "commands/inpaint.hpp"
#include "commands/panels.hpp"
#include "commands/project_save.hpp"
#include "commands/projects.hpp"
#include "commands/requests.hpp"
#include "commands/runtime.hpp"
#include "commands/settings.hpp"
#include "commands/task_control.hpp"
#include "commands/task_creation.hpp"
#include "commands/task_query.hpp"
#include "commands/task_removal.hpp"
#include "file_access.hpp"
#include "security_scope.hpp"
#include "support/threads.hpp"

namespace commands {

namespace {

using state::AppState;

// Results that are records or texts go out as their JSON form; commands that answer
// nothing send null.
template <class T>
CommandResult answer(Result<T> result) {
  // A failure passes its message through unchanged; Args and the commands have already worded it,
  // so nothing is added here.
  if (!result) return fail(std::move(result.error()));
  // Commands returning Result<void> answer JSON null.
  if constexpr (std::is_void_v<T>) {
    return shell::Value(nullptr);
  } else if constexpr (requires { result->has_value(); }) {
    if (!result->has_value()) return shell::Value(nullptr);
    return shell::Value(std::move(**result));
  } else {
    // Every other T must be convertible to shell::Value, or the template fails to compile for that
    // row.
    return shell::Value(std::move(*result));
  }
}

// File contents go out as arrays of integers 0 to 255.
CommandResult answer_bytes(Result<std::string> bytes) {
  // A failed read sends its error, not an empty array.
  if (!bytes) return fail(std::move(bytes.error()));
  shell::Value array = shell::Value::array();
  auto& elements = array.get_ref<shell::Value::array_t&>();
  // One element per byte, so reserving the size up front avoids regrowth on large files.
  elements.reserve(bytes->size());
  // Each byte is read as unsigned char, so bytes above 127 come out as 128 to 255 rather than
  // negative: the byte 0xFF becomes 255, not -1.
  for (unsigned char byte : *bytes) elements.emplace_back(static_cast<std::uint8_t>(byte));
  return array;
}

// Views the byte vector as characters without copying. The view lives only as long as the vector,
// which holds because each caller passes it straight into the command while the vector is still in
// scope.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Arguments are read in the order of each row; the first that cannot be read ends the
// call before the command's work starts.
constexpr std::array kCommands{
    Command{"create_translation_task",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              // The whole request object is parsed by its reader. Its failure, or a missing key,
              // comes back in the Args error form naming "request".
              auto request = args.required("request", read_create_translation_task_request);
              if (!request) return fail(request.error());
              return answer(create_translation_task(state, *request));
            }}},
    Command{"create_translation_task_from_path",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto request = args.required("request", read_create_translation_task_from_path_request);
              if (!request) return fail(request.error());
              return answer(create_translation_task_from_path(state, *request));
            }}},
    Command{"list_translation_tasks",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto limit = args.optional_integer("limit");
              if (!limit) return fail(limit.error());
              // A "limit" that is absent or null lists kDefaultListLimit entries; a present value
              // that read_i32 rejects fails the call instead.
              return answer(list_translation_tasks(state, limit->value_or(kDefaultListLimit)));
            }}},
    Command{"get_translation_task",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              // "taskId" must be present and a string; null fails as the wrong kind rather than as
              // missing.
              auto task_id = args.text("taskId");
              if (!task_id) return fail(task_id.error());
              return answer(get_translation_task(state, *task_id));
            }}},
    Command{"pause_translation_task",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto task_id = args.text("taskId");
              if (!task_id) return fail(task_id.error());
              return answer(pause_translation_task(state, *task_id));
            }}},
    Command{"resume_translation_task",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto task_id = args.text("taskId");
              if (!task_id) return fail(task_id.error());
              return answer(resume_translation_task(state, *task_id));
            }}},
    Command{"retry_translation_task",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto task_id = args.text("taskId");
              if (!task_id) return fail(task_id.error());
              return answer(retry_translation_task(state, *task_id));
            }}},
    Command{"pause_translation_tasks",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto status_filter = args.optional("statusFilter", json_read::read_string);
              if (!status_filter) return fail(status_filter.error());
              // An absent or null "statusFilter" is passed on as an empty optional; a present
              // non-string fails before the command runs.
              return answer(pause_translation_tasks(state, *status_filter));
            }}},
    Command{"resume_translation_tasks",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto status_filter = args.optional("statusFilter", json_read::read_string);
              if (!status_filter) return fail(status_filter.error());
              return answer(resume_translation_tasks(state, *status_filter));
            }}},
    Command{"retry_translation_tasks",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto status_filter = args.optional("statusFilter", json_read::read_string);
              if (!status_filter) return fail(status_filter.error());
              return answer(retry_translation_tasks(state, *status_filter));
            }}},
    Command{"delete_translation_task",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto task_id = args.text("taskId");
              if (!task_id) return fail(task_id.error());
              return answer(delete_translation_task(state, *task_id));
            }}},
    Command{"clear_translation_tasks",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto status_filter = args.optional("statusFilter", json_read::read_string);
              if (!status_filter) return fail(status_filter.error());
              return answer(clear_translation_tasks(state, *status_filter));
            }}},
    Command{"get_project",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto project_id = args.text("projectId");
              if (!project_id) return fail(project_id.error());
              return answer(get_project(state, *project_id));
            }}},
    Command{"list_projects",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto limit = args.optional_integer("limit");
              if (!limit) return fail(limit.error());
              // Same limit rule as list_translation_tasks: absent or null falls back to
              // kDefaultListLimit.
              return answer(list_projects(state, limit->value_or(kDefaultListLimit)));
            }}},
    Command{"read_project",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto project_id = args.text("projectId");
              if (!project_id) return fail(project_id.error());
              return answer(read_project(state, *project_id));
            }}},
    Command{"get_project_for_task",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto task_id = args.text("taskId");
              if (!task_id) return fail(task_id.error());
              return answer(get_project_for_task(state, *task_id));
            }}},
    Command{"read_task_project",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto task_id = args.text("taskId");
              if (!task_id) return fail(task_id.error());
              return answer(read_task_project(state, *task_id));
            }}},
    Command{"delete_project",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto project_id = args.text("projectId");
              if (!project_id) return fail(project_id.error());
              return answer(delete_project(state, *project_id));
            }}},
    Command{"save_project",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto project_id = args.text("projectId");
              if (!project_id) return fail(project_id.error());
              // "projectJson" is taken as text, not parsed here; save_project receives the string
              // as sent.
              auto project_json = args.text("projectJson");
              if (!project_json) return fail(project_json.error());
              // The cover is optional: absent or null gives no bytes, otherwise it must pass
              // read_bytes.
              auto cover_png = args.optional("coverPngBytes", json_read::read_bytes);
              if (!cover_png) return fail(cover_png.error());
              return answer(save_project(state, *project_id, *project_json, *cover_png));
            }}},
    Command{"sync_ui_language",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto language = args.text("language");
              if (!language) return fail(language.error());
              return answer(sync_ui_language(state, *language));
            }}},
    // Batch creation, settings, data-directory files, file panels, local inpainting.
    Command{"create_batch_translation_tasks",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto request = args.required("request", read_create_batch_translation_request);
              if (!request) return fail(request.error());
              return answer(create_batch_translation_tasks(state, *request));
            }}},
    Command{"get_app_config",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              // No arguments are read, so any payload, even a bytes payload, is accepted.
              return answer(get_app_config(state));
            }}},
    Command{"set_app_config",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              // The reader is a lambda so it can pass the call's repeated keys and the "/config"
              // prefix, letting read_app_config find duplicates inside the config by their
              // pointers relative to the arguments.
              auto config = args.required("config", [&](const nlohmann::json& value) {
                return db::read_app_config(value, args.repeated_keys(), "/config");
              });
              if (!config) return fail(config.error());
              return answer(set_app_config(state, *config));
            }}},
    Command{"get_app_data_dir",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              // get_app_data_dir cannot fail, so its text is sent without answer.
              return shell::Value(get_app_data_dir(state));
            }}},
    Command{"read_data_dir_file",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto path = args.text("path");
              if (!path) return fail(path.error());
              // The file goes out as an array of byte values, not as text.
              return answer_bytes(read_data_dir_file(state, *path));
            }}},
    Command{"write_data_dir_file",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto path = args.text("path");
              if (!path) return fail(path.error());
              auto bytes = args.required("bytes", json_read::read_bytes);
              if (!bytes) return fail(bytes.error());
              // The bytes stay owned by this lambda; as_text only views them for the length of the
              // write.
              return answer(write_data_dir_file(state, *path, as_text(*bytes)));
            }}},
    Command{"download_url_to_local",
            Command::Stateless{[](const Args& args) -> CommandResult {
              // Stateless: no app state is looked up, because download_url_to_local finds the data
              // directory through the registry itself.
              auto url = args.text("url");
              if (!url) return fail(url.error());
              auto destination = args.text("destination");
              if (!destination) return fail(destination.error());
              return answer(download_url_to_local(*url, *destination));
            }}},
    Command{"remap_data_dir_path",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto path = args.text("path");
              if (!path) return fail(path.error());
              return answer(remap_data_dir_path(state, *path));
            }}},
    Command{"pick_security_scoped_image_files",
            Command::WithApp{[](const shell::AppHandle& app, const AppState&, const Args& args) -> CommandResult {
              auto multiple = args.optional("multiple", json_read::read_bool);
              if (!multiple) return fail(multiple.error());
              auto panels = security_scope::panel_provider(app);
              // "multiple" defaults to true when absent or null. The panel provider is held in
              // `panels` for the whole pick, and only its raw pointer is passed on.
              return answer(pick_security_scoped_image_files(panels.get(), multiple->value_or(true)));
            }}},
    Command{"save_security_scoped_bytes",
            Command::WithApp{[](const shell::AppHandle& app, const AppState&, const Args& args) -> CommandResult {
              auto bytes = args.required("bytes", json_read::read_bytes);
              if (!bytes) return fail(bytes.error());
              auto default_name = args.text("defaultName");
              if (!default_name) return fail(default_name.error());
              // Filters are optional; duplicates inside them are checked against pointers under
              // "/filters", as for "/config".
              auto filters = args.optional("filters", [&](const nlohmann::json& value) {
                return security_scope::read_save_dialog_filters(value, args.repeated_keys(), "/filters");
              });
              if (!filters) return fail(filters.error());
              auto panels = security_scope::panel_provider(app);
              // Arguments are read bytes, defaultName, filters in that order, so a bad "bytes" is
              // reported even when the other two are also bad.
              return answer(save_security_scoped_bytes(panels.get(), as_text(*bytes), *default_name, *filters));
            }}},
    Command{"open_files_and_folders_privacy_settings",
            Command::Stateless{[](const Args&) -> CommandResult {
              // Needs neither state nor arguments, so it runs even when the app state cannot be
              // found.
              return answer(file_access::open_files_and_folders_privacy_settings());
            }}},
    Command{"pick_security_scoped_directory",
            Command::WithApp{[](const shell::AppHandle& app, const AppState&, const Args&) -> CommandResult {
              auto panels = security_scope::panel_provider(app);
              return answer(pick_security_scoped_directory(panels.get()));
            }}},
    Command{"read_security_scoped_file",
            Command::Stateless{[](const Args& args) -> CommandResult {
              auto path = args.text("path");
              if (!path) return fail(path.error());
              // Stateless, so the path is not confined to the data directory here; what
              // read_security_scoped_file allows is up to it.
              return answer_bytes(read_security_scoped_file(*path));
            }}},
    Command{"register_security_scoped_paths",
            Command::WithState{[](const AppState&, const Args& args) -> CommandResult {
              // Plain paths need no access grant: the list is read and let go.
              auto paths = args.required("paths", json_read::read_strings);
              // The list must still pass read_strings, so a wrong shape fails the call even though
              // the result is dropped.
              if (!paths) return fail(paths.error());
              // Answers null on success.
              return shell::Value(nullptr);
            }}},
    Command{"inpaint_image_local",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto image_path = args.text("imagePath");
              if (!image_path) return fail(image_path.error());
              auto mask_path = args.text("maskPath");
              if (!mask_path) return fail(mask_path.error());
              auto output_path = args.text("outputPath");
              if (!output_path) return fail(output_path.error());
              auto model = args.optional("model", json_read::read_string);
              if (!model) return fail(model.error());
              // The only row marked asynchronous, so this call runs on a detached thread and
              // replies from there. Three paths and an optional model name go to the state's
              // Python services.
              return answer(inpaint_image_local(state.python_services, *image_path, *mask_path,
                                                *output_path, *model));
            }},
            /*asynchronous=*/true},
    Command{"get_diagnostic_log_paths",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              // A plain record that cannot fail; it is sent as its JSON form directly.
              return get_diagnostic_log_paths(state).to_json();
            }}},
    Command{"append_diagnostic_log",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto category = args.text("category");
              if (!category) return fail(category.error());
              auto message = args.text("message");
              if (!message) return fail(message.error());
              append_diagnostic_log(state, *category, *message);
              // append_diagnostic_log reports nothing back, so the call always answers null once
              // both texts are read.
              return shell::Value(nullptr);
            }}},
    // Cloud engine: cloud task creation and the release check.
    Command{"create_cloud_translation_tasks",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto request = args.required("request", read_create_cloud_translation_tasks_request);
              if (!request) return fail(request.error());
              // The parsed request is moved into the command rather than copied.
              return answer(create_cloud_translation_tasks(state, std::move(*request)));
            }}},
    Command{"check_app_release",
            Command::Stateless{[](const Args&) -> CommandResult { return answer(check_app_release()); }}},
    // Runtime and engine commands.
    Command{"is_translation_runtime_ready",
            Command::Stateless{[](const Args&) -> CommandResult {
              // The readiness flag goes out as a JSON boolean.
              return shell::Value(is_translation_runtime_ready());
            }}},
    Command{"start_python_services",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              start_python_services(state);
              // Starting the services reports no failure here, so the call answers null.
              return shell::Value(nullptr);
            }}},
    Command{"get_engine_warmup_status",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              // The status is returned as is and must convert to CommandResult itself; it does not
              // pass through answer.
              return get_engine_warmup_status(state);
            }}},
    Command{"get_runtime_setup_state",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              return get_runtime_setup_state(state);
            }}},
    Command{"set_runtime_setup_skipped",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto skipped = args.required("skipped", json_read::read_bool);
              if (!skipped) return fail(skipped.error());
              // "skipped" is required: absent or null fails the call rather than defaulting.
              return answer(set_runtime_setup_skipped(state, *skipped));
            }}},
    Command{"start_runtime_bundle_download",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              // Only starts the download; get_runtime_bundle_download_progress is the call that
              // reports how it goes.
              return answer(start_runtime_bundle_download(state));
            }}},
    Command{"get_runtime_bundle_download_progress",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              return get_runtime_bundle_download_progress(state);
            }}},
};

CommandResult run_command(const Command& command, const shell::AppHandle& app,
                          const shell::Payload& payload,
                          const std::vector<json_read::DuplicateKey>& repeated_keys) {
  // Args borrows the command name, the payload and the repeated keys, so all three must outlive
  // this call. The synchronous path keeps them in `call` and the async path keeps them in the job.
  Args args(command.name, payload, repeated_keys);
  // Stateless rows skip the state lookup, so they still run when app.state fails.
  if (auto stateless = std::get_if<Command::Stateless>(&command.run)) return (*stateless)(args);
  auto state = app.state<AppState>();
  // A missing state fails the call before any argument is read.
  if (!state) return fail(state.error());
  if (auto with_app = std::get_if<Command::WithApp>(&command.run)) return (*with_app)(app, **state, args);
  // A row that is neither Stateless nor WithApp is taken as WithState; std::get throws
  // std::bad_variant_access if the variant holds some other alternative.
  return std::get<Command::WithState>(command.run)(**state, args);
}

// Exactly one of ok or err is sent per call, carrying the JSON value or the error text.
void reply_with(const shell::Reply& reply, CommandResult result) {
  if (result) {
    reply.ok(*result);
  } else {
    reply.err(result.error());
  }
}

}  // namespace

// A span over the static array, valid for the life of the program.
std::span<const Command> command_table() { return kCommands; }

bool dispatch(const shell::AppHandle& app, shell::CommandCall& call) {
  // Production calls go through the fixed table; dispatch_in takes any table, so another table can
  // be routed the same way.
  return dispatch_in(command_table(), app, call);
}

bool dispatch_in(std::span<const Command> table, const shell::AppHandle& app,
                 shell::CommandCall& call) {
  const Command* command = nullptr;
  // The scan stops at the first row whose name matches, so if two rows shared a name, the later
  // one could never be reached.
  for (const Command& row : table) {
    if (row.name == call.name) {
      command = &row;
      break;
    }
  }
  // False means the name is unknown: the reply is left untouched so the caller can handle or
  // reject the call.
  if (!command) return false;

  // Synchronous rows run and reply before dispatch returns.
  if (!command->asynchronous) {
    reply_with(call.reply, run_command(*command, app, call.payload, call.repeated_keys));
    return true;
  }
  // The job owns what it reads: the call is gone by the time it runs.
  auto job = [command = *command, app, payload = std::move(call.payload),
              repeated_keys = std::move(call.repeated_keys), reply = call.reply] {
    // The copied row, app handle, moved payload and keys, and copied reply are all the job
    // touches, so nothing refers back to `call`.
    reply_with(reply, run_command(command, app, payload, repeated_keys));
  };
  // If the thread cannot start, the call is answered at once with the spawn error, so the UI is
  // not left waiting.
  if (auto started = support::spawn_detached("async-command", std::move(job)); !started) {
    call.reply.err(started.error());
  }
  // True whenever the name matched, whether the reply has been sent yet or will come from the job.
  return true;
}

}  // namespace commands
