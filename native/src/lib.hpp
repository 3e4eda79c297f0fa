#pragma once

namespace vendrel {

// Configures and runs the application shell; answers the process's exit status.
int run();

}  // namespace vendrel
