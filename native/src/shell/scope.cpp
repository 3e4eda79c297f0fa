/*
 * Decides which file paths and addresses the UI may reach, and opens files so that the descriptor
 * that is checked is the one handed back. Path variables resolve to canonical folders. expand
 * turns a pattern into a folder plus glob, and allows runs every scope's deny and allow patterns
 * against a real path. The open functions open first, read the descriptor's real path from
 * /proc/self/fd and only then judge it. When the open fails, where_it_would_lie rebuilds the real
 * location from the deepest existing ancestor, so a refusal outside the scope reads the same
 * whether or not the target exists.
 */
#include "shell/scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "support/env.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace shell::scope {

namespace {

constexpr std::string_view kNulMessage = "file name contained an unexpected NUL byte";

// Resolves links and dot levels. A folder that is missing, cannot be resolved or is no directory
// gives none, which leaves its variable absent.
std::optional<fs::path> canonical_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(real, ec)) return std::nullopt;
  return real;
}

// One entry of user-dirs.dirs: XDG_<NAME>_DIR="$HOME/Folder" or an absolute path.
std::optional<fs::path> user_dir(const fs::path& home, std::string_view key) {
  fs::path file;
  // XDG_CONFIG_HOME counts only when absolute; a relative or unset value falls back to ~/.config.
  if (auto config = env::get("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) {
    file = fs::path(*config) / "user-dirs.dirs";
  } else {
    file = home / ".config" / "user-dirs.dirs";
  }
  // A missing file leaves the stream failed, so the loop does not run and the result is none.
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest = support::trim(line);
    // The key must be followed directly by '=': a line for XDG_DESKTOP_DIRX does not match key
    // XDG_DESKTOP_DIR, and spaces around '=' are not accepted.
    if (!rest.starts_with(key) || rest.substr(key.size()).substr(0, 1) != "=") continue;
    rest.remove_prefix(key.size() + 1);
    // The first line with the key decides: if it is not fully quoted the result is none, even when
    // a later line is well formed.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') return std::nullopt;
    rest = rest.substr(1, rest.size() - 2);
    if (rest.starts_with("$HOME")) {
      // substr(5) drops the five characters of "$HOME": for "$HOME/Downloads" the tail is
      // "/Downloads" and the result is home / "Downloads".
      std::string_view tail = rest.substr(5);
      if (!tail.empty() && tail.front() != '/') return std::nullopt;
      // "$HOME/" alone means the folder is disabled.
      if (tail.empty() || tail == "/") return std::nullopt;
      // The leading '/' is cut, because appending an absolute path with / would replace home
      // instead of extending it.
      return home / fs::path(tail.substr(1));
    }
    // Any other value must be absolute; no other variable is expanded.
    if (!rest.starts_with('/')) return std::nullopt;
    return fs::path(rest);
  }
  return std::nullopt;
}

// The real path of an open descriptor, as the kernel names it.
std::optional<std::string> real_path_of(int fd) {
  std::error_code ec;
  // The kernel's link for the descriptor names the file the descriptor refers to now, not the text
  // that was used to open it.
  fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec) return std::nullopt;
  return real.string();
}

std::unexpected<OpenError> forbidden(std::string_view path) {
  return std::unexpected(OpenError{Refusal::Forbidden, "forbidden path: " + support::lossy_utf8(path)});
}

std::unexpected<OpenError> os_failure(std::string_view path, int error) {
  // Only a missing level maps to NotFound; every other errno, a permission error for example, is
  // Forbidden.
  Refusal refusal = error == ENOENT || error == ENOTDIR ? Refusal::NotFound : Refusal::Forbidden;
  return std::unexpected(
      OpenError{refusal, "failed to open " + support::lossy_utf8(path) + ": " + support::os_error_text(error)});
}

// A path the caller may name: absolute, no NUL.
std::optional<OpenError> check_name(std::string_view path) {
  // Checked before the text reaches open, whose C string would end at the first NUL and so name
  // another path.
  if (support::contains_nul(path)) return OpenError{Refusal::Forbidden, std::string(kNulMessage)};
  // Relative paths are refused; .error() takes the OpenError out of the unexpected value.
  if (!fs::path(path).is_absolute()) return forbidden(path).error();
  return std::nullopt;
}

