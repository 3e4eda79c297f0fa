/*
 * Implements the window, event, dialog, opener and fs plug-ins, the theme operation and native
 * event sending. Each handle reads its arguments from the call's JSON object, replies through
 * call.reply and answers true, or answers false without replying for an operation it lacks.
 * Operations that need a screen go through the WindowSystem held in the app state, and fail when
 * it holds none. Event listeners live in one EventListeners object in the app state, filled by
 * listen and unlisten and read by deliver. The opener and fs plug-ins check the grant's scopes
 * before touching an address or a file.
 */
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/backend.hpp"
#include "shell/grant.hpp"
#include "shell/plugin.hpp"
#include "shell/scope.hpp"
#include "support/file_io.hpp"
#include "support/json_read.hpp"
#include "support/text.hpp"

namespace shell {

namespace {

using nlohmann::json;

// A byte payload, or JSON that is no object, reads as an empty object, so every key then counts as
// missing.
const json& args_of(const CommandCall& call) {
  static const json empty = json::object();
  if (auto* args = std::get_if<json>(&call.payload); args && args->is_object()) return *args;
  return empty;
}

// An absent key gets the missing-field text; a present value that read_string refuses gets the
// "invalid args" text naming the key.
Result<std::string> string_arg(const CommandCall& call, const char* key) {
  const json& args = args_of(call);
  auto value = args.find(key);
  if (value == args.end()) return fail(json_read::missing_field(key));
  auto text = json_read::read_string(*value);
  if (!text) return fail("invalid args `" + std::string(key) + "` for command: " + text.error());
  return text;
}

// Absent and null both mean "not given"; only a present, non-null value must be a string.
Result<std::optional<std::string>> optional_string_arg(const CommandCall& call, const char* key) {
  const json& args = args_of(call);
  auto value = args.find(key);
  if (value == args.end() || value->is_null()) return std::optional<std::string>{};
  auto text = json_read::read_string(*value);
  if (!text) return fail("invalid args `" + std::string(key) + "` for command: " + text.error());
  return std::optional<std::string>{std::move(*text)};
}

// Answers the call with the result: the value, or the error text.
template <class T>
void answer(CommandCall& call, const Result<T>& result) {
  // A void result that succeeded replies null.
  if (!result) {
    call.reply.err(result.error());
  } else if constexpr (std::is_void_v<T>) {
    call.reply.ok(nullptr);
  } else {
    call.reply.ok(*result);
  }
}

Result<std::shared_ptr<WindowSystem>> window_system(const AppHandle& app) {
  auto windows = app.state<WindowSystem>();
  if (!windows) return fail("this operation needs the window; the application runs headless");
  return windows;
}

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(const AppHandle& app, std::string_view operation, CommandCall& call) override {
    if (operation == "set_title") {
      // The argument is checked before the window system, so a missing value is reported ahead of
      // a missing window system.
      auto title = string_arg(call, "value");
      auto windows = window_system(app);
      if (!title) answer(call, Status(fail(title.error())));
      else if (!windows) answer(call, Status(fail(windows.error())));
      else answer(call, (*windows)->set_title(call.window_label, *title));
      return true;
    }
    if (operation == "title") {
      auto windows = window_system(app);
      if (!windows) answer(call, Status(fail(windows.error())));
      else answer(call, (*windows)->title(call.window_label));
      return true;
    }
    if (operation == "set_theme") return plugins::set_theme(app, call);
    if (operation == "theme") {
      auto windows = window_system(app);
      if (!windows) answer(call, Status(fail(windows.error())));
      else if (auto theme = (*windows)->theme()) call.reply.ok(*theme);
      else call.reply.ok(nullptr);
      return true;
    }
    return false;
  }
};

// Which page handlers listen to which event, by window.
struct EventListeners {
  // Every listen takes the next id, so ids never repeat within this object, whatever window or
  // event they belong to.
  std::mutex mutex;
  std::uint64_t next_id = 1;
  // Window label, then event name, then the handler ids listening there.
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>>, std::less<>> by_window;
};

std::shared_ptr<EventListeners> listeners_of(const AppHandle& app) {
  // Every use calls manage and then reads the EventListeners back from the app state; listen,
  // unlisten and deliver all reach the listeners through here.
  app.manage(std::make_shared<EventListeners>());
  return *app.state<EventListeners>();
}

void deliver(const AppHandle& app, std::optional<std::string_view> only_label, const std::string& event,
             const Value& payload) {
  auto windows = app.state<WindowSystem>();
  // With no window system the event is dropped without a reply or error.
  if (!windows) return;
  auto listeners = listeners_of(app);
  // Targets are copied under the lock and delivered after it is released, so deliver_event never
  // runs while the listeners mutex is held.
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> targets;
  {
    std::lock_guard lock(listeners->mutex);
    for (const auto& [label, events] : listeners->by_window) {
      if (only_label && label != *only_label) continue;
      auto handlers = events.find(event);
      // Sets that unlisten left empty stay in the map and are skipped here.
      if (handlers == events.end() || handlers->second.empty()) continue;
      targets.emplace_back(label, std::vector<std::uint64_t>(handlers->second.begin(), handlers->second.end()));
    }
  }
  for (const auto& [label, handlers] : targets) {
    // One message a window, e.g. {"event":"saved","payload":{...},"handlers":[3,7]}, listing every
    // handler id of that window for the event.
    Value message = Value::object();
    message["event"] = event;
    message["payload"] = payload;
    message["handlers"] = handlers;
    (*windows)->deliver_event(label, message);
  }
}

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(const AppHandle& app, std::string_view operation, CommandCall& call) override {
    if (operation == "listen") {
      auto event = string_arg(call, "event");
      // The comma answers true after the error reply, as in every handler of this file.
      if (!event) return call.reply.err(event.error()), true;
      auto listeners = listeners_of(app);
      std::lock_guard lock(listeners->mutex);
      std::uint64_t id = listeners->next_id++;
      // The first listen of a window or event creates its entries.
      listeners->by_window[call.window_label][*event].insert(id);
      call.reply.ok(id);
      return true;
    }
    if (operation == "unlisten") {
      auto event = string_arg(call, "event");
      if (!event) return call.reply.err(event.error()), true;
      const json& args = args_of(call);
      auto id = args.find("eventId");
      // A negative, fractional or non-number id is reported as a missing eventId.
      if (id == args.end() || !id->is_number_unsigned()) {
        return call.reply.err(json_read::missing_field("eventId")), true;
      }
      auto listeners = listeners_of(app);
      std::lock_guard lock(listeners->mutex);
      auto window = listeners->by_window.find(call.window_label);
      if (window != listeners->by_window.end()) {
        if (auto handlers = window->second.find(*event); handlers != window->second.end()) {
          // An unknown window, event or id still gets a null reply.
          handlers->second.erase(id->get<std::uint64_t>());
        }
      }
      call.reply.ok(nullptr);
      return true;
    }
    if (operation == "emit" || operation == "emit_to") {
      auto event = string_arg(call, "event");
      if (!event) return call.reply.err(event.error()), true;
      std::optional<std::string> target;
      if (operation == "emit_to") {
        auto label = string_arg(call, "target");
        if (!label) return call.reply.err(label.error()), true;
        target = *label;
      }
      const json& args = args_of(call);
      auto payload = args.find("payload");
      // Without a payload the listeners receive null.
      Value value = payload == args.end() ? Value(nullptr) : Value(*payload);
      deliver(app, target, *event, value);
      call.reply.ok(nullptr);
      return true;
    }
    return false;
  }
};

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool handle(const AppHandle& app, std::string_view operation, CommandCall& call) override {
    if (operation != "message") return false;
    auto message = string_arg(call, "message");
    auto title = optional_string_arg(call, "title");
    auto kind = optional_string_arg(call, "kind");
    auto ok_label = optional_string_arg(call, "okLabel");
    // All four arguments are read first; the first failure in the order message, title, kind,
    // okLabel is the one answered.
    for (const std::string* error :
         {message ? nullptr : &message.error(), title ? nullptr : &title.error(),
          kind ? nullptr : &kind.error(), ok_label ? nullptr : &ok_label.error()}) {
      if (error) return call.reply.err(*error), true;
    }
    // An absent or null kind means "info"; only info, warning and error pass.
    std::string kind_text = kind->value_or("info");
    if (kind_text != "info" && kind_text != "warning" && kind_text != "error") {
      return call.reply.err("unknown dialog kind: " + kind_text), true;
    }
    auto windows = window_system(app);
    if (!windows) return call.reply.err(windows.error()), true;
    (*windows)->message_dialog(
        MessageDialog{*message, title->value_or(""), kind_text, ok_label->value_or("")}, call.reply);
    return true;
  }
};

