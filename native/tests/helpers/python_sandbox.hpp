#pragma once
// A throw-away installation for tests of the Python children: a temporary folder with a
// fake install tree whose Resources/python is a copy of the stand-in scripts, a HOME of
// its own (so the data directory lies inside), and optionally the managed runtime: a link
// to the system python3 at the managed interpreter path.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "helpers/scratch.hpp"
#include "process_command.hpp"
#include "shell/app.hpp"

namespace python_test {

class Sandbox {
 public:
  // Sets HOME to the sandbox and clears XDG_DATA_HOME: call it before any thread starts.
  Sandbox();
  // Kills the sleepers of the grandchild log that are still running, so a test that
  // failed leaves none behind, and stops start_grandchildren().
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return home_.path(); }
  std::filesystem::path install_dir() const { return root() / "install"; }
  // <install>/Resources/python: the stand-in folder, free to change per test.
  std::filesystem::path python_dir() const { return install_dir() / "Resources" / "python"; }
  std::filesystem::path data_dir() const { return home_.data_dir(); }
  std::filesystem::path managed_python() const;
  // Where the stand-ins write their environment dumps and start log.
  std::filesystem::path dump_dir() const { return root() / "dumps"; }
  std::filesystem::path start_log() const { return root() / "starts.log"; }
  // Where the pipeline and the services log the sleeper each of them starts.
  std::filesystem::path grandchild_log() const { return root() / "grandchildren.log"; }

  // The application handle of the fake installation (executable <install>/bin/vendrel).
  shell::AppHandle app() const;
  // Fills the path registry from app(); fails the test when that fails.
  void init_paths() const;
  // The link to the system interpreter at the managed path.
  void install_managed_runtime() const;
  // Copies the built executable to <install>/bin/vendrel (a copy, not a link: the
  // executable finds its resources from its own resolved path) and answers that path.
  std::filesystem::path install_executable(const std::filesystem::path& built) const;

  // Turns on the stand-ins' environment dumps and start log.
  void record_children() const;
  // The dump a stand-in wrote as <kind>.json, or null when there is none.
  nlohmann::json read_dump(const std::string& kind) const;
  // The pids logged for `kind` in the start log, in start order.
  std::vector<pid_t> started(const std::string& kind) const;
  // Makes every stand-in pipeline and service started from now on start a sleeper of
  // its own (in its process group) and log it.
  void start_grandchildren() const;
  // The pids of the sleepers logged for `kind`, or for every kind when it is empty.
  std::vector<pid_t> grandchildren(const std::string& kind = {}) const;

 private:
  test_helpers::ScratchHome home_;
};

// The system interpreter the managed runtime links to.
std::filesystem::path system_python();

// Whether the process is gone for good (reaped, not a zombie). A pid of ours that was
// reaped cannot be a zombie; one that still answers signals is alive or unreaped.
bool process_gone(pid_t pid);

// Whether the process has ended: gone, or a zombie. An orphan is reaped by whoever
// adopted it, maybe late or never, so only its end is ours to check.
bool process_ended(pid_t pid);

// Waits (bounded) until every process of `pids` has ended.
bool all_end(const std::vector<pid_t>& pids);

// Polls `condition` every few milliseconds until it holds or `bound` passes (a generous
// bound that only keeps a broken test from hanging).
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds bound = std::chrono::seconds(60));

// A stand-in service started by the test itself (a peer that the manager did not start),
// waited for until its "ready" line; killed and reaped on destruction.
class PeerService {
 public:
  PeerService(const Sandbox& sandbox, const std::string& name,
              const std::map<std::string, std::string>& env = {});
  ~PeerService();
  PeerService(const PeerService&) = delete;
  PeerService& operator=(const PeerService&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::optional<process_command::Child> child_;
  bool ready_ = false;
};

}  // namespace python_test