// Where a path that cannot be opened would lie: the real path of its deepest existing
// ancestor, reached level by level as the kernel resolves it (links followed, ".." the real
// parent), with the levels that do not exist normalised on top. Judged on its text alone, a
// link out of the scope would answer "forbidden" where its target exists and "not found"
// where it does not, and so tell what exists outside.
std::optional<std::string> where_it_would_lie(std::string_view path) {
  // Each level is opened relative to the previous one with O_PATH, which only locates it, so links
  // and ".." resolve the way the kernel resolves them.
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return std::nullopt;
  fs::path missing;
  // relative_path drops the root, so the walk starts with the first level below "/".
  for (const auto& level : fs::path(path).relative_path()) {
    // After the first missing level, every later level, ".." included, is kept as text for
    // lexically_normal to fold.
    if (!missing.empty()) {
      missing /= level;
      continue;
    }
    if (level.empty() || level == ".") continue;
    Fd next(::openat(at.get(), level.c_str(), O_PATH | O_CLOEXEC));
    if (next.get() < 0) {
      // Example: for "/home/u/link/new/file", where link points to /etc and "new" does not exist,
      // the walk stops at /etc, missing is "new/file" and the judged path is "/etc/new/file".
      missing = level;
      continue;
    }
    at = std::move(next);
  }
  auto real = real_path_of(at.get());
  if (!real) return std::nullopt;
  // lexically_normal folds "." and ".." in the missing tail: "/data" joined with "a/../b" becomes
  // "/data/b".
  std::string judged = (fs::path(*real) / missing).lexically_normal().string();
  while (judged.size() > 1 && judged.ends_with('/')) judged.pop_back();
  return judged;
}

// For a path that cannot be opened: whether it lies in the scope, so that a refusal
// outside the scope says nothing about existence.
bool allowed_unopened(std::string_view path, const std::vector<const Scope*>& scopes,
                      const Variables& variables) {
  // An ancestor that cannot be opened or named counts as outside the scope.
  auto judged = where_it_would_lie(path);
  return judged && allows(scopes, variables, *judged);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor this object owns before taking the other's, and leaves the other at -1
    // so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  // -1 marks an empty Fd, which closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

Variables path_variables(const AppHandle& app) {
  Variables variables;
  // $APPDATA and $APPLOCALDATA name the same canonical data folder.
  if (auto data = app.app_data_dir()) {
    if (auto real = canonical_folder(*data)) {
      variables["$APPDATA"] = *real;
      variables["$APPLOCALDATA"] = *real;
    }
  }
  if (auto resources = app.resource_dir()) {
    if (auto real = canonical_folder(*resources)) variables["$RESOURCE"] = *real;
  }
  auto home = env::get("HOME");
  // Without an absolute HOME that resolves to a folder, neither $HOME nor any of the three user
  // folders is set.
  if (!home || !fs::path(*home).is_absolute()) return variables;
  auto real_home = canonical_folder(*home);
  if (!real_home) return variables;
  variables["$HOME"] = *real_home;
  const std::pair<const char*, const char*> user_dirs[] = {
      {"$DOWNLOAD", "XDG_DOWNLOAD_DIR"}, {"$DOCUMENT", "XDG_DOCUMENTS_DIR"}, {"$DESKTOP", "XDG_DESKTOP_DIR"}};
  for (const auto& [variable, key] : user_dirs) {
    // user_dir joins "$HOME/..." onto the HOME text as given, and canonical_folder then resolves
    // the result.
    if (auto dir = user_dir(*home, key)) {
      if (auto real = canonical_folder(*dir)) variables[variable] = *real;
    }
  }
  return variables;
}

bool PathPattern::matches(std::string_view real_path) const {
  std::string_view rest = real_path;
  if (folder) {
    std::string_view prefix = folder->native();
    // A canonical folder ends in '/' only when it is the root; its prefix becomes empty, and every
    // absolute path begins with that.
    if (prefix.ends_with('/')) prefix.remove_suffix(1);  // the root folder
    if (!rest.starts_with(prefix)) return false;
    rest.remove_prefix(prefix.size());
    // "/x/home" is no folder of "/x/home-other".
    if (!rest.empty() && rest.front() != '/') return false;
    // With the root folder and the path "/", rest becomes empty, so a pattern that is only a
    // variable matches "/" itself.
    if (prefix.empty() && rest == "/") rest = {};
  }
  // A pattern that is only a variable matches the folder itself and nothing below it.
  if (glob.empty()) return rest.empty();
  // The glob is compiled on every call; a glob that fails to compile matches nothing.
  auto compiled = Glob::compile(glob);
  return compiled && compiled->matches(rest);
}

std::optional<PathPattern> expand(std::string_view pattern, const Variables& variables) {
  if (!pattern.starts_with('$')) {
    if (!pattern.starts_with('/')) return std::nullopt;
    return PathPattern{std::nullopt, std::string(pattern)};
  }
  std::size_t end = pattern.find('/');
  auto value = variables.find(pattern.substr(0, end));
  // An unknown name such as "$HOMEX" finds no entry, so the pattern matches nothing.
  if (value == variables.end() || !value->second.is_absolute()) return std::nullopt;
  return PathPattern{value->second, end == std::string_view::npos ? "" : std::string(pattern.substr(end))};
}

bool allows(const std::vector<const Scope*>& scopes, const Variables& variables,
            std::string_view real_path) {
  auto any_match = [&](const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
      auto expanded = expand(pattern, variables);
      if (expanded && expanded->matches(real_path)) return true;
    }
    return false;
  };
  bool allowed = false;
  // Every scope's deny list is checked, so a deny anywhere refuses even after an earlier scope
  // allowed; an empty scope list allows nothing.
  for (const Scope* scope : scopes) {
    if (any_match(scope->deny)) return false;
    allowed = allowed || any_match(scope->allow);
  }
  return allowed;
}

