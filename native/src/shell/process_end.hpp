#pragma once
// How the process ends. Detached threads (task threads, service boot, a late command
// reply) may still be running when the application ends, so the process ends without
// running the destructors of shared state those threads use.
#include <string>

namespace shell {

// Flushes standard output and standard error and ends the process with `status`.
[[noreturn]] void end_process(int status);

// Writes `message` as one line on standard error and aborts the process.
[[noreturn]] void fatal(const std::string& message);

}  // namespace shell