class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  bool handle(const AppHandle& app, std::string_view operation, CommandCall& call) override {
    if (operation != "open_url") return false;
    auto url = string_arg(call, "url");
    if (!url) return call.reply.err(url.error()), true;
    // Without a grant, or without an "opener" entry in its global scopes, every address is
    // refused.
    auto grant = app.state<Grant>();
    const Scope* scope = nullptr;
    if (grant) {
      if (auto found = (*grant)->global_scopes.find("opener"); found != (*grant)->global_scopes.end()) {
        scope = &found->second;
      }
    }
    if (!scope || !scope::address_allowed(*scope, *url)) {
      return call.reply.err("Not allowed to open url " + *url), true;
    }
    auto windows = window_system(app);
    if (!windows) return call.reply.err(windows.error()), true;
    answer(call, (*windows)->open_address(*url));
    return true;
  }
};

class FsPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "fs"; }
  bool handle(const AppHandle& app, std::string_view operation, CommandCall& call) override {
    if (operation != "read_text_file" && operation != "write_text_file" && operation != "exists") {
      return false;
    }
    auto path = string_arg(call, "path");
    if (!path) return call.reply.err(path.error()), true;
    // The plug-in's own scope and the command scopes of the grant entry that allowed the call.
    std::vector<const Scope*> scopes;
    // Without a grant the list stays empty and the scope functions get no scope at all.
    auto grant = app.state<Grant>();
    if (grant) {
      if (auto found = (*grant)->global_scopes.find("fs"); found != (*grant)->global_scopes.end()) {
        scopes.push_back(&found->second);
      }
      // call.scopes holds the command scope numbers of the grant entries that allowed the call;
      // numbers with no scope in the grant are skipped.
      for (int number : call.scopes) {
        if (auto found = (*grant)->command_scopes.find(number); found != (*grant)->command_scopes.end()) {
          scopes.push_back(&found->second);
        }
      }
    }
    auto variables = scope::path_variables(app);
    if (operation == "exists") {
      auto found = scope::exists(*path, scopes, variables);
      if (!found) return call.reply.err(found.error().message), true;
      call.reply.ok(*found);
      return true;
    }
    if (operation == "read_text_file") {
      auto fd = scope::open_for_reading(*path, scopes, variables);
      if (!fd) return call.reply.err(fd.error().message), true;
      auto contents = scope::read_all(*fd);
      if (!contents) return call.reply.err(contents.error()), true;
      // Bytes that are not UTF-8 are replaced rather than failing the read.
      call.reply.ok(support::lossy_utf8(*contents));
      return true;
    }
    // Only write_text_file is left here; contents is checked before the file is opened for
    // writing, so a call without it fails before any open.
    auto contents = string_arg(call, "contents");
    if (!contents) return call.reply.err(contents.error()), true;
    auto fd = scope::open_for_writing(*path, scopes, variables);
    if (!fd) return call.reply.err(fd.error().message), true;
    // A failed or partial write replies with the path named.
    if (!support::write_all(fd->get(), *contents)) {
      return call.reply.err("failed to write " + *path), true;
    }
    call.reply.ok(nullptr);
    return true;
  }
};

}  // namespace

