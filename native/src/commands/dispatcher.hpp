#pragma once
// The application's handler of UI commands, installed in the shell once at start-up.
#include "shell/app.hpp"
#include "shell/command.hpp"

namespace commands {

// Runs the command the call names and answers through its reply handle, answering true;
// answers false, leaving the call unanswered, for a name that is none of our commands
// (the shell then fails it with "Command <name> not found"). Names match byte for byte.
bool dispatch(const shell::AppHandle& app, shell::CommandCall& call);

}  // namespace commands
