#include "process_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <spawn.h>
#else
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "support/env.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"

namespace process_command {

namespace {

constexpr std::size_t kReadBufferSize = 8 * 1024;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A pipe for one output stream: the parent keeps [0], the child gets [1].
struct OutputPipe {
  int ends[2] = {-1, -1};
  ~OutputPipe() {
    close_fd(ends[0]);
    close_fd(ends[1]);
  }
};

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

namespace detail {

struct ChildState {
  pid_t pid = -1;
  std::mutex mutex;           // guards `status` and the moment of reaping
  std::optional<int> status;  // set once the child has been reaped
};

}  // namespace detail

namespace {

// Every child started and not yet reaped, so that a close can end them all, including
// children whose owner dropped them.
struct LiveChildren {
  std::mutex mutex;
  bool closed = false;
  std::vector<std::shared_ptr<detail::ChildState>> children;
};

LiveChildren& live_children() {
  // Never destroyed: detached threads may still start or reap children at exit.
  static auto* live = new LiveChildren();
  return *live;
}

// Called with the child's own lock held, right after it was reaped.
void forget_reaped(const detail::ChildState* state) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  std::erase_if(live.children, [state](const auto& entry) { return entry.get() == state; });
}

// SIGKILL to the child's process group (the child and whatever it started that stayed
// in the group), and to the child itself should it have moved to another group. Only
// for a child not reaped yet: until then its pid, and with it the group id, cannot
// belong to anyone else. Answers 0 or the error number of the child's own signal.
int kill_group(pid_t pid) {
  (void)::kill(-pid, SIGKILL);  // ESRCH: nobody is left in the group
  return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

enum class Reap { Done, Running, Failed };

// Reaps the child once it has ended (`block`: waits for that) and records its status.
// Right before, what is left of its process group is killed: a child that ended by
// itself may have left processes behind, and only its unreaped pid still keeps the
// group id from passing to someone else. The child's lock is held. Failed leaves errno
// set.
Reap reap(detail::ChildState& state, bool block) {
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  while (::waitid(P_PID, static_cast<id_t>(state.pid), &info, flags) != 0) {
    if (errno != EINTR) return Reap::Failed;
  }
  if (info.si_pid == 0) return Reap::Running;
  (void)::kill(-state.pid, SIGKILL);
  int status = 0;
  pid_t reaped;
  while ((reaped = ::waitpid(state.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped < 0) return Reap::Failed;
  state.status = status;
  forget_reaped(&state);
  return Reap::Done;
}

}  // namespace

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return state_->pid; }

Status Child::kill() {
  std::lock_guard lock(state_->mutex);
  // Once reaped, the pid may already name an unrelated process.
  if (state_->status) return {};
  if (int error = kill_group(state_->pid); error != 0 && error != ESRCH) {
    return fail(support::os_error_text(error));
  }
  return {};
}

Result<int> Child::wait() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
  }
  // Wait without reaping, so that a kill() from another thread meanwhile still meets
  // our own (at worst exited) child; reaping then happens under the lock. Someone else
  // may reap it meanwhile (a close): then the status is already recorded.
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
  if (reap(*state_, true) != Reap::Done) return fail(support::last_os_error_text());
  return *state_->status;
}

Result<std::optional<int>> Child::try_wait() {
  std::lock_guard lock(state_->mutex);
  if (state_->status) return state_->status;
  switch (reap(*state_, false)) {
    case Reap::Done:
      return state_->status;
    case Reap::Running:
      return std::optional<int>();
    case Reap::Failed:
      break;
  }
  return fail(support::last_os_error_text());
}

std::optional<LineReader> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }

std::optional<LineReader> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

// ---------------------------------------------------------------------------------------
// Starting

namespace {

// A descriptor opened for one start and closed when the start is over.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int value) : fd(value) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { close_fd(fd); }
};

// Everything a start needs, made before it, so that the forked child only has to make
// system calls (it may not allocate: another thread may have held the allocator's lock
// at the moment of the fork).
struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // none: our own
  // What becomes the child's descriptors 0, 1 and 2; -1 keeps ours. All close-on-exec.
  int streams[3] = {-1, -1, -1};
};

// Opens /dev/null (close-on-exec) in `target`; false with errno on failure.
bool open_null(OwnedFd& target, int flags) {
  target.fd = ::open("/dev/null", flags | O_CLOEXEC);
  return target.fd >= 0;
}

