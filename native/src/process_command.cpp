#include "process_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "support/env.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace process_command {

namespace {

constexpr std::size_t kReadBufferSize = 8 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Owns the posix_spawn helper objects so every exit path releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A pipe for one output stream: the parent keeps [0], the child gets [1] as `target`.
struct OutputPipe {
  int ends[2] = {-1, -1};
  ~OutputPipe() {
    close_fd(ends[0]);
    close_fd(ends[1]);
  }
};

int prepare_output(SpawnSetup& setup, Output mode, int target, OutputPipe& pipe) {
  switch (mode) {
    case Output::Inherit:
      return 0;
    case Output::Null:
      return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    case Output::Piped:
      // O_CLOEXEC from the start: a child spawned by another thread right now must not
      // inherit either end.
      if (pipe2(pipe.ends, O_CLOEXEC) != 0) return errno;
      return posix_spawn_file_actions_adddup2(&setup.actions, pipe.ends[1], target);
  }
  return 0;
}

bool has_nul(const std::filesystem::path& path) { return support::contains_nul(path.native()); }

}  // namespace

// ---------------------------------------------------------------------------------------
// LineReader

LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      pending_(std::move(other.pending_)),
      scanned_(std::exchange(other.scanned_, 0)),
      eof_(other.eof_) {}

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
    scanned_ = std::exchange(other.scanned_, 0);
    eof_ = other.eof_;
  }
  return *this;
}

LineReader::~LineReader() { close_fd(fd_); }

void LineReader::close() {
  close_fd(fd_);
  pending_.clear();
  scanned_ = 0;
}

ReadItem LineReader::next() { return read_line(nullptr); }

ReadItem LineReader::next(std::chrono::steady_clock::time_point deadline) {
  return read_line(&deadline);
}

ReadItem LineReader::read_line(const std::chrono::steady_clock::time_point* deadline) {
  bool expired = false;
  for (;;) {
    if (auto end = pending_.find('\n', scanned_); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return {ReadKind::Line, std::move(line)};
    }
    scanned_ = pending_.size();
    if (eof_ || fd_ < 0) {
      if (pending_.empty()) return {ReadKind::Eof, {}};
      std::string line = std::exchange(pending_, {});
      scanned_ = 0;
      return {ReadKind::Line, std::move(line)};
    }
    if (deadline) {
      // Past the deadline, what is ready already is still taken (one read), but nothing
      // is waited for any more.
      if (expired) return {ReadKind::Timeout, {}};
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      expired = left.count() <= 0;
      pollfd watch{fd_, POLLIN, 0};
      int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
      int ready = ::poll(&watch, 1, wait_ms);
      if (ready < 0) {
        if (errno != EINTR) return {ReadKind::Error, support::last_os_error_text()};
        expired = false;  // interrupted: look at the clock again
        continue;
      }
      if (ready == 0) {
        if (expired) return {ReadKind::Timeout, {}};
        continue;  // poll woke early: look at the clock again
      }
    }
    char buffer[kReadBufferSize];
    ssize_t count = ::read(fd_, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return {ReadKind::Error, support::last_os_error_text()};
    }
    if (count == 0) {
      eof_ = true;
    } else {
      pending_.append(buffer, static_cast<std::size_t>(count));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Child

struct Child::State {
  pid_t pid = -1;
  std::mutex mutex;                // guards `status` and the moment of reaping
  std::optional<int> status;       // set once the child has been reaped
};

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

Status Child::kill() {
  std::lock_guard lock(state_->mutex);
  // Once reaped, the pid may already name an unrelated process.
  if (state_->status) return {};
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) {
    return fail(support::last_os_error_text());
  }
  return {};
}

Result<int> Child::wait() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
  }
  // Wait without reaping, so that a kill() from another thread meanwhile still meets
  // our own (at worst exited) child; reaping then happens under the lock.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    int error = errno;
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
    return fail(support::os_error_text(error));
  }
  std::lock_guard lock(state_->mutex);
  if (state_->status) return *state_->status;
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(state_->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped < 0) return fail(support::last_os_error_text());
  state_->status = status;
  return status;
}

