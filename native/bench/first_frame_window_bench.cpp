// From exec of the application to the first animation frame of its page. Run under a
// virtual display: xvfb-run -a -s "-screen 0 1600x1000x24" build/native/bench/first_frame_window_bench
// Each repetition is one launch of the application built with fixtures/first_frame_ui as
// its UI, in a fresh home and data folder. Its time runs from the start of the process to
// the moment the page's line shows up in the diagnostic log; the first repetition is the
// launch with cold caches. Counters, in milliseconds: page_frame_ms is the frame by the
// page's own clock (since its navigation start), exec_to_frame_ms the frame by the page's
// wall clock since the process was started, which leaves out the line's way through the
// bridge and the log.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/scratch.hpp"
#include "process_command.hpp"
#include "shell/platform.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kMarker = "[first-frame] ";
constexpr auto kPollInterval = std::chrono::milliseconds(1);
constexpr auto kFrameBound = std::chrono::seconds(60);
constexpr auto kExitBound = std::chrono::seconds(20);

// Follows the log as it grows; hands out the JSON after the marker once its line is whole.
class MarkerWatch {
 public:
  explicit MarkerWatch(fs::path log) : log_(std::move(log)) {}

  std::optional<std::string> poll() {
    int fd = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;  // not written yet
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::pread(fd, buffer, sizeof buffer, offset_)) > 0) {
      text_.append(buffer, static_cast<std::size_t>(n));
      offset_ += n;
    }
    ::close(fd);
    auto at = text_.find(kMarker);
    if (at == std::string::npos) return std::nullopt;
    at += kMarker.size();
    auto end = text_.find('\n', at);
    if (end == std::string::npos) return std::nullopt;
    return text_.substr(at, end - at);
  }

 private:
  fs::path log_;
  std::string text_;
  off_t offset_ = 0;
};

// The child's wait status once it has ended within `bound`; none if it still runs.
std::optional<int> wait_for_end(process_command::Child& child, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  while (true) {
    auto status = child.try_wait();
    if (!status) return std::nullopt;
    if (*status) return **status;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// WebKit's network and web processes outlive the application by a second or two. This
// process is the subreaper of everything it starts, so they become its children once the
// application is gone; waits until every one has ended, and true when they did.
bool wait_for_orphans(Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  while (true) {
    pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == ECHILD) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::string describe_end(int wait_status) {
  if (auto code = process_command::exit_code(wait_status)) return "exit status " + std::to_string(*code);
  return "signal " + std::to_string(WTERMSIG(wait_status));
}

void BM_ExecToFirstFrame(benchmark::State& state) {
  // No launch starts while the previous one's helpers are still winding down.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (auto _ : state) {
    test_helpers::ScratchDir scratch;
    const fs::path home = scratch / "home";
    const fs::path data_home = scratch / "data";
    const fs::path cache_home = scratch / "cache";
    const fs::path config_home = scratch / "config";
    // Every per-user folder, WebKit's and Mesa's caches included, starts empty (the
    // shader cache makes only its own folder, not the one it lives in).
    for (const auto& folder : {home, cache_home, config_home}) fs::create_directories(folder);
    process_command::Command command(VENDREL_FIRST_FRAME_EXE);
    command.env = {{"HOME", home.string()},
                   {"XDG_DATA_HOME", data_home.string()},
                   {"XDG_CACHE_HOME", cache_home.string()},
                   {"XDG_CONFIG_HOME", config_home.string()},
                   {"TOLVANE_SHELL", "window"},
                   {"NO_AT_BRIDGE", "1"}};  // no accessibility bus under Xvfb
    command.stdout_mode = process_command::Output::Null;
    MarkerWatch watch(data_home / platform::kIdentifier / "logs" / "app.log");

    const auto wall_start = std::chrono::system_clock::now();
    const auto start = Clock::now();
    auto child = process_command::spawn(command);
    if (!child) {
      state.SkipWithError(("cannot start the application: " + child.error()).c_str());
      break;
    }
    std::optional<std::string> line;
    std::optional<int> ended;
    while (!(line = watch.poll())) {
      if (auto status = child->try_wait(); status && *status) {
        ended = **status;
        break;
      }
      if (Clock::now() - start > kFrameBound) break;
      std::this_thread::sleep_for(kPollInterval);
    }
    const auto seen = Clock::now();
    if (!line) {
      (void)child->kill();
      (void)child->wait();
      wait_for_orphans(kExitBound);
      state.SkipWithError(ended ? ("the application ended before its first frame, " + describe_end(*ended)).c_str()
                                : "no first frame within 60 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(seen - start).count());

    ::kill(child->pid(), SIGTERM);
    auto status = wait_for_end(*child, kExitBound);
    if (!status) {
      (void)child->kill();
      (void)child->wait();
    }
    // Only now that the application itself is reaped: its status is not ours to take.
    const bool helpers_ended = wait_for_orphans(kExitBound);
    if (!status) {
      state.SkipWithError("the application did not end within 20 s of SIGTERM");
      break;
    }
    if (!process_command::exited_successfully(*status)) {
      state.SkipWithError(("SIGTERM ended the application with " + describe_end(*status)).c_str());
      break;
    }
    if (!helpers_ended) {
      state.SkipWithError("the application's helper processes still ran 20 s after it ended");
      break;
    }
    auto figures = json::parse(*line, nullptr, false);
    if (!figures.is_object() || !figures["sinceNavigationMs"].is_number() || !figures["epochMs"].is_number()) {
      state.SkipWithError(("the page logged no figures: " + *line).c_str());
      break;
    }
    const double start_epoch_ms =
        std::chrono::duration<double, std::milli>(wall_start.time_since_epoch()).count();
    state.counters["page_frame_ms"] = figures["sinceNavigationMs"].get<double>();
    state.counters["exec_to_frame_ms"] = figures["epochMs"].get<double>() - start_epoch_ms;
  }
}

double least(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double most(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

BENCHMARK(BM_ExecToFirstFrame)
    ->Iterations(1)
    ->Repetitions(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least)
    ->ComputeStatistics("max", most);

}  // namespace
