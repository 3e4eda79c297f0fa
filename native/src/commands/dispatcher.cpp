#include "commands/dispatcher.hpp"

namespace commands {

// The command table: no command is registered yet, so every name is unknown to us.
bool dispatch(const shell::AppHandle&, shell::CommandCall&) { return false; }

}  // namespace commands
