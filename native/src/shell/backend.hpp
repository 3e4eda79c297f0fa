#pragma once
// The one interface between the shell core and its backends. The core never includes a
// backend: a backend registers itself here, and while it runs it hands the core the
// window operations that the UI's shell calls need.
#include <optional>
#include <string>
#include <string_view>

#include "shell/command.hpp"
#include "support/result.hpp"

namespace shell {

class App;

struct MessageDialog {
  std::string message;
  std::string title;
  std::string kind;  // "info", "warning" or "error"
  std::string ok_label;
};

// What the shell's window, dialog, opener and event operations need from the backend
// that shows the window. A backend installs one as application state before the setup
// hook runs; every method is called on the thread that handles calls.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  virtual Status set_title(std::string_view label, const std::string& title) = 0;
  virtual Result<std::string> title(std::string_view label) = 0;
  // "light", "dark", or none to follow the system again. GTK keeps one preference for
  // the whole process, so the application's theme and the window's are the same.
  virtual Status set_theme(const std::optional<std::string>& theme) = 0;
  virtual std::optional<std::string> theme() = 0;
  // Shows a modal message; the reply answers true once it is dismissed.
  virtual void message_dialog(const MessageDialog& dialog, Reply reply) = 0;
  // Hands an address to the system's browser or mail program.
  virtual Status open_address(const std::string& address) = 0;
  // Delivers an event message ({event, payload, handlers}) to the page of a window.
  virtual void deliver_event(std::string_view label, const Value& message) = 0;
};

struct Backend {
  std::string_view name;
  // Whether the backend can run here (the window needs a display); may initialise it.
  bool (*available)();
  // Runs the application until it ends; answers the exit status.
  int (*run)(App& app);
};

// Backends register before App::run; a second one of the same name replaces nothing.
void register_backend(const Backend& backend);
const Backend* find_backend(std::string_view name);

}  // namespace shell
