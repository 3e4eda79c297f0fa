/*
 * Spawns the executable with posix_spawn, with its standard input and output on pipes and its
 * standard error in an unlinked temporary file, then exchanges newline-ended JSON with it.
 * read_line buffers raw output in pending_ and hands out one line per call. call pairs a send with
 * the next read, and expect_reply and expect_ok number their calls from next_id_. wait caches the
 * exit status, so the destructor kills and reaps only a child that was never waited for.
 */
#include "helpers/vendrel_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/env.hpp"

namespace test_helpers {

namespace {

// Reads errno when it is called, so it must run before anything else can change errno.
std::runtime_error os_failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Resets to -1, so calling close_input and then the destructor closes nothing twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildEnvironment headless_environment(const std::filesystem::path& home) {
  return ChildEnvironment{.set = {{"HOME", home.string()}, {"TOLVANE_SHELL", "headless"}},
                          .unset = {"XDG_DATA_HOME"}};
}

VendrelProcess::VendrelProcess(const std::filesystem::path& executable,
                               const ChildEnvironment& environment) {
  // A child that has gone away must fail a write, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);

  auto variables = env::snapshot();
  // Removals run before additions, so a name that is both unset and set ends up set.
  for (const auto& name : environment.unset) variables.erase(name);
  for (const auto& [name, value] : environment.set) variables[name] = value;
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings held by entries, so entries must stay alive until posix_spawn
  // returns.
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = executable.string();
  char* argv[] = {program.data(), nullptr};

  int input[2];
  int output[2];
  // O_CLOEXEC keeps these ends out of the child; the dup2 copies at 0, 1 and 2 do not carry the
  // flag.
  if (::pipe2(input, O_CLOEXEC) != 0) throw os_failure("pipe");
  if (::pipe2(output, O_CLOEXEC) != 0) throw os_failure("pipe");
  std::string stderr_path =
      (std::filesystem::temp_directory_path() / "vendrel-stderr-XXXXXX").string();
  // Because the file is unlinked, only the open descriptor keeps it alive. It disappears when that
  // descriptor closes.
  stderr_fd_ = ::mkostemp(stderr_path.data(), O_CLOEXEC);
  if (stderr_fd_ < 0) throw os_failure("mkostemp");
  ::unlink(stderr_path.c_str());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd_, STDERR_FILENO);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  stdin_fd_ = input[1];
  stdout_fd_ = output[0];
  // posix_spawn returns its error code instead of setting errno, so the code is copied into errno
  // for os_failure.
  if (rc != 0) {
    errno = rc;
    throw os_failure("posix_spawn " + program);
  }
}

VendrelProcess::~VendrelProcess() {
  close_fd(stdin_fd_);
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

bool VendrelProcess::send_line(std::string_view line) {
  std::string data(line);
  data.push_back('\n');
  std::size_t written = 0;
  while (written < data.size()) {
    // Loops because write may take only part of the data. With SIGPIPE ignored, a reader that has
    // gone fails with -1 and the function returns false.
    ssize_t n = ::write(stdin_fd_, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> VendrelProcess::read_line(int timeout_ms) {
  while (true) {
    // A complete line that is already buffered comes out before any poll, so one large read yields
    // several calls' lines.
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (stdout_ended_) {
      if (pending_.empty()) return std::nullopt;
      // After end of output, a trailing fragment with no line end is returned once; the next call
      // gives nullopt.
      return std::exchange(pending_, std::string());
    }
    pollfd watch{.fd = stdout_fd_, .events = POLLIN, .revents = 0};
    int ready = ::poll(&watch, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    // 0 means the timeout passed. Partial text stays in pending_ for a later call.
    if (ready <= 0) return std::nullopt;
    char buffer[8192];
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file once the child closes its output. Any other error is treated as the end
    // too.
    if (n <= 0) {
      stdout_ended_ = true;
    } else {
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

std::optional<nlohmann::json> VendrelProcess::read_json(int timeout_ms) {
  auto line = read_line(timeout_ms);
  if (!line) return std::nullopt;
  // With exceptions off, bad text gives a discarded value instead of throwing.
  auto value = nlohmann::json::parse(*line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> VendrelProcess::call(const nlohmann::json& id,
                                                   const std::string& command,
                                                   const nlohmann::json& args) {
  if (!send({{"id", id}, {"cmd", command}, {"args", args}})) return std::nullopt;
  return read_json();
}

nlohmann::json VendrelProcess::expect_reply(const std::string& command, const nlohmann::json& args) {
  // Pre-incrementing from 0 makes the first id 1.
  auto reply = call(++next_id_, command, args);
  EXPECT_TRUE(reply.has_value()) << command << ": no reply\n" << stderr_text();
  return reply.value_or(nlohmann::json());
}

nlohmann::json VendrelProcess::expect_ok(const std::string& command, const nlohmann::json& args) {
  nlohmann::json reply = expect_reply(command, args);
  EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
  return reply.value("ok", nlohmann::json());
}

void VendrelProcess::close_input() { close_fd(stdin_fd_); }

void VendrelProcess::send_signal(int signal) {
  if (!exit_status_) ::kill(pid_, signal);
}

int VendrelProcess::wait() {
  if (exit_status_) return *exit_status_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) throw os_failure("waitpid");
  }
  // Example: SIGKILL (9) gives 137, and a normal exit with 3 gives 3.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exit_status_;
}

std::string VendrelProcess::stderr_text() const {
  std::string text;
  char buffer[8192];
  off_t offset = 0;
  while (true) {
    // pread reads from offset 0 without moving the file position that the child's descriptor 2
    // shares.
    ssize_t n = ::pread(stderr_fd_, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

}  // namespace test_helpers
