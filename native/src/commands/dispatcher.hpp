#pragma once
// The application's handler of UI commands, installed in the shell once at start-up.
#include <span>
#include <string_view>
#include <variant>

#include "commands/args.hpp"
#include "shell/app.hpp"
#include "shell/command.hpp"
#include "state.hpp"
#include "support/result.hpp"

namespace commands {

// A command's answer: its JSON value (null for nothing), or its error text, which the UI
// receives as a bare string.
using CommandResult = Result<shell::Value>;

// One row of the command table.
struct Command {
  using WithState = CommandResult (*)(const state::AppState& state, const Args& args);
  using Stateless = CommandResult (*)(const Args& args);
  // For the commands that also need the application's shell services (the panels).
  using WithApp = CommandResult (*)(const shell::AppHandle& app, const state::AppState& state,
                                    const Args& args);

  std::string_view name;
  // A command that uses the application state is handed it, taken from the shell's
  // registry before its first argument is read.
  std::variant<WithState, Stateless, WithApp> run;
  // Runs off the main thread and answers later, so a long job never blocks the UI's
  // other calls.
  bool asynchronous = false;
};

// The application's commands.
std::span<const Command> command_table();

// Runs the command the call names and answers through its reply handle, answering true;
// answers false, leaving the call unanswered, for a name that is none of our commands
// (the shell then fails it with "Command <name> not found"). Names match byte for byte.
bool dispatch(const shell::AppHandle& app, shell::CommandCall& call);

// dispatch() over another table.
bool dispatch_in(std::span<const Command> table, const shell::AppHandle& app,
                 shell::CommandCall& call);

}  // namespace commands
