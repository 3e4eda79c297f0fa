#pragma once
// How far file and address operations of the UI reach: path variables, pattern
// matching, and opening files so that the file checked is the file used.
//
// A path is judged by the real path of the open descriptor (/proc/self/fd), never by
// its text: "$APPDATA/**" matched as text would accept "<data>/../../.ssh/id_rsa" and
// links out of work directories, and a check before the open leaves a gap in which the
// path can change. A path that cannot be opened is judged where it would lie: below the
// real path of its deepest existing ancestor.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/grant.hpp"
#include "support/result.hpp"

namespace shell::scope {

// Path variables by name ("$APPDATA", "$HOME", ...), each a canonical folder. A
// variable that does not resolve is absent, and a pattern that names it matches nothing.
using Variables = std::map<std::string, std::filesystem::path, std::less<>>;

// $APPDATA and $APPLOCALDATA (the data directory), $RESOURCE, $HOME, and $DOWNLOAD,
// $DOCUMENT and $DESKTOP from the XDG user folders.
Variables path_variables(const AppHandle& app);

// A path pattern with its leading variable resolved. The variable's folder is taken as
// written (a home folder named "home*" is no pattern): a path must begin with it level by
// level, and only the rest of the pattern is a glob, matched against the rest of the path.
// A pattern without a variable is a glob from its start.
struct PathPattern {
  std::optional<std::filesystem::path> folder;
  std::string glob;

  bool matches(std::string_view real_path) const;
};

// None when the variable does not resolve or the pattern is no absolute path (a pattern
// that is not for this system).
std::optional<PathPattern> expand(std::string_view pattern, const Variables& variables);

// True when the real path matches an allowed pattern of some scope and no denied one.
bool allows(const std::vector<const Scope*>& scopes, const Variables& variables,
            std::string_view real_path);

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Hands the descriptor to a new owner.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Why an open was refused: outside the scope, or not there at all.
enum class Refusal { Forbidden, NotFound };

struct OpenError {
  Refusal refusal;
  std::string message;
};

// Opens an existing regular file for reading. The path must be absolute, without NUL;
// the open never blocks (a FIFO is refused, not waited on).
std::expected<Fd, OpenError> open_for_reading(std::string_view path,
                                              const std::vector<const Scope*>& scopes,
                                              const Variables& variables);

// Opens a file for writing, creating or truncating it; its folder must exist and lie in
// the scope, and the file itself may not be a link.
std::expected<Fd, OpenError> open_for_writing(std::string_view path,
                                              const std::vector<const Scope*>& scopes,
                                              const Variables& variables);

// Whether something exists at the path; a path outside the scope is refused.
std::expected<bool, OpenError> exists(std::string_view path, const std::vector<const Scope*>& scopes,
                                      const Variables& variables);

// Whole contents of an open file.
Result<std::string> read_all(const Fd& fd);

// Opener addresses: "*" matches any run of characters.
bool address_allowed(const Scope& scope, std::string_view address);

}  // namespace shell::scope
