#pragma once
// Start-up: the run function and the creation of the application context.
#include <functional>

#include "shell/context.hpp"

namespace run {

// The generated context builder: the application's manifest values, package information
// and default window icon, with `assets` as the source of the UI files. It unwinds only
// when one of its fixed texts fails to parse, which the texts as built in never do.
shell::Context inner(shell::EmbeddedAssets assets);

}  // namespace run

namespace vendrel {

using ContextBuilder = std::function<shell::Context(shell::EmbeddedAssets)>;

// Configures the shell, builds the application context and runs the application. The
// process ends when the application does.
[[noreturn]] void run();

// run() with another context builder; tests use it to make the build fail.
[[noreturn]] void run_with_context_builder(const ContextBuilder& build_context);

// Builds the context on its own thread ("create-context", 8 MiB stack) and waits for it.
// A builder that unwinds ends the process with status 101 after its report and one line
// of ours on standard error; exhausted memory aborts the process; a thread that cannot
// be created is fatal.
shell::Context create_context(const ContextBuilder& build_context, shell::EmbeddedAssets assets);

}  // namespace vendrel
