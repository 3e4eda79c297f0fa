#pragma once
// Plug-ins add named operations to the shell. The UI calls operation OP of plug-in NAME
// as the command "plugin:NAME|OP".
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/command.hpp"

namespace shell {

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string_view name() const = 0;

  // Runs `operation` for the call and answers true, or answers false when the plug-in
  // has no such operation (the shell then reports the command as unknown).
  virtual bool handle(const AppHandle& app, std::string_view operation, CommandCall& call) = 0;
};

// The plug-ins the application registers (opening addresses, native message dialogs,
// text files within the grant's file scopes) and the shell's own window and event
// areas. Whatever needs a window goes through the backend's WindowSystem; headless,
// those operations fail with a text that says so.
namespace plugins {
std::unique_ptr<Plugin> opener();
std::unique_ptr<Plugin> dialog();
std::unique_ptr<Plugin> fs();
std::unique_ptr<Plugin> window();
std::unique_ptr<Plugin> event();

// The application's theme operation: {"theme": "light" | "dark" | null}.
bool set_theme(const AppHandle& app, CommandCall& call);
}  // namespace plugins

// Sends an event from native code to every listener of it in the windows' pages.
void emit(const AppHandle& app, const std::string& event, const Value& payload);
// The same, to the listeners of one window only.
void emit_to(const AppHandle& app, std::string_view label, const std::string& event,
             const Value& payload);

}  // namespace shell