std::expected<Fd, OpenError> open_for_reading(std::string_view path,
                                              const std::vector<const Scope*>& scopes,
                                              const Variables& variables) {
  if (auto bad = check_name(path)) return std::unexpected(*bad);
  // The open comes before any check, and every later check works on this descriptor. O_NONBLOCK
  // keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming the
  // controlling terminal.
  Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    // errno is saved before allowed_unopened, whose system calls may overwrite it.
    int error = errno;
    // Outside the scope every failure is the same Forbidden message, so a caller cannot tell a
    // missing path from a present one there.
    if (!allowed_unopened(path, scopes, variables)) return forbidden(path);
    return os_failure(path, error);
  }
  struct stat info {};
  auto real = real_path_of(fd.get());
  // Directories, devices, FIFOs and sockets are refused after the open, and the descriptor's real
  // path, not the text, is matched.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || !real ||
      !allows(scopes, variables, *real)) {
    return forbidden(path);
  }
  return fd;
}

std::expected<Fd, OpenError> open_for_writing(std::string_view path,
                                              const std::vector<const Scope*>& scopes,
                                              const Variables& variables) {
  if (auto bad = check_name(path)) return std::unexpected(*bad);
  fs::path target(path);
  fs::path name = target.filename();
  // A path such as "/a/b/" has an empty file name, and "." or ".." name no file that can be
  // created.
  if (name.empty() || name == "." || name == "..") return forbidden(path);
  // The parent is opened first and the file is created through openat, so the folder that is
  // judged is the folder the file lands in.
  Fd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    int error = errno;
    if (!allowed_unopened(path, scopes, variables)) return forbidden(path);
    return os_failure(path, error);
  }
  auto real_folder = real_path_of(folder.get());
  // The name is appended to the folder's real path as text, since the file may not exist yet;
  // O_NOFOLLOW below keeps a link with that name from reaching elsewhere.
  if (!real_folder || !allows(scopes, variables, (fs::path(*real_folder) / name).string())) {
    return forbidden(path);
  }
  Fd fd(::openat(folder.get(), name.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd.get() < 0) {
    int error = errno;
    // ELOOP here means the last level is a symbolic link, which O_NOFOLLOW refuses; it is reported
    // as Forbidden, not as an OS failure.
    if (error == ELOOP) return forbidden(path);
    return os_failure(path, error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return forbidden(path);
  return fd;
}

std::expected<bool, OpenError> exists(std::string_view path, const std::vector<const Scope*>& scopes,
                                      const Variables& variables) {
  if (auto bad = check_name(path)) return std::unexpected(*bad);
  // O_PATH only locates the object, so a directory or an unreadable file still counts as existing.
  Fd fd(::open(std::string(path).c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) {
    int error = errno;
    if (!allowed_unopened(path, scopes, variables)) return forbidden(path);
    // Inside the scope a missing path is an answer, false, not an error.
    if (error == ENOENT || error == ENOTDIR) return false;
    return os_failure(path, error);
  }
  auto real = real_path_of(fd.get());
  // An existing object is judged by its real path, so a link out of the scope is refused.
  if (!real || !allows(scopes, variables, *real)) return forbidden(path);
  return true;
}

Result<std::string> read_all(const Fd& fd) {
  std::string contents;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return fail("failed to read: " + support::last_os_error_text());
    }
    // End of file returns everything read; an empty file gives an empty string.
    if (count == 0) return contents;
    contents.append(buffer, static_cast<std::size_t>(count));
  }
}

bool address_allowed(const Scope& scope, std::string_view address) {
  // Address patterns cross '/' with a single '*', so compare each as "**".
  auto matches = [address](const std::string& pattern) {
    std::string deep;
    for (char c : pattern) {
      if (c == '*') deep += "**";
      else deep += c;
    }
    auto glob = Glob::compile(deep);
    return glob && glob->matches(address);
  };
  // Denies are checked before allows, so a deny wins over any allow; a scope with no matching
  // pattern refuses.
  for (const auto& pattern : scope.deny) {
    if (matches(pattern)) return false;
  }
  for (const auto& pattern : scope.allow) {
    if (matches(pattern)) return true;
  }
  return false;
}

}  // namespace shell::scope
