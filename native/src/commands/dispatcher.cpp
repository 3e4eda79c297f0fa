#include "commands/dispatcher.hpp"

#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "commands/diagnostics.hpp"
#include "commands/requests.hpp"
#include "commands/settings.hpp"
#include "commands/task_creation.hpp"
#include "commands/task_query.hpp"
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
