#pragma once
// Runs the application in the real window backend, in this process, with a test page as
// its UI. The page reports through the command "record"; recording ends the run the way
// a logout does (SIGTERM), so every run also goes through the close path.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/scratch.hpp"
#include "shell/builder.hpp"

namespace test_helpers {

// One window session per process: a second session in the same process gets a web
// process that cannot open the display. ctest runs every test case in a process of its own.
class WindowRun {
 public:
  // Points HOME and the XDG folders at a scratch folder (WebKit keeps its data there)
  // and opens the display; call before any thread starts.
  WindowRun();

  // UI files by path ("/index.html"); stored compressed, as the build stores them.
  void add_page(const std::string& path, const std::string& text);
  // Extra application commands; answer false for names they do not handle.
  std::function<bool(const shell::AppHandle&, shell::CommandCall&)> commands;
  shell::SetupHook setup;
  // Runs once the window is shown, on the GTK thread.
  std::function<void()> on_shown;

  // Runs until the page records or the guard time passes; answers the exit status.
  int run();

  const ScratchHome& home() const { return home_; }
  const nlohmann::json& recorded() const { return recorded_; }
  bool timed_out() const { return timed_out_; }
  const std::vector<std::string>& window_events() const { return window_events_; }
  // Calls the application commands saw, in order.
  const std::vector<std::string>& seen() const { return seen_; }

  // The window "main" among GTK's toplevels, or null.
  static void* main_window();

 private:
  ScratchHome home_;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files_;
  std::vector<shell::EmbeddedFile> table_;
  nlohmann::json recorded_;
  bool timed_out_ = false;
  std::vector<std::string> window_events_;
  std::vector<std::string> seen_;
};

// Brotli, as the build compresses the UI table.
std::vector<std::uint8_t> brotli_compress(const std::string& text);

}  // namespace test_helpers
