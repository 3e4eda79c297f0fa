/*
 * Builds a disposable install tree in a scratch home for tests of the Python child processes, and
 * provides helpers to inspect what those children did. The sandbox talks to the child scripts only
 * through environment variables that name a dump folder, a start log and a grandchild log, and it
 * reads those files back. Free functions check whether pids have ended and poll for conditions.
 * PeerService launches one service script directly with the system interpreter and waits for its
 * ready line.
 */
#include "helpers/python_sandbox.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_paths.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;

namespace python_test {

Sandbox::Sandbox() {
  // An empty file is placed at the executable path, so the path app() names exists.
  test_helpers::write_bytes(install_dir() / "bin" / "vendrel", "");
  fs::create_directories(python_dir().parent_path());
  // The helpers are built once for every test, so they find the fixtures from the source tree.
  fs::copy(fs::path(VENDREL_SOURCE_DIR) / "tests" / "fixtures" / "python", python_dir(), fs::copy_options::recursive);
}

Sandbox::~Sandbox() {
  // The grandchild log path is what start_grandchildren exports, and the code below searches for
  // it in each logged pid's command line.
  const std::string marker = grandchild_log().string();
  // Children of later tests in this process must not log into a folder that is gone.
  if (env::get("STANDIN_GRANDCHILD_LOG") == marker) env::set("STANDIN_GRANDCHILD_LOG", "");
  for (pid_t pid : grandchildren()) {
    // Only a sleeper of ours: a pid that ended may already be someone else's.
    std::string cmdline = test_helpers::read_bytes("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find(marker) != std::string::npos) ::kill(pid, SIGKILL);
  }
}

fs::path Sandbox::managed_python() const {
  return data_dir() / "runtime" / "envs" / "tolvane-translate" / "bin" / "python";
}

shell::AppHandle Sandbox::app() const {
  auto inner = std::make_shared<shell::detail::AppInner>();
  inner->executable = install_dir() / "bin" / "vendrel";
  return shell::AppHandle(inner);
}

void Sandbox::init_paths() const {
  auto initialised = app_paths::init_app_paths(app());
  // ASSERT_TRUE in a void helper returns only from this method; the calling test carries on unless
  // it checks for fatal failures.
  ASSERT_TRUE(initialised) << initialised.error();
}

void Sandbox::install_managed_runtime() const {
  fs::create_directories(managed_python().parent_path());
  // create_symlink throws when the path already exists, so this is called at most once per
  // sandbox.
  fs::create_symlink(system_python(), managed_python());
}

fs::path Sandbox::install_executable(const fs::path& built) const {
  fs::path exe = install_dir() / "bin" / "vendrel";
  fs::copy_file(built, exe, fs::copy_options::overwrite_existing);
  // Adds owner read, write and execute to whatever mode the copy kept.
  fs::permissions(exe, fs::perms::owner_all, fs::perm_options::add);
  return exe;
}

void Sandbox::record_children() const {
  env::set("STANDIN_ENV_DUMP_DIR", dump_dir().string());
  env::set("STANDIN_START_LOG", start_log().string());
}

nlohmann::json Sandbox::read_dump(const std::string& kind) const {
  fs::path path = dump_dir() / (kind + ".json");
  // Returns JSON null when no dump was written. A file that is present but malformed makes parse
  // throw.
  if (!fs::exists(path)) return nullptr;
  return nlohmann::json::parse(test_helpers::read_bytes(path));
}

namespace {

// The pids of the "<kind> <pid>" lines of `log` for `kind` (every kind when empty).
std::vector<pid_t> logged_pids(const fs::path& log, const std::string& kind) {
  std::vector<pid_t> pids;
  if (!fs::exists(log)) return pids;
  std::istringstream lines(test_helpers::read_bytes(log));
  std::string name;
  pid_t pid;
  // Reads whitespace-separated name and pid pairs, and stops at the first pair that fails to
  // parse.
  while (lines >> name >> pid) {
    if (kind.empty() || name == kind) pids.push_back(pid);
  }
  return pids;
}

}  // namespace

std::vector<pid_t> Sandbox::started(const std::string& kind) const { return logged_pids(start_log(), kind); }

void Sandbox::start_grandchildren() const { env::set("STANDIN_GRANDCHILD_LOG", grandchild_log().string()); }

std::vector<pid_t> Sandbox::grandchildren(const std::string& kind) const {
  return logged_pids(grandchild_log(), kind);
}

fs::path system_python() { return "/usr/bin/python3"; }

// Signal 0 sends nothing and only checks for the process. ESRCH means there is none; EPERM would
// still mean it exists.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  std::string stat = test_helpers::read_bytes("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // In /proc/<pid>/stat the state letter sits two characters after the name's closing parenthesis.
  // rfind is used because the name itself may contain ')'.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool all_end(const std::vector<pid_t>& pids) {
  return wait_until([&] { return std::ranges::all_of(pids, process_ended); }, std::chrono::seconds(30));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    // The deadline is checked only after a failed condition, so the condition runs at least once
    // even with a zero bound.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

PeerService::PeerService(const Sandbox& sandbox, const std::string& name,
                         const std::map<std::string, std::string>& env) {
  process_command::Command command(system_python());
  command.args = {(sandbox.python_dir() / "scripts" / (name + "_service.py")).string()};
  // Not recorded as a start of the manager's.
  command.env["STANDIN_START_LOG"] = (sandbox.root() / "peer-starts.log").string();
  // A separate dump folder keeps this peer's dumps apart from those that read_dump reads.
  command.env["STANDIN_ENV_DUMP_DIR"] = (sandbox.root() / "peer-dumps").string();
  // Caller entries are applied after the two log settings, so they can override those, but not the
  // port set next.
  for (const auto& [key, value] : env) command.env[key] = value;
  // "ocr" gets port 18765, and any other name gets 18766.
  command.env[name == "ocr" ? "TOLVANE_OCR_PORT" : "TOLVANE_INPAINT_PORT"] =
      name == "ocr" ? "18765" : "18766";
  command.stdout_mode = process_command::Output::Piped;
  auto child = process_command::spawn(command);
  if (!child) {
    ADD_FAILURE() << "peer service did not start: " << child.error();
    return;
  }
  child_.emplace(std::move(*child));
  auto out = child_->take_stdout();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Any result other than a line, such as end of output or the deadline passing, ends the wait
    // with ready_ still false.
    auto item = out->next(deadline);
    if (item.kind != process_command::ReadKind::Line) break;
    if (item.text.find("\"ready\"") != std::string::npos) {
      ready_ = true;
      break;
    }
  }
}

PeerService::~PeerService() {
  // Nothing was spawned when the constructor failed. Otherwise the child is killed and then waited
  // for, so it is reaped.
  if (!child_) return;
  (void)child_->kill();
  (void)child_->wait();
}

}  // namespace python_test
