#pragma once
// Child processes: started from an argument vector (never through a shell), with our
// environment overlay, and read line by line through 8 KiB buffers.
//
// Every descriptor this module creates is close-on-exec and a child starts with every
// descriptor above 2 closed, so a child holds only its own standard streams: a pipe
// of one child never leaks into another child started at the same time by another
// thread (which would keep the first pipe from ever reaching end of file).
//
// A child's standard input is always /dev/null: our own may be the command transport,
// and a child reading it would swallow the user's commands.
//
// No child outlives the application. On Linux each child asks the kernel for SIGKILL
// when the one that started it dies (PR_SET_PDEATHSIG). The kernel ties that to the
// starting *thread*, not the process, so every child is forked by one spawner thread
// that lives as long as the process; callers hand their request to it and wait.
//
// Each child leads a process group of its own, which the processes it starts join
// unless they move elsewhere. Every kill here ends the whole group, and so does the
// reaping of a child that ended by itself, so what a child started does not outlive
// it either. The parent-death signal reaches only the child itself: after a crash of
// the application, what the child started may run on.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace process_command {

enum class Output { Inherit, Null, Piped };

// What to start. Fields are filled in step by step by the code preparing a child;
// a later setting of an environment variable replaces an earlier one.
struct Command {
  explicit Command(std::filesystem::path program_path) : program(std::move(program_path)) {}

  std::filesystem::path program;  // run as given: no PATH search
  std::vector<std::string> args;  // after argv[0], which is the program path
  // Applied on top of env::child_environment, so the child also sees our overlay.
  std::map<std::string, std::string> env;
  // Absent: the child starts in our own working folder.
  std::optional<std::filesystem::path> working_dir;
  Output stdout_mode = Output::Inherit;
  Output stderr_mode = Output::Inherit;
};

enum class ReadKind { Line, Eof, Timeout, Error };

struct ReadItem {
  ReadKind kind;
  std::string text;  // the line (Line) or the OS error text (Error); empty otherwise
};

// Reads a descriptor line by line through an 8 KiB buffer. A line has no length limit
// and is handed over as raw bytes: no UTF-8 check (callers that need text check it).
// The line end "\n" is removed, and so is one "\r" right before it, since every reader
// of our children treats "\r\n" as a line end; a "\r" anywhere else stays. Text after
// the last "\n" is a line of its own at end of file.
class LineReader {
 public:
  explicit LineReader(int fd);  // takes ownership of fd
  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&& other) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // Blocks until a line, end of file or a read error.
  ReadItem next();
  // The same, but gives Timeout once `deadline` has passed without a complete line.
  // Bytes of an unfinished line stay buffered for the next call.
  ReadItem next(std::chrono::steady_clock::time_point deadline);

  // Closes the descriptor (the writer then gets EPIPE); further reads give Eof.
  void close();
  int fd() const { return fd_; }

 private:
  ReadItem read_line(const std::chrono::steady_clock::time_point* deadline);

  int fd_ = -1;
  std::string pending_;  // bytes read but not yet handed over
  std::size_t scanned_ = 0;  // prefix of pending_ known to hold no "\n"
  bool eof_ = false;
};

namespace detail {
struct ChildState;
}

// A started child. It is not killed or waited for on destruction: a dropped child runs
// on by itself (until stop_all_children or the end of the application). kill() may be called from another thread while one thread blocks in
// wait(); everything else belongs to one thread at a time.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const;
  // SIGKILL to the child and its process group. Does nothing once the child has been
  // reaped (its pid may belong to someone else by then); a child that exited but was
  // not yet reaped is harmless to signal.
  Status kill();
  // Blocks until the child ends, kills what is left of its process group and reaps
  // the child; answers the raw wait status. Repeated calls answer the same status.
  Result<int> wait();
  // The wait status when the child has ended (reaped as wait() does), none while it
  // still runs.
  Result<std::optional<int>> try_wait();

  // The read ends of piped output; none when not piped or already taken.
  std::optional<LineReader> take_stdout();
  std::optional<LineReader> take_stderr();

 private:
  friend Result<Child> spawn(const Command& command);
  Child() = default;

  std::shared_ptr<detail::ChildState> state_;
  std::optional<LineReader> stdout_;
  std::optional<LineReader> stderr_;
};

// Starts the command. Failure: the OS error text, for example
// "No such file or directory (os error 2)" for a missing program or working folder, or
// kClosingMessage once stop_all_children has run.
Result<Child> spawn(const Command& command);

inline constexpr const char* kClosingMessage = "the application is closing";

// For the application's close: refuses every later start, then kills (with their
// process groups) and reaps every child started here that has not been reaped yet (an
// owner waiting for one gets its status). A child that does not die within a few
// seconds is left to the kernel.
void stop_all_children();

struct Finished {
  int status = 0;  // raw wait status
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs the command to its end with standard output and standard error captured whole
// (both drained together, so a child filling one pipe cannot stall on it). Failure: the OS error text of the start, a read
// or the wait.
Result<Finished> run_to_completion(Command command);

// The end of a child as text. A signal gives "signal: <n>" (the low seven bits of the
// status); an exit gives "status exit status: <code>". The "status " belongs to this
// text so that the pipeline's "Python pipeline exited with " + this reads
// "... with status exit status: 1" and "... with signal: 9".
std::string format_exit_status(int wait_status);

// The exit code; none when the child was ended by a signal.
std::optional<int> exit_code(int wait_status);
bool exited_successfully(int wait_status);

}  // namespace process_command