// The source of one output stream: the null device or the write end of a new pipe; the
// read end stays in `pipe`. Answers 0 or the error number.
int prepare_output(Output mode, OwnedFd& null_device, OutputPipe& pipe, int& source) {
  switch (mode) {
    case Output::Inherit:
      return 0;
    case Output::Null:
      if (!open_null(null_device, O_WRONLY)) return errno;
      source = null_device.fd;
      return 0;
    case Output::Piped:
      // O_CLOEXEC from the start: a child spawned by another thread right now must not
      // inherit either end.
      if (pipe2(pipe.ends, O_CLOEXEC) != 0) return errno;
      source = pipe.ends[1];
      return 0;
  }
  return 0;
}

#ifdef __APPLE__

// macOS has no parent-death signal; the children are started by the calling thread.
Result<pid_t> launch(const Launch& launch) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  for (int target = 0; target < 3 && rc == 0; ++target) {
    if (launch.streams[target] >= 0) {
      rc = posix_spawn_file_actions_adddup2(&actions, launch.streams[target], target);
    }
  }
  if (rc == 0 && launch.working_dir) rc = posix_spawn_file_actions_addchdir_np(&actions, launch.working_dir);
  if (rc == 0) {
    // A clean signal state: nothing blocked that one of our threads happened to block,
    // and SIGPIPE back to its default even if we ignore it. Descriptors that some
    // library opened without close-on-exec stay with us as well.
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A process group of its own (0: led by the child), so that one kill ends
    // whatever it starts as well.
    posix_spawnattr_setpgroup(&attr, 0);
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_CLOEXEC_DEFAULT);
  }
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, launch.program, &actions, &attr, launch.argv, launch.envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(support::os_error_text(rc));
  return pid;
}

#else

// The forked child up to exec. Only async-signal-safe system calls from here on. A
// failure is reported as its error number through `report` (close-on-exec, so an exec
// that succeeds closes it with nothing written).
[[noreturn]] void exec_child(const Launch& launch, int report, pid_t parent) {
  auto give_up = [report](int error) {
    while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
  // The spawner may have died between the fork and the request: then nobody is left to
  // send the signal for, and the child must not start at all.
  if (::getppid() != parent) ::_exit(127);
  // A process group of its own, which what it starts joins, so that one kill ends them
  // all. The parent-death signal above still reaches this child alone.
  if (::setpgid(0, 0) != 0) give_up(errno);

  // A clean signal state: nothing blocked that the spawner happened to block, and
  // SIGPIPE back to its default even if we ignore it.
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &default_action, nullptr);

  // A source that is itself one of 0..2 would be overwritten by an earlier dup2: move it
  // out of the way first.
  int sources[3];
  for (int target = 0; target < 3; ++target) {
    sources[target] = launch.streams[target];
    if (sources[target] >= 0 && sources[target] < 3) {
      sources[target] = ::fcntl(sources[target], F_DUPFD_CLOEXEC, 3);
      if (sources[target] < 0) give_up(errno);
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] < 0) continue;
    if (::dup2(sources[target], target) < 0) give_up(errno);
  }
  if (launch.working_dir && ::chdir(launch.working_dir) != 0) give_up(errno);
  // Descriptors that some library opened without close-on-exec stay with us as well.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Older kernels: close everything but the report pipe.
    if (report > 3) (void)::close_range(3, static_cast<unsigned>(report - 1), 0);
    (void)::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
  }
  ::execve(launch.program, launch.argv, launch.envp);
  give_up(errno);
  ::_exit(127);  // give_up never returns
}

