/*
 * Runs the application inside this process with the real window backend. The UI is test pages
 * compressed with Brotli like the build's table. run sets up a shell builder with three plugins
 * and logs setup and window events. It catches "record" to store its payload and end the run with
 * SIGTERM. It also arms a 60-second timer that ends the run the same way and marks a timeout. The
 * file compiles only when VENDREL_WINDOW is defined.
 */
#ifdef VENDREL_WINDOW
#include "helpers/window_run.hpp"

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "lib.hpp"
#include "shell/plugin.hpp"
#include "shell/window/backend.hpp"
#include "support/env.hpp"

namespace test_helpers {

namespace {
constexpr guint kGuardSeconds = 60;
}

std::vector<std::uint8_t> brotli_compress(const std::string& text) {
  // The buffer uses the encoder's worst-case size plus slack. On return, size holds the bytes
  // actually written, and the vector is cut to that length.
  std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = packed.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, packed.data());
  packed.resize(size);
  return packed;
}

WindowRun::WindowRun() {
  // WebKit and GLib read these from the C environment, not through our env module; no
  // thread runs yet, so changing it here is safe.
  const std::string home = home_.path().string();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus under Xvfb
  ::setenv("GSETTINGS_BACKEND", "memory", 1);  // nor a settings daemon (the file panels write settings)
  std::filesystem::create_directories(home_.path() / ".cache");
  // The env module keeps its own view, so it gets HOME and XDG_DATA_HOME as well.
  env::set("HOME", home);
  env::set("XDG_DATA_HOME", home + "/.local/share");
  // gtk_init_check returns false instead of exiting when there is no display, so that case becomes
  // a test failure.
  if (!gtk_init_check(nullptr, nullptr)) ADD_FAILURE() << "no display: run this suite under xvfb-run";
}

void WindowRun::add_page(const std::string& path, const std::string& text) {
  files_.emplace_back(path, brotli_compress(text));
}

void* WindowRun::main_window() {
  GList* toplevels = gtk_window_list_toplevels();
  void* found = nullptr;
  for (GList* item = toplevels; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    // A window matches when it is visible, not transient for another window, and its first child
    // is a WebKitWebView. The last match in list order wins.
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && !gtk_window_get_transient_for(window) &&
        GTK_IS_CONTAINER(window)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(window));
      // The type is looked up by name, so it is 0 until WebKit has registered it, and then no
      // window matches.
      GType web_view = g_type_from_name("WebKitWebView");
      bool has_view = children && web_view && g_type_is_a(G_OBJECT_TYPE(children->data), web_view);
      g_list_free(children);
      if (has_view) found = window;
    }
  }
  g_list_free(toplevels);
  return found;
}

int WindowRun::run() {
  // table_ is a member, so the asset table stays alive after build for the whole run.
  table_.clear();
  for (const auto& [path, bytes] : files_) table_.push_back(shell::EmbeddedFile{path, bytes});
  shell::Builder builder;
  builder.plugin(shell::plugins::opener())
      .plugin(shell::plugins::dialog())
      .plugin(shell::plugins::fs())
      .setup([this](const shell::AppHandle& app) -> Status {
        window_events_.push_back("setup");
        return setup ? setup(app) : Status{};
      })
      .on_window_event([this](const shell::AppHandle&, const shell::Window& window, const shell::WindowEvent& event) {
        window_events_.push_back(window.label + ":" +
                                 (event.kind == shell::WindowEventKind::CloseRequested ? "close-requested"
                                  : event.kind == shell::WindowEventKind::Destroyed    ? "destroyed"
                                                                                       : "other"));
      })
      .invoke_handler([this](const shell::AppHandle& app, shell::CommandCall& call) {
        seen_.push_back(call.name);
        if (call.name == "record") {
          // std::get throws std::bad_variant_access if the payload holds something other than
          // JSON.
          recorded_ = std::get<nlohmann::json>(call.payload);
          call.reply.ok(nullptr);
          ::kill(::getpid(), SIGTERM);
          return true;
        }
        // Other names go to the test's commands hook. With no hook, they are reported as
        // unhandled.
        return commands ? commands(app, call) : false;
      });
  auto app = std::move(builder).build(run::inner(shell::EmbeddedAssets{table_}));
  // The timer sets timed_out_ before signalling, so run knows this source has already removed
  // itself by returning G_SOURCE_REMOVE.
  guint guard = g_timeout_add_seconds(kGuardSeconds, [](gpointer self) -> gboolean {
    static_cast<WindowRun*>(self)->timed_out_ = true;
    ::kill(::getpid(), SIGTERM);
    return G_SOURCE_REMOVE;
  }, this);
  if (on_shown) {
    // Queued before the main loop starts, so it runs once, on the loop's first idle pass.
    g_idle_add([](gpointer self) -> gboolean {
      static_cast<WindowRun*>(self)->on_shown();
      return G_SOURCE_REMOVE;
    }, this);
  }
  int status = shell::window::run(app);
  // Several runs may share one process (the benchmarks): this guard ends with its run.
  if (!timed_out_) g_source_remove(guard);
  return status;
}

}  // namespace test_helpers
#endif
