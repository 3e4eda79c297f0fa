/*
 * Checks that with_access accepts an existing folder, directly or through a directory symlink, and
 * refuses both a regular file and a missing path with the same error text.
 */
#include "security_scope.hpp"

#include <gtest/gtest.h>

#include "helpers/scratch.hpp"

namespace fs = std::filesystem;

TEST(SecurityScope, WithAccessNeedsAnExistingFolder) {
  test_helpers::ScratchDir dir;
  fs::create_directories(dir / "out");
  test_helpers::write_bytes(dir / "file.png", "");
  fs::create_directory_symlink(dir / "out", dir / "link");

  EXPECT_TRUE(security_scope::with_access(dir / "out"));
  EXPECT_TRUE(security_scope::with_access(dir / "link"));
  EXPECT_EQ(security_scope::with_access(dir / "file.png").error(), "Output directory does not exist");
  EXPECT_EQ(security_scope::with_access(dir / "missing").error(), "Output directory does not exist");
}
