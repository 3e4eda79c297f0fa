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

// The plug-ins the application registers. Their operations (opening addresses in the
// system browser, native message dialogs, file-system access) belong to the window
// backend; without it they are registered under their names and handle nothing.
namespace plugins {
std::unique_ptr<Plugin> opener();
std::unique_ptr<Plugin> dialog();
std::unique_ptr<Plugin> fs();
}  // namespace plugins

}  // namespace shell
