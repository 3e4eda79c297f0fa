#include "support/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "support/os_error.hpp"
#include "support/text.hpp"

namespace support {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// What a FIFO, socket or device at a path that should hold a file is refused with.
class FileKindCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "not a regular file"; }
};

std::error_code not_a_regular_file() {
  static const FileKindCategory category;
  return std::error_code(1, category);
}

// Reads to the end and closes `fd` either way.
std::expected<std::string, std::error_code> read_to_end_and_close(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// A name in the target's folder that no other writer of this process uses; a leftover
// of an earlier process with the same pid is stepped over. The target's own name is left
// out, so a name at the length limit still gets a temporary.
int open_sibling_temporary(const std::filesystem::path& target, std::filesystem::path& temporary) {
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0;; ++attempt) {
    temporary = target.parent_path() /
                (".saving-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST || attempt == 100) return fd;
  }
}

}  // namespace

Status check_path(const std::filesystem::path& path) {
  if (contains_nul(path.native())) return fail(kNulInPathMessage);
  return {};
}

bool can_read_metadata(const std::filesystem::path& path, bool follow_links) {
  struct stat info;
  return (follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) == 0;
}

bool is_regular_file_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool is_directory_at(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return read_to_end_and_close(fd);
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer. The kind is judged on the
  // opened descriptor, so nothing swapped in after a look slips through.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  struct stat info;
  std::error_code refused;
  if (::fstat(fd, &info) != 0) {
    refused = last_error();
  } else if (S_ISDIR(info.st_mode)) {
    refused = std::error_code(EISDIR, std::system_category());
  } else if (!S_ISREG(info.st_mode)) {
    refused = not_a_regular_file();
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(refused);
  }
  return read_to_end_and_close(fd);
}

bool write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  if (!write_all(fd, bytes)) {
    auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> create_dir_all(const std::filesystem::path& dir,
                                                    unsigned mode) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  int error = errno;
  if (error == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_dir_all(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    error = errno;
  }
  std::error_code ignored;
  if (std::filesystem::is_directory(dir, ignored)) return {};
  return std::unexpected(std::error_code(error, std::system_category()));
}

Status create_dir_all_status(const std::filesystem::path& dir, unsigned mode) {
  if (auto made = create_dir_all(dir, mode); !made) return fail(error_code_text(made.error()));
  return {};
}

Status write_file_status(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = write_file(path, bytes); !written) return fail(error_code_text(written.error()));
  return {};
}

Status replace_file_with(const std::filesystem::path& path, std::optional<mode_t> new_mode,
                         const std::function<Status(int fd)>& fill) {
  if (auto checked = check_path(path); !checked) return checked;
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    if (auto resolved = std::filesystem::canonical(path, ec); !ec) target = resolved;
  }
  // Renaming over a file the user made read-only would replace it where a direct write
  // is refused; refuse it the same way. A missing target (or a link to nothing) is made.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EPERM || errno == EROFS)) {
    return fail(last_os_error_text());
  }
  std::optional<mode_t> mode = new_mode;
  struct stat existing;
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;

  std::filesystem::path temporary;
  int fd = open_sibling_temporary(target, temporary);
  if (fd < 0) return fail(last_os_error_text());
  Status filled = fill(fd);
  if (filled && mode && ::fchmod(fd, *mode) != 0) filled = fail(last_os_error_text());
  if (filled && ::fsync(fd) != 0) filled = fail(last_os_error_text());
  if (::close(fd) != 0 && filled) filled = fail(last_os_error_text());
  if (filled && ::rename(temporary.c_str(), target.c_str()) != 0) filled = fail(last_os_error_text());
  if (!filled) ::unlink(temporary.c_str());
  return filled;
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
  return replace_file_with(path, std::nullopt, [bytes](int fd) -> Status {
    if (!write_all(fd, bytes)) return fail(last_os_error_text());
    return {};
  });
}

}  // namespace support
