/*
 * Checks how file_access::map_io_read_error turns a path and a std::error_code into a coded
 * message. Missing-file and permission errors get FILE_ACCESS_SYSTEM_SETTINGS, and other errors
 * get FILE_ACCESS_RETRY. A category with no OS numbers shows that the choice follows the error's
 * generic condition, and that the message then carries no "(os error N)" suffix.
 */
#include "file_access.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

TEST(FileAccess, ReadErrorsCarryTheirCode) {
  struct Case {
    std::error_code error;
    std::string expected;
  } cases[] = {
      {{ENOENT, std::system_category()},
       "FILE_ACCESS_SYSTEM_SETTINGS: 无法读取文件 /p/a.png (No such file or directory (os error 2))"},
      {{EACCES, std::system_category()},
       "FILE_ACCESS_SYSTEM_SETTINGS: 无法读取文件 /p/a.png (Permission denied (os error 13))"},
      {{EPERM, std::system_category()},
       "FILE_ACCESS_SYSTEM_SETTINGS: 无法读取文件 /p/a.png (Operation not permitted (os error 1))"},
      {{EISDIR, std::system_category()},
       "FILE_ACCESS_RETRY: 无法读取文件 /p/a.png (Is a directory (os error 21))"},
      {{EIO, std::system_category()},
       "FILE_ACCESS_RETRY: 无法读取文件 /p/a.png (Input/output error (os error 5))"},
  };
  // Each system error's message ends with its errno; for example, EACCES ends in "(Permission
  // denied (os error 13))".
  for (const Case& c : cases) EXPECT_EQ(file_access::map_io_read_error("/p/a.png", c.error), c.expected);
}

namespace {

// An error source of our own: no operating-system number, only a kind.
class KindOnlyCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kind-only"; }
  std::string message(int value) const override { return "kind " + std::to_string(value); }
  // Values 1 and 2 are equivalent to the generic missing-file and permission conditions. Any other
  // value stays in this category, so it matches no generic condition and falls to the retry code.
  std::error_condition default_error_condition(int value) const noexcept override {
    if (value == 1) return std::errc::no_such_file_or_directory;
    if (value == 2) return std::errc::permission_denied;
    return std::error_condition(value, *this);
  }
};

const KindOnlyCategory kind_only;

}  // namespace

TEST(FileAccess, ErrorsWithoutAnOsNumberGoByTheirKind) {
  EXPECT_EQ(file_access::map_io_read_error("/p", {1, kind_only}),
            "FILE_ACCESS_SYSTEM_SETTINGS: 无法读取文件 /p (kind 1)");
  EXPECT_EQ(file_access::map_io_read_error("/p", {2, kind_only}),
            "FILE_ACCESS_SYSTEM_SETTINGS: 无法读取文件 /p (kind 2)");
  EXPECT_EQ(file_access::map_io_read_error("/p", {3, kind_only}), "FILE_ACCESS_RETRY: 无法读取文件 /p (kind 3)");
}
