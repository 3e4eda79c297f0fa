#pragma once
// Starts the real executable as a child and speaks its JSON-lines transport: lines go to
// its standard input, transport lines come from its standard output, and its standard
// error is kept for inspection.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_helpers {

struct ChildEnvironment {
  std::map<std::string, std::string> set;  // added or replaced
  std::vector<std::string> unset;          // removed
};

// The environment for a black-box run: the test's own environment with HOME set to
// `home`, XDG_DATA_HOME removed and the headless backend chosen.
ChildEnvironment headless_environment(const std::filesystem::path& home);

class VendrelProcess {
 public:
  // Starts `executable` with this process's environment changed by `environment`.
  // Throws std::runtime_error when the child cannot be started.
  VendrelProcess(const std::filesystem::path& executable, const ChildEnvironment& environment);
  ~VendrelProcess();  // a child still running is killed and reaped
  VendrelProcess(const VendrelProcess&) = delete;
  VendrelProcess& operator=(const VendrelProcess&) = delete;

  // Writes one line (a line end is added); false when the child no longer reads.
  bool send_line(std::string_view line);
  bool send(const nlohmann::json& message) { return send_line(message.dump()); }

  // The next line of standard output; none at its end. Gives up after `timeout_ms`
  // without output, so that a silent child fails the test instead of hanging it.
  std::optional<std::string> read_line(int timeout_ms = 60000);
  // The next line parsed as JSON; none at the end of output or when it is no JSON.
  std::optional<nlohmann::json> read_json(int timeout_ms = 60000);

  // Sends a call and reads the next line, which is its reply while no other call is
  // outstanding.
  std::optional<nlohmann::json> call(const nlohmann::json& id, const std::string& command,
                                     const nlohmann::json& args = nlohmann::json::object());
  // A call whose id is the next of this process's own count; its reply, or null (and a
  // failed expectation naming the command) when none comes.
  nlohmann::json expect_reply(const std::string& command,
                              const nlohmann::json& args = nlohmann::json::object());
  // The reply's "ok" value; a failed expectation when the call failed or had no reply.
  nlohmann::json expect_ok(const std::string& command,
                           const nlohmann::json& args = nlohmann::json::object());

  pid_t pid() const { return pid_; }

  // Ends standard input: the application's close request.
  void close_input();
  // Sends `signal` to the application (SIGKILL: a crash that runs none of its code).
  void send_signal(int signal);
  // Waits for the child to end; its exit status, or 128 + the signal that ended it.
  int wait();

  // Everything the child wrote to standard error so far.
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;  // an unlinked temporary file
  std::string pending_;  // read from standard output, not yet handed out
  bool stdout_ended_ = false;
  std::optional<int> exit_status_;
  int next_id_ = 0;
};

}  // namespace test_helpers
