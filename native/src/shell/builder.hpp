#pragma once
// Assembling and running the application: the builder collects plug-ins and hooks, the
// App routes calls to them and runs on a backend.
#include <functional>
#include <memory>
#include <vector>

#include "shell/app.hpp"
#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/plugin.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

namespace shell {

// Runs once when the event loop is ready; a message fails start-up.
using SetupHook = std::function<Status(const AppHandle&)>;
using WindowEventHook =
    std::function<void(const AppHandle&, const Window&, const WindowEvent&)>;
// The application's commands: answers true when it handled the call, false for a name
// that is none of its commands.
using CommandHandler = std::function<bool(const AppHandle&, CommandCall&)>;

class App {
 public:
  const AppHandle& handle() const { return handle_; }
  const Context& context() const { return context_; }

  // Runs the setup hook; it runs only on the first call.
  Status setup();

  // Routes one call: "plugin:NAME|OP" to that plug-in, any other name to the command
  // handler. A call nobody handles fails with "Command <name> not found".
  void handle_call(CommandCall call);

  void window_event(const Window& window, const WindowEvent& event);

  // Runs the application on its backend until it ends, then ends the process with the
  // exit status.
  [[noreturn]] void run();

 private:
  friend class Builder;
  App(Context context, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup,
      WindowEventHook window_event, CommandHandler command_handler);

  Context context_;
  AppHandle handle_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHook window_event_;
  CommandHandler command_handler_;
};

class Builder {
 public:
  // Plug-ins are kept in registration order; a second plug-in with a taken name is
  // never reached.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(CommandHandler handler);

  App build(Context context) &&;

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHook window_event_;
  CommandHandler command_handler_;
};

}  // namespace shell