// Forks and execs on the calling thread (the spawner).
Result<pid_t> fork_and_exec(const Launch& launch) {
  OutputPipe report;
  if (pipe2(report.ends, O_CLOEXEC) != 0) return fail(support::last_os_error_text());
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(support::last_os_error_text());
  if (pid == 0) exec_child(launch, report.ends[1], parent);

  close_fd(report.ends[1]);
  int error = 0;
  ssize_t count;
  while ((count = ::read(report.ends[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (count <= 0) return pid;  // exec succeeded
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fail(support::os_error_text(count == sizeof error ? error : EIO));
}

// The one thread that forks every child; it lives as long as the process.
class Spawner {
 public:
  // The spawner of this process, started on first use. A forked copy of the process
  // (the spawner thread does not survive a fork) gets one of its own.
  static Result<Spawner*> instance() {
    static std::atomic<Spawner*> current{nullptr};
    Spawner* spawner = current.load();
    if (spawner && spawner->owner_ == ::getpid()) return spawner;
    static std::mutex* starting = new std::mutex();
    std::lock_guard lock(*starting);
    spawner = current.load();
    if (spawner && spawner->owner_ == ::getpid()) return spawner;
    // Never destroyed: the thread uses it until the process ends.
    auto* fresh = new Spawner();
    if (auto started = support::spawn_detached("process-spawner", [fresh] { fresh->serve(); }); !started) {
      delete fresh;
      return fail(started.error());
    }
    current.store(fresh);
    return fresh;
  }

  // Hands the start to the spawner thread and waits for its outcome.
  Result<pid_t> run(const Launch& launch) {
    Request request{&launch, fail(std::string()), false};
    std::unique_lock lock(mutex_);
    queue_.push_back(&request);
    changed_.notify_all();
    changed_.wait(lock, [&] { return request.done; });
    return request.result;
  }

 private:
  struct Request {
    const Launch* launch;
    Result<pid_t> result;
    bool done;
  };

  Spawner() : owner_(::getpid()) {}

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> result = fork_and_exec(*request->launch);
      lock.lock();
      request->result = std::move(result);
      request->done = true;
      changed_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request*> queue_;
};

Result<pid_t> launch(const Launch& launch) {
  auto spawner = Spawner::instance();
  if (!spawner) return fail(spawner.error());
  return (*spawner)->run(launch);
}

#endif

bool is_closed() {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  return live.closed;
}

}  // namespace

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
  if (is_closed()) return fail(kClosingMessage);

  Launch launch_data;
  OwnedFd null_input;
  OwnedFd null_output;
  OwnedFd null_error;
  OutputPipe out;
  OutputPipe err;
  if (!open_null(null_input, O_RDONLY)) return fail(support::last_os_error_text());
  launch_data.streams[STDIN_FILENO] = null_input.fd;
  int rc = prepare_output(command.stdout_mode, null_output, out, launch_data.streams[STDOUT_FILENO]);
  if (rc == 0) rc = prepare_output(command.stderr_mode, null_error, err, launch_data.streams[STDERR_FILENO]);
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

  launch_data.program = program.c_str();
  launch_data.argv = argv.data();
  launch_data.envp = envp.data();
  if (command.working_dir) launch_data.working_dir = command.working_dir->c_str();

  auto pid = launch(launch_data);
  if (!pid) return fail(pid.error());

  Child child;
  child.state_ = std::make_shared<detail::ChildState>();
  child.state_->pid = *pid;
  {
    LiveChildren& live = live_children();
    std::unique_lock lock(live.mutex);
    if (!live.closed) {
      live.children.push_back(child.state_);
    } else {
      // A close began while this child was being started: it ends with the others.
      lock.unlock();
      std::lock_guard child_lock(child.state_->mutex);
      (void)kill_group(*pid);
      (void)reap(*child.state_, true);
      return fail(kClosingMessage);
    }
  }
  // The child's ends live on in the child only; closing ours lets the reader see EOF.
  close_fd(out.ends[1]);
  close_fd(err.ends[1]);
  if (out.ends[0] >= 0) child.stdout_.emplace(std::exchange(out.ends[0], -1));
  if (err.ends[0] >= 0) child.stderr_.emplace(std::exchange(err.ends[0], -1));
  return child;
}

void stop_all_children() {
  std::vector<std::shared_ptr<detail::ChildState>> children;
  {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mutex);
    live.closed = true;
    children = live.children;
  }
  for (const auto& state : children) {
    std::lock_guard lock(state->mutex);
    if (!state->status) (void)kill_group(state->pid);
  }
  // SIGKILL ends a child at once unless it is stuck in the kernel; such a one is not
  // waited for long (the parent-death signal still ends it with us).
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (const auto& state : children) {
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        // Failed: not ours to wait for any more; nothing left to do either way.
        if (state->status || reap(*state, false) != Reap::Running) break;
      }
      if (std::chrono::steady_clock::now() > bound) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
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