namespace plugins {

std::unique_ptr<Plugin> opener() { return std::make_unique<OpenerPlugin>(); }
std::unique_ptr<Plugin> dialog() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> fs() { return std::make_unique<FsPlugin>(); }
std::unique_ptr<Plugin> window() { return std::make_unique<WindowPlugin>(); }
std::unique_ptr<Plugin> event() { return std::make_unique<EventPlugin>(); }

// Null or absent theme is passed on as none; any given text other than light or dark is refused
// before the window system is asked.
bool set_theme(const AppHandle& app, CommandCall& call) {
  auto theme = optional_string_arg(call, "theme");
  if (!theme) return call.reply.err(theme.error()), true;
  if (*theme && **theme != "light" && **theme != "dark") {
    return call.reply.err("unknown theme: " + **theme), true;
  }
  auto windows = window_system(app);
  if (!windows) return call.reply.err(windows.error()), true;
  answer(call, (*windows)->set_theme(*theme));
  return true;
}

}  // namespace plugins

// Delivers to the listeners of every window, where emit_to below limits it to one label.
void emit(const AppHandle& app, const std::string& event, const Value& payload) {
  deliver(app, std::nullopt, event, payload);
}

void emit_to(const AppHandle& app, std::string_view label, const std::string& event,
             const Value& payload) {
  deliver(app, label, event, payload);
}

}  // namespace shell
