/*
 * Tests the process layer that pipeline children run on. It starts children with exact arguments,
 * an overlaid environment, a working folder and the null device as standard input. It reports exit
 * statuses as text and kills, waits for or polls children from any thread. Each child leads its
 * own process group, so what it starts ends when it is reaped. run_to_completion drains both
 * pipes, and LineReader splits lines with deadlines. The last test calls stop_all_children, after
 * which this process can start no more children, so it has to stay last in the file.
 */
#include "process_command.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "helpers/python_sandbox.hpp"
#include "support/env.hpp"

namespace pc = process_command;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace {

// The script is the program itself, so it is spawned with no interpreter in its arguments.
const std::string kChild = VENDREL_FIXTURES_DIR "/proc/child.py";

// Only stdout is piped. Stderr keeps Command's default mode.
pc::Command child_command(std::vector<std::string> args) {
  pc::Command command(kChild);
  command.args = std::move(args);
  command.stdout_mode = pc::Output::Piped;
  return command;
}

// Reads until Eof. A Timeout or Error fails the test and stops the loop instead of spinning.
std::vector<std::string> read_all_lines(pc::LineReader& reader) {
  std::vector<std::string> lines;
  for (;;) {
    auto item = reader.next();
    if (item.kind == pc::ReadKind::Eof) return lines;
    EXPECT_EQ(item.kind, pc::ReadKind::Line) << item.text;
    if (item.kind != pc::ReadKind::Line) return lines;
    lines.push_back(item.text);
  }
}

// Starts the command, reads its standard output to the end and reaps it.
std::vector<std::string> output_lines(const pc::Command& command) {
  // A failed start is reported once and gives no lines.
  auto child = pc::spawn(command);
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!child) return {};
  auto out = child->take_stdout();
  EXPECT_TRUE(out.has_value());
  auto lines = read_all_lines(*out);
  auto status = child->wait();
  EXPECT_TRUE(status.has_value());
  // Every helper child is expected to exit with status 0. Otherwise the exit status text is shown.
  EXPECT_TRUE(pc::exited_successfully(*status)) << pc::format_exit_status(*status);
  return lines;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "proc-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the pattern with a unique name and creates the folder.
    path = mkdtemp(pattern.data());
  }
  // The folder and everything in it are removed when the object goes out of scope.
  ~TempDir() { fs::remove_all(path); }
};

