#pragma once
// The permission grant: which shell and plug-in operations the UI may call, from which
// window and content, and how far file and address operations reach. It is fixed when
// the executable is built and never changes while it runs.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace shell {

// A glob over window labels or paths: "*" matches within one path level, "**" at any
// depth (a trailing "/**" also matches the folder itself).
class Glob {
 public:
  static Result<Glob> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  std::string pattern_;
};

struct GrantEntry {
  std::vector<Glob> windows;  // labels of the windows whose UI the entry serves
  int scope = 0;              // a command scope number, 0 for none
};

// Patterns over paths or addresses; path patterns may start with a path variable.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Grant {
  // Keyed by operation, written "<area>|<operation>" as in "plugin:<area>|<operation>".
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<int, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;  // by plug-in name
  // Application commands need no grant entry when they come from our own UI.
  bool app_permissions = false;
};

// How the shell decides one call: nothing when it may run (with the command scopes of
// every matching entry), else the refusal text "Command <name> not allowed by ACL".
struct Decision {
  bool allowed = false;
  std::vector<int> scopes;
};

// `operation` is "<area>|<operation>" for a shell or plug-in operation and empty for an
// application command.
Decision decide(const Grant& grant, std::string_view operation, std::string_view window_label,
                bool local);

std::string not_allowed_message(std::string_view command);

}  // namespace shell
