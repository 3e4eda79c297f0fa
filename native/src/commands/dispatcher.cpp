#include "commands/dispatcher.hpp"

#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands/diagnostics.hpp"
#include "commands/project_save.hpp"
#include "commands/projects.hpp"
#include "commands/requests.hpp"
#include "commands/runtime.hpp"
#include "commands/settings.hpp"
#include "commands/task_control.hpp"
#include "commands/task_creation.hpp"
#include "commands/task_query.hpp"
#include "commands/task_removal.hpp"
#include "support/threads.hpp"

namespace commands {

namespace {

using state::AppState;

// Results that are records or texts go out as their JSON form; commands that answer
// nothing send null.
template <class T>
CommandResult answer(Result<T> result) {
  if (!result) return fail(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return shell::Value(nullptr);
  } else if constexpr (requires { result->has_value(); }) {
    if (!result->has_value()) return shell::Value(nullptr);
    return shell::Value(std::move(**result));
  } else {
    return shell::Value(std::move(*result));
  }
}

// Arguments are read in the order of each row; the first that cannot be read ends the
// call before the command's work starts.
constexpr std::array kCommands{
    Command{"create_translation_task",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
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
              return answer(list_translation_tasks(state, limit->value_or(kDefaultListLimit)));
            }}},
    Command{"get_translation_task",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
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
              auto project_json = args.text("projectJson");
              if (!project_json) return fail(project_json.error());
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
    Command{"get_diagnostic_log_paths",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              return get_diagnostic_log_paths(state).to_json();
            }}},
    Command{"append_diagnostic_log",
            Command::WithState{[](const AppState& state, const Args& args) -> CommandResult {
              auto category = args.text("category");
              if (!category) return fail(category.error());
              auto message = args.text("message");
              if (!message) return fail(message.error());
              append_diagnostic_log(state, *category, *message);
              return shell::Value(nullptr);
            }}},
    // Runtime and engine commands.
    Command{"is_translation_runtime_ready",
            Command::Stateless{[](const Args&) -> CommandResult {
              return shell::Value(is_translation_runtime_ready());
            }}},
    Command{"start_python_services",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              start_python_services(state);
              return shell::Value(nullptr);
            }}},
    Command{"get_engine_warmup_status",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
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
              return answer(set_runtime_setup_skipped(state, *skipped));
            }}},
    Command{"start_runtime_bundle_download",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              return answer(start_runtime_bundle_download(state));
            }}},
    Command{"get_runtime_bundle_download_progress",
            Command::WithState{[](const AppState& state, const Args&) -> CommandResult {
              return get_runtime_bundle_download_progress(state);
            }}},
};

CommandResult run_command(const Command& command, const shell::AppHandle& app,
                          const shell::Payload& payload) {
  Args args(command.name, payload);
  if (auto stateless = std::get_if<Command::Stateless>(&command.run)) return (*stateless)(args);
  auto state = app.state<AppState>();
  if (!state) return fail(state.error());
  return std::get<Command::WithState>(command.run)(**state, args);
}

void reply_with(const shell::Reply& reply, CommandResult result) {
  if (result) {
    reply.ok(*result);
  } else {
    reply.err(result.error());
  }
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

bool dispatch(const shell::AppHandle& app, shell::CommandCall& call) {
  return dispatch_in(command_table(), app, call);
}

bool dispatch_in(std::span<const Command> table, const shell::AppHandle& app,
                 shell::CommandCall& call) {
  const Command* command = nullptr;
  for (const Command& row : table) {
    if (row.name == call.name) {
      command = &row;
      break;
    }
  }
  if (!command) return false;

  if (!command->asynchronous) {
    reply_with(call.reply, run_command(*command, app, call.payload));
    return true;
  }
  // The job owns what it reads: the call is gone by the time it runs.
  auto job = [command = *command, app, payload = std::move(call.payload), reply = call.reply] {
    reply_with(reply, run_command(command, app, payload));
  };
  if (auto started = support::spawn_detached("async-command", std::move(job)); !started) {
    call.reply.err(started.error());
  }
  return true;
}

}  // namespace commands