// A pipe whose write end a thread fills with `data` and then closes.
struct FedPipe {
  int ends[2];
  std::thread writer;
  explicit FedPipe(std::string data) {
    // The ends are close-on-exec, so children started during the test do not inherit them.
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // A separate writer lets inputs larger than the pipe's capacity be fed while the reader drains
    // them. Closing the write end then gives the reader end of file.
    writer = std::thread([fd = ends[1], data = std::move(data)] {
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // The writer is joined on destruction, after the reader has drained the pipe.
  ~FedPipe() { writer.join(); }
};

// Starts child.py's "grandchild" mode and answers the child and the pid of the sleeper
// it started and left in its process group.
std::pair<pc::Child, pid_t> spawn_with_grandchild(const char* then) {
  auto child = pc::spawn(child_command({"grandchild", then}));
  if (!child) throw std::runtime_error(child.error());
  auto out = child->take_stdout();
  // The first line is awaited for at most 30 seconds so that a silent child cannot hang the test.
  auto line = out->next(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  pid_t sleeper = -1;
  if (line.kind == pc::ReadKind::Line && line.text.starts_with("grandchild ")) {
    // The eleven characters of "grandchild " are skipped, and the rest is read as the pid.
    sleeper = static_cast<pid_t>(std::stol(line.text.substr(11)));
  }
  if (sleeper <= 0) throw std::runtime_error("no grandchild line: " + line.text);
  return {std::move(*child), sleeper};
}

// Whether the sleeper ends (bounded); one that does not is killed, so no test leaves it.
bool grandchild_ends(pid_t sleeper) {
  // Waits for the sleeper for a bounded time and kills it if it is still running.
  bool ended = python_test::all_end({sleeper});
  if (!ended) ::kill(sleeper, SIGKILL);
  return ended;
}

}  // namespace

TEST(ProcessCommand, ArgumentsArriveVerbatimWithoutAShell) {
  // Spaces, $HOME, a semicolon, quotes, an empty string and non-ASCII text all come back
  // unchanged, so no shell interpreted them.
  std::vector<std::string> args = {"a b", "$HOME", "; echo hi", "'quoted' \"too\"", "", "ünï*"};
  std::vector<std::string> full = {"args"};
  full.insert(full.end(), args.begin(), args.end());
  EXPECT_EQ(output_lines(child_command(full)), args);
}

TEST(ProcessCommand, ChildSeesOverlayAndCommandEnvironment) {
  // Values set in the process environment reach the child, and command.env wins where both set a
  // name.
  env::set("VENDREL_PROC_OVERLAY", "from overlay");
  env::set("VENDREL_PROC_BOTH", "overlay");
  auto command = child_command({"env", "VENDREL_PROC_OVERLAY", "VENDREL_PROC_BOTH",
                                "VENDREL_PROC_COMMAND", "VENDREL_PROC_ABSENT", "PATH"});
  command.env["VENDREL_PROC_BOTH"] = "command";
  command.env["VENDREL_PROC_COMMAND"] = "only here";
  auto lines = output_lines(command);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "VENDREL_PROC_OVERLAY=from overlay");
  EXPECT_EQ(lines[1], "VENDREL_PROC_BOTH=command");
  EXPECT_EQ(lines[2], "VENDREL_PROC_COMMAND=only here");
  // The child reports a name that nobody set as unset.
  EXPECT_EQ(lines[3], "VENDREL_PROC_ABSENT unset");
  EXPECT_EQ(lines[4], "PATH=" + *env::get_raw("PATH"));
}

TEST(ProcessCommand, WorkingFolderIsApplied) {
  TempDir dir;
  auto command = child_command({"cwd"});
  command.working_dir = dir.path;
  // The temporary path may go through symlinks, so it is compared in canonical form.
  EXPECT_THAT(output_lines(command), ElementsAre(fs::canonical(dir.path).string()));
}

TEST(ProcessCommand, StartFailuresGiveTheOsErrorText) {
  TempDir dir;
  fs::path not_executable = dir.path / "plain.txt";
  std::ofstream(not_executable) << "#!/bin/sh\n";

  struct Case {
    const char* what;
    pc::Command command;
    std::string error;
  };
  // Each command fails at a different point of starting, and the error carries the OS text or the
  // text about the NUL byte.
  pc::Command missing_program(dir.path / "no-such-program");
  pc::Command plain_file(not_executable);
  pc::Command missing_folder(kChild);
  missing_folder.working_dir = dir.path / "gone";
  pc::Command nul_argument(kChild);
  // The explicit length keeps the embedded NUL in the string.
  nul_argument.args = {std::string("a\0b", 3)};
  pc::Command nul_program(std::string("/bin/l\0s", 8));

  std::vector<Case> cases = {
      {"missing program", missing_program, "No such file or directory (os error 2)"},
      {"not executable", plain_file, "Permission denied (os error 13)"},
      {"missing working folder", missing_folder, "No such file or directory (os error 2)"},
      {"NUL in an argument", nul_argument, "nul byte found in provided data"},
      {"NUL in the program path", nul_program, "file name contained an unexpected NUL byte"},
  };
  for (auto& c : cases) {
    auto child = pc::spawn(c.command);
    ASSERT_FALSE(child.has_value()) << c.what;
    EXPECT_EQ(child.error(), c.error) << c.what;
    // run_to_completion fails with the same text as spawn.
    auto finished = pc::run_to_completion(c.command);
    ASSERT_FALSE(finished.has_value()) << c.what;
    EXPECT_EQ(finished.error(), c.error) << c.what;
  }
}

TEST(ProcessCommand, StandardInputIsAlwaysTheNullDevice) {
  // Our own standard input may be the command transport: here a pipe holding a line.
  int ends[2];
  // Stdin is replaced by a pipe that already holds a line and is closed at the writing end. A
  // child that inherited it would read that line.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const std::string line = "{\"event\":\"close\"}\n";
  ASSERT_EQ(::write(ends[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(ends[1]);
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  // The real stdin is restored right after the child finishes.
  ASSERT_EQ(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
  auto lines = output_lines(child_command({"stdin"}));
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(ends[0]);
  // The child read nothing, so it got the null device and not the pipe.
  EXPECT_THAT(lines, ElementsAre("read 0 bytes"));
}

TEST(ProcessCommand, StandardStreamModes) {
  // Streams that are not piped offer no reader; output to the null device succeeds.
  auto quiet = child_command({"args", "into the void"});
  quiet.stdout_mode = pc::Output::Null;
  auto child = pc::spawn(quiet);
  ASSERT_TRUE(child.has_value()) << child.error();
  // Streams in Null mode, and stderr left unpiped, offer no reader.
  EXPECT_FALSE(child->take_stdout().has_value());
  EXPECT_FALSE(child->take_stderr().has_value());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(pc::exited_successfully(*status));

  // A piped stream is handed out once.
  auto piped = pc::spawn(child_command({"args"}));
  ASSERT_TRUE(piped.has_value());
  EXPECT_TRUE(piped->take_stdout().has_value());
  // A second take of the same stream gives nothing, because the first caller owns the reader.
  EXPECT_FALSE(piped->take_stdout().has_value());
  ASSERT_TRUE(piped->wait().has_value());
}

TEST(ProcessCommand, ExitStatusText) {
  struct Case {
    int wait_status;
    std::string text;
    std::optional<int> code;
  };
  // In a wait status the exit code sits in bits 8 to 15 and a signal in the low seven bits. For
  // example, 2<<8 gives code 2. The 0x80 core-dump bit is ignored when the signal is read.
  for (const auto& c : std::vector<Case>{
           {0, "status exit status: 0", 0},
           {1 << 8, "status exit status: 1", 1},
           {2 << 8, "status exit status: 2", 2},
           {255 << 8, "status exit status: 255", 255},
           {SIGKILL, "signal: 9", std::nullopt},
           {0x80 | SIGABRT, "signal: 6", std::nullopt},  // with the core-dump bit
       }) {
    EXPECT_EQ(pc::format_exit_status(c.wait_status), c.text);
    EXPECT_EQ(pc::exit_code(c.wait_status), c.code) << c.text;
    EXPECT_EQ(pc::exited_successfully(c.wait_status), c.code == 0) << c.text;
  }

  // And the statuses real children end with.
  auto failing = pc::spawn(child_command({"exit", "2"}));
  ASSERT_TRUE(failing.has_value());
  auto status = failing->wait();
  ASSERT_TRUE(status.has_value());
  // A real exit code of 2 gives the same text that the pipeline's errors use.
  EXPECT_EQ("Python pipeline exited with " + pc::format_exit_status(*status),
            "Python pipeline exited with status exit status: 2");
}

TEST(ProcessCommand, KillEndsAChildThatAnotherThreadWaitsFor) {
  auto child = pc::spawn(child_command({"hang"}));
  ASSERT_TRUE(child.has_value()) << child.error();
  auto out = child->take_stdout();
  // The "started" line shows the child is up before it is polled.
  ASSERT_EQ(out->next().text, "started");

  auto running = child->try_wait();
  // try_wait succeeds with an empty optional while the child is still running.
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());

  // A bound on a silent child ends the wait for a line, not the child.
  auto silent = out->next(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  // The timeout leaves the child running.
  EXPECT_EQ(silent.kind, pc::ReadKind::Timeout);

  Result<int> waited = fail("not waited");
  // wait() blocks on another thread, and kill() from this thread has to end it with signal 9.
  std::thread waiter([&] { waited = child->wait(); });
  ASSERT_TRUE(child->kill().has_value());
  waiter.join();
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(pc::format_exit_status(*waited), "signal: 9");
  EXPECT_EQ("Python pipeline exited with " + pc::format_exit_status(*waited),
            "Python pipeline exited with signal: 9");

  // Once reaped: kill is a no-op and the status stays what it was.
  EXPECT_TRUE(child->kill().has_value());
  EXPECT_EQ(child->wait().value(), *waited);
  EXPECT_EQ(child->try_wait().value(), std::optional<int>(*waited));
  // The pipe is at end of file because the killed child no longer holds it.
  EXPECT_EQ(out->next().kind, pc::ReadKind::Eof);
}

TEST(ProcessCommand, TryWaitReapsAnEndedChild) {
  auto child = pc::spawn(child_command({"exit", "4"}));
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  EXPECT_EQ(out->next().kind, pc::ReadKind::Eof);  // the child closed its output by ending
  // Wait for the end without reaping it, so that try_wait is the one to reap.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the child waitable, so try_wait still has to reap it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
  auto polled = child->try_wait();
  ASSERT_TRUE(polled.has_value()) << polled.error();
  ASSERT_TRUE(polled->has_value());
  int status = **polled;
  EXPECT_EQ(pc::exit_code(status), 4);
  // After reaping, wait() returns the status that was kept.
  EXPECT_EQ(child->wait().value(), status);
}

TEST(ProcessCommand, WhatAChildLeftInItsProcessGroupEndsWithIt) {
  struct Case {
    const char* what;
    const char* then;  // what the child does after starting its sleeper
    std::function<void(pc::Child&)> end;
  };
  // The child is killed, waited for after exiting on its own, or polled until it is reaped.
  std::vector<Case> cases = {
      {"killed", "hang",
       [](pc::Child& child) {
         ASSERT_TRUE(child.kill().has_value());
         ASSERT_TRUE(child.wait().has_value());
       }},
      {"ended by itself and waited for", "exit",
       [](pc::Child& child) { ASSERT_TRUE(child.wait().has_value()); }},
      {"ended by itself and polled", "exit",
       [](pc::Child& child) {
         ASSERT_TRUE(python_test::wait_until([&] {
           auto polled = child.try_wait();
           return polled && polled->has_value();
         }));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [child, sleeper] = spawn_with_grandchild(c.then);
    // Each child leads a group of its own, which its own children join.
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_NE(::getpgid(child.pid()), ::getpgrp());
    EXPECT_EQ(::getpgid(sleeper), child.pid());
    // A child that ended but is not reaped yet has not taken its group down with it.
    if (std::string(c.then) == "exit") {
      siginfo_t info{};
      // After an exit that has not been reaped, the sleeper is still alive.
      ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
      EXPECT_FALSE(python_test::process_ended(sleeper));
    }
    c.end(child);
    // Reaping through kill, wait or try_wait has ended the sleeper too.
    EXPECT_TRUE(grandchild_ends(sleeper)) << "the sleeper outlived its parent's reaping";
  }
}

TEST(ProcessCommand, RunToCompletionDrainsBothPipesTogether) {
  // 1 MiB on each stream: far beyond a pipe's capacity, written alternately.
  const std::size_t size = 1 << 20;
  // The child floods both streams in turn and exits 3. Reading one pipe at a time would block both
  // sides.
  auto finished = pc::run_to_completion(child_command({"flood", std::to_string(size)}));
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(pc::exit_code(finished->status), 3);
  EXPECT_EQ(finished->stdout_bytes.size(), size);
  EXPECT_EQ(finished->stderr_bytes.size(), size);
  // Stdout holds no 'e' and stderr no 'o', so each pipe carried only its own stream.
  EXPECT_EQ(finished->stdout_bytes.find('e'), std::string::npos);
  EXPECT_EQ(finished->stderr_bytes.find('o'), std::string::npos);

  auto with_error = pc::run_to_completion(child_command({"exit", "1", "first", "second"}));
  ASSERT_TRUE(with_error.has_value());
  // Each line the child wrote to stderr keeps its newline.
  EXPECT_EQ(with_error->stderr_bytes, "first\nsecond\n");
  EXPECT_EQ(with_error->stdout_bytes, "");
}

TEST(ProcessCommand, ChildInheritsOnlyItsStandardStreams) {
  // Descriptors that would leak without care: one opened without close-on-exec, and
  // the pipes of another child that is still running.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto other = pc::spawn(child_command({"hang"}));
  ASSERT_TRUE(other.has_value());
  auto other_out = other->take_stdout();

  // Runs ls on /proc/self/fd and lists the descriptors it was started with, or the start error.
  auto list_fds = [] {
    pc::Command command("/bin/ls");
    command.args = {"/proc/self/fd"};
    auto finished = pc::run_to_completion(command);
    return finished ? finished->stdout_bytes : "failed: " + finished.error();
  };
  // 0, 1, 2 and the descriptor ls opens for its own listing.
  const std::string expected = "0\n1\n2\n3\n";
  EXPECT_EQ(list_fds(), expected);

  // Many threads starting children at once: no child gets another child's pipe.
  std::vector<std::thread> threads;
  // Eight threads each start twenty listings at the same time.
  std::vector<std::vector<std::string>> seen(8);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) seen[t].push_back(list_fds());
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& listings : seen) {
    for (const auto& listing : listings) EXPECT_EQ(listing, expected);
  }

  ::close(stray);
  ASSERT_TRUE(other->kill().has_value());
  ASSERT_TRUE(other->wait().has_value());
}

TEST(ProcessCommand, AChildOutlivesTheThreadThatAskedForItButNotTheProcess) {
  // The thread that asks ends right away; the kernel's parent-death signal follows the
  // thread that forked, which must therefore not be this one.
  std::optional<pc::Child> child;
  // The spawning thread ends at once. The child has to survive that and be killed explicitly
  // below.
  std::thread([&] {
    auto started = pc::spawn(child_command({"hang"}));
    if (started) child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  auto first = out->next(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(first.text, "started");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong signal
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value()) << "ended with " << pc::format_exit_status(running->value_or(0));
  ASSERT_TRUE(child->kill().has_value());
  ASSERT_TRUE(child->wait().has_value());

  // A process of ours that starts a child and then dies: the child dies with it.
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // This forked process starts a child, sends its pid back over the pipe and exits.
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  // _exit skips the test framework's exit handlers in the forked copy.
  if (middle == 0) {
    auto grandchild = pc::spawn(child_command({"hang"}));
    pid_t pid = -1;
    if (grandchild) {
      auto grandchild_out = grandchild->take_stdout();
      if (grandchild_out->next().text == "started") pid = grandchild->pid();
    }
    (void)!::write(ends[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(ends[1]);
  pid_t grandchild = -1;
  // Reads the pid the forked process wrote, or -1 if its child never started.
  ASSERT_EQ(::read(ends[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(ends[0]);
  // The forked process is reaped, so only its child's fate is left to check.
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  ASSERT_GT(grandchild, 0);
  // The child gets up to 20 seconds to die. A survivor is killed so it does not outlive the test.
  bool died = python_test::wait_until([&] { return python_test::process_ended(grandchild); }, std::chrono::seconds(20));
  if (!died) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(died) << "the child outlived the process that started it";
}

TEST(LineReader, SplitsLinesAsReadersOfChildrenExpect) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
  };
  // A 100000-byte line has to be put back together across many reads.
  std::string long_line(100000, 'x');  // many times the read buffer
  // Only a CR directly before an LF is removed. A CR anywhere else, including a last one at end of
  // file, stays in the line.
  std::vector<Case> cases = {
      {"plain lines", "a\nb\n", {"a", "b"}},
      {"CRLF line ends and a last line without one", "a\r\nb", {"a", "b"}},
      {"a CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"a CR at end of file without LF stays", "tail\r", {"tail\r"}},
      {"empty lines are lines", "\n\r\n\n", {"", "", ""}},
      {"bytes that are not UTF-8 pass unchanged", "\xff\xfe ok\n", {"\xff\xfe ok"}},
      {"nothing at all", "", {}},
      {"a line longer than the buffer", long_line + "\nz\n", {long_line, "z"}},
  };
  for (auto& c : cases) {
    FedPipe pipe(c.input);
    pc::LineReader reader(pipe.ends[0]);
    EXPECT_EQ(read_all_lines(reader), c.lines) << c.what;
    // Once end of file is reached, later calls return Eof again.
    EXPECT_EQ(reader.next().kind, pc::ReadKind::Eof) << c.what;
  }
}

TEST(LineReader, TimeoutKeepsAnUnfinishedLine) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  pc::LineReader reader(ends[0]);

  // Nine bytes: "first\n" and the start of the next line.
  ASSERT_EQ(::write(ends[1], "first\nsec", 9), 9);
  auto now = std::chrono::steady_clock::now();
  auto first = reader.next(now + std::chrono::seconds(30));
  EXPECT_EQ(first.kind, pc::ReadKind::Line);
  EXPECT_EQ(first.text, "first");
  // A deadline already passed: the half line stays buffered.
  EXPECT_EQ(reader.next(now).kind, pc::ReadKind::Timeout);

  // The remaining bytes finish the buffered half line.
  ASSERT_EQ(::write(ends[1], "ond\n", 4), 4);
  ::close(ends[1]);
  auto second = reader.next(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  EXPECT_EQ(second.text, "second");
  // After the pipe closes, Eof comes first even with a deadline that has passed.
  EXPECT_EQ(reader.next(now).kind, pc::ReadKind::Eof);
}

TEST(LineReader, ReadFailureAndClose) {
  // read() on a directory fails with "Is a directory", and that comes back as an Error item
  // carrying the OS text.
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  pc::LineReader reader(dir);
  auto item = reader.next();
  EXPECT_EQ(item.kind, pc::ReadKind::Error);
  EXPECT_EQ(item.text, "Is a directory (os error 21)");

  // close() drops the descriptor and marks it -1. Later reads give Eof.
  reader.close();
  EXPECT_EQ(reader.fd(), -1);
  EXPECT_EQ(reader.next().kind, pc::ReadKind::Eof);
}

// Last in this file: after it, this process starts no more children.
TEST(ProcessCommand, StopAllChildrenEndsEveryChildAndRefusesNewOnes) {
  // Another thread waits for this child while stop_all_children runs.
  auto owned = pc::spawn(child_command({"hang"}));
  ASSERT_TRUE(owned.has_value()) << owned.error();
  pid_t dropped_pid = -1;
  pid_t sleeper = -1;
  {
    // Nobody will wait for this one; it leaves a sleeper in its group.
    auto [dropped, started] = spawn_with_grandchild("hang");
    dropped_pid = dropped.pid();
    sleeper = started;
  }
  Result<int> waited = fail("not waited");
  std::thread owner([&] { waited = owned->wait(); });

  // Kills every child and refuses any new start from then on.
  pc::stop_all_children();
  owner.join();
  ASSERT_TRUE(waited.has_value()) << waited.error();
  EXPECT_EQ(pc::format_exit_status(*waited), "signal: 9");
  // ESRCH from a zero signal means no such process remains, not even an unreaped one.
  EXPECT_TRUE(::kill(dropped_pid, 0) != 0 && errno == ESRCH) << "the dropped child was reaped too";
  EXPECT_TRUE(grandchild_ends(sleeper)) << "what the dropped child started ended with it";

  auto late = pc::spawn(child_command({"args"}));
  ASSERT_FALSE(late.has_value());
  // A start after the stop fails with kClosingMessage.
  EXPECT_EQ(late.error(), pc::kClosingMessage);
}