Result<std::optional<int>> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(state_->pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (reaped < 0) return fail(support::last_os_error_text());
  if (reaped == 0) return std::optional<int>();
  state_->status = status;
  return state_->status;
}

std::optional<LineReader> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }

std::optional<LineReader> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

// ---------------------------------------------------------------------------------------
// Starting

Result<Child> spawn(const Command& command) {
  if (has_nul(command.program) || (command.working_dir && has_nul(*command.working_dir))) {
    return fail("file name contained an unexpected NUL byte");
  }
  for (const auto& arg : command.args) {
    if (support::contains_nul(arg)) return fail("nul byte found in provided data");
  }
  for (const auto& [name, value] : command.env) {
    if (support::contains_nul(name) || support::contains_nul(value) ||
        name.find('=') != std::string::npos || name.empty()) {
      return fail("invalid environment variable name or value: " + support::lossy_utf8(name));
    }
  }

  SpawnSetup setup;
  OutputPipe out;
  OutputPipe err;
  int rc = 0;
  if (command.stdin_mode == Input::Null) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = prepare_output(setup, command.stdout_mode, STDOUT_FILENO, out);
  if (rc == 0) rc = prepare_output(setup, command.stderr_mode, STDERR_FILENO, err);
  if (rc == 0 && command.working_dir) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, command.working_dir->c_str());
  }
  // Descriptors that some library opened without close-on-exec stay with us as well.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (rc == 0) {
    // A clean signal state: nothing blocked that one of our threads happened to block,
    // and SIGPIPE back to its default even if we ignore it.
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return fail(support::os_error_text(rc));

  std::vector<std::string> environment = env::child_environment(command.env);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string program = command.program.native();
  std::vector<std::string> args = command.args;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail(support::os_error_text(rc));

  Child child;
  child.state_ = std::make_unique<Child::State>();
  child.state_->pid = pid;
  // The child's ends live on in the child only; closing ours lets the reader see EOF.
  close_fd(out.ends[1]);
  close_fd(err.ends[1]);
  if (out.ends[0] >= 0) child.stdout_.emplace(std::exchange(out.ends[0], -1));
  if (err.ends[0] >= 0) child.stderr_.emplace(std::exchange(err.ends[0], -1));
  return child;
}

Result<Finished> run_to_completion(Command command) {
  command.stdout_mode = Output::Piped;
  command.stderr_mode = Output::Piped;
  auto child = spawn(command);
  if (!child) return fail(child.error());

  // Both pipes are drained in one poll loop: a child that fills one of them while we
  // wait on the other would otherwise stall for ever.
  std::optional<LineReader> streams[2] = {child->take_stdout(), child->take_stderr()};
  Finished finished;
  std::string* sinks[2] = {&finished.stdout_bytes, &finished.stderr_bytes};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    pollfd watch[2];
    for (int i = 0; i < 2; ++i) watch[i] = {open[i] ? streams[i]->fd() : -1, POLLIN, 0};
    if (::poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(support::last_os_error_text());
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || watch[i].revents == 0) continue;
      char buffer[kReadBufferSize];
      ssize_t count = ::read(streams[i]->fd(), buffer, sizeof buffer);
      if (count < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(support::last_os_error_text());
      }
      if (count == 0) {
        open[i] = false;
        streams[i]->close();
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      }
    }
  }
  auto status = child->wait();
  if (!status) return fail(status.error());
  finished.status = *status;
  return finished;
}

// ---------------------------------------------------------------------------------------
// Exit status

std::string format_exit_status(int wait_status) {
  if (WIFSIGNALED(wait_status)) return "signal: " + std::to_string(wait_status & 0x7f);
  return "status exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

std::optional<int> exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

bool exited_successfully(int wait_status) { return exit_code(wait_status) == 0; }

}  // namespace process_command
