#include "lib.hpp"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "commands/dispatcher.hpp"
#include "shell/builder.hpp"
#include "shell/plugin.hpp"
#include "shell/process_end.hpp"
#include "state.hpp"
#include "support/http.hpp"
#include "support/threads.hpp"

shell::Context run::inner(shell::EmbeddedAssets assets) {
  auto version = shell::parse_version(VENDREL_VERSION);
  if (!version) throw std::runtime_error(version.error());

  shell::Context context;
  context.config.product_name = "Vendrel";
  context.config.identifier = "com.tolvane.translate";
  context.config.version = VENDREL_VERSION;
  context.config.main_binary_name = "TolvaneTranslate";
  context.config.windows.push_back(shell::WindowConfig{
      .label = "main", .title = "Vendrel", .url = "index.html", .width = 1300, .height = 800});
  context.package_info = shell::PackageInfo{.name = "Vendrel", .version = *version};
  constexpr std::uint32_t kIconSide = 32;
  context.default_window_icon = shell::Icon{
      .rgba = std::vector<std::uint8_t>(kIconSide * kIconSide * 4, 0),  // fully transparent
      .width = kIconSide,
      .height = kIconSide};
  context.assets = assets;
  return context;
}

namespace vendrel {

namespace {

constexpr const char* kContextThreadName = "create-context";
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// The front-end build's files join the program together with the window backend that
// serves them; until then the table is empty.
shell::EmbeddedAssets embedded_ui_assets() { return shell::EmbeddedAssets{}; }

// Shared by the context creation thread and the waiting caller. The thread fills it once
// before it ends; the caller reads it only after joining, so it needs no lock.
struct ContextSlot {
  std::optional<std::variant<shell::Context, std::exception_ptr>> outcome;
};

void report_build_failure(const char* message) {
  std::fprintf(stderr, "thread '%s' failed: %s\n", kContextThreadName, message);
  std::fflush(stderr);
}

}  // namespace

shell::Context create_context(const ContextBuilder& build_context, shell::EmbeddedAssets assets) {
  auto slot = std::make_shared<ContextSlot>();
  auto body = [slot, build_context, assets] {
    try {
      slot->outcome.emplace(std::in_place_index<0>, build_context(assets));
    } catch (const std::bad_alloc&) {
      // Exhausted memory is no failed build: the thread guard reports it and aborts.
      throw;
    } catch (const std::exception& error) {
      report_build_failure(error.what());
      slot->outcome.emplace(std::in_place_index<1>, std::current_exception());
    } catch (...) {
      report_build_failure("unknown failure");
      slot->outcome.emplace(std::in_place_index<1>, std::current_exception());
    }
  };
  auto thread = support::spawn_thread(kContextThreadName, std::move(body), kContextThreadStack);
  if (!thread) shell::fatal("unable to create thread with 8MiB stack: " + thread.error());
  thread->join();

  if (!slot->outcome || slot->outcome->index() != 0) {
    std::fprintf(stderr, "failed to create the generated application context\n");
    shell::end_process(101);
  }
  return std::get<0>(std::move(*slot->outcome));
}

void run_with_context_builder(const ContextBuilder& build_context) {
  // libcurl's global set-up is not thread-safe, so it runs before any thread starts.
  if (auto ready = http::global_init(); !ready) {
    shell::fatal("failed to initialise libcurl: " + ready.error());
  }
  shell::Builder builder;
  builder.plugin(shell::plugins::opener())
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::fs())
      .setup(state::init_app_state)
      .on_window_event(state::on_window_event)
      .invoke_handler(commands::dispatch);
  shell::Context context = create_context(build_context, embedded_ui_assets());
  std::move(builder).build(std::move(context)).run();
}

void run() { run_with_context_builder(run::inner); }

}  // namespace vendrel
