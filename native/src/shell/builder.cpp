#include "shell/builder.hpp"

#include <cstdio>
#include <unistd.h>

#include <iostream>
#include <string_view>
#include <utility>

#include "shell/backend.hpp"
#include "shell/headless.hpp"
#include "shell/platform.hpp"
#include "shell/process_end.hpp"
#include "support/env.hpp"
#include "shell/signals.hpp"

namespace shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

// The shell's own application operations, answered from the context.
class AppInfoPlugin final : public Plugin {
 public:
  explicit AppInfoPlugin(const Context& context)
      : name_(context.package_info.name),
        version_(context.package_info.version.to_string()),
        identifier_(context.config.identifier) {}

  std::string_view name() const override { return "app"; }

  bool handle(const AppHandle& app, std::string_view operation, CommandCall& call) override {
    const std::string* answer = nullptr;
    if (operation == "version") answer = &version_;
    if (operation == "name") answer = &name_;
    if (operation == "identifier") answer = &identifier_;
    if (operation == "set_app_theme") return plugins::set_theme(app, call);
    if (!answer) return false;
    call.reply.ok(*answer);
    return true;
  }

 private:
  std::string name_;
  std::string version_;
  std::string identifier_;
};

std::shared_ptr<detail::AppInner> new_app_inner() {
  auto inner = std::make_shared<detail::AppInner>();
  inner->executable = platform::current_executable().value_or(std::filesystem::path());
  return inner;
}

}  // namespace

App::App(Context context, std::vector<std::unique_ptr<Plugin>> plugins, SetupHook setup,
         WindowEventHook window_event, CommandHandler command_handler)
    : context_(std::move(context)),
      handle_(new_app_inner()),
      setup_(std::move(setup)),
      window_event_(std::move(window_event)),
      command_handler_(std::move(command_handler)) {
  handle_.manage(std::make_shared<Grant>(context_.grant));
  plugins_.push_back(std::make_unique<AppInfoPlugin>(context_));
  plugins_.push_back(plugins::window());
  plugins_.push_back(plugins::event());
  for (auto& plugin : plugins) plugins_.push_back(std::move(plugin));
}

Status App::setup() {
  SetupHook hook = std::exchange(setup_, nullptr);
  if (!hook) return {};
  return hook(handle_);
}

void App::handle_call(CommandCall call) {
  // The handler may move the reply out of the call (an asynchronous command keeps it);
  // this copy answers when nobody handled the call.
  Reply reply = call.reply;
  const std::string name = call.name;
  std::string_view name_view = name;
  // Every call is judged by the grant before anything runs, whichever transport it came by.
  std::string_view operation;
  if (name_view.starts_with(kPluginPrefix)) operation = name_view.substr(kPluginPrefix.size());
  Decision decision = decide(context_.grant, operation, call.window_label, call.local);
  if (!decision.allowed) {
    reply.err(not_allowed_message(name));
    return;
  }
  call.scopes = std::move(decision.scopes);
  bool handled = false;
  if (!operation.empty()) {
    std::string_view rest = operation;
    if (auto bar = rest.find('|'); bar != std::string_view::npos) {
      std::string_view plugin_name = rest.substr(0, bar);
      for (auto& plugin : plugins_) {
        if (plugin->name() == plugin_name) {
          handled = plugin->handle(handle_, rest.substr(bar + 1), call);
          break;
        }
      }
    }
  } else if (command_handler_) {
    handled = command_handler_(handle_, call);
  }
  if (!handled) reply.err("Command " + name + " not found");
}

void App::window_event(const Window& window, const WindowEvent& event) {
  if (window_event_) window_event_(handle_, window, event);
}

void App::run() {
  // TOLVANE_SHELL chooses; unset, the window runs when it is built and a display is there.
  auto choice = env::get("TOLVANE_SHELL");
  const Backend* window = find_backend("window");
  auto refuse = [](const std::string& why) {
    std::fprintf(stderr, "Failed to start the application: %s\n", why.c_str());
    end_process(1);
  };
  if (!choice) {
    if (window && window->available()) end_process(window->run(*this));
    // Whoever started the application expecting a window learns where it went and what
    // the application now reads and writes.
    std::fputs("no window can be opened here; running headless: JSON lines on standard input and output\n",
               stderr);
    std::fflush(stderr);
  } else if (*choice == "window") {
    if (!window) refuse("this build has no window backend (TOLVANE_SHELL=window)");
    if (!window->available()) refuse("the window cannot open: no display could be opened");
    end_process(window->run(*this));
  } else if (*choice != "headless") {
    refuse("TOLVANE_SHELL must be \"headless\" or \"window\"");
  }
  // SIGTERM and SIGINT become a close request, so they end the application as a
  // close does (an orderly end) instead of in the middle of a write.
  int close_signals = open_close_signal_fd();
  end_process(run_headless(*this, STDIN_FILENO, close_signals, std::cout));
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}

App Builder::build(Context context) && {
  return App(std::move(context), std::move(plugins_), std::move(setup_), std::move(window_event_),
             std::move(command_handler_));
}

}  // namespace shell
