/*
 * Checks two helpers in path_env: one reports whether a path holds any character beyond ASCII, and
 * the other turns a path into text for a Python child's environment. That text is canonical when
 * the path resolves and is otherwise kept as written.
 */
#include "path_env.hpp"

#include <gtest/gtest.h>

#include "helpers/scratch.hpp"

namespace fs = std::filesystem;

TEST(PathEnv, NonAsciiDetection) {
  struct Case {
    std::string path;
    bool non_ascii;
  } cases[] = {
      {"/Applications/Vendrel.app/Contents/Resources/python", false},
      {"/Users/李雷/Library/Application Support", true},
      {"/tmp/caf\xc3\xa9", true},
      {"/tmp/bad\xff", true},  // an invalid byte reads as U+FFFD
      {"/tmp/\x7f", false},
      {"", false},
  };
  // DEL at 0x7f still counts as ASCII, and an empty path holds nothing non-ASCII.
  for (const Case& c : cases) EXPECT_EQ(path_env::path_contains_non_ascii(c.path), c.non_ascii) << c.path;
}

TEST(PathEnv, PythonEnvTextIsCanonicalWhenPossible) {
  test_helpers::ScratchDir dir;
  fs::create_directories(dir / "real" / "python");
  fs::create_directory_symlink(dir / "real", dir / "link");
  std::string real = fs::canonical(dir / "real" / "python").string();

  EXPECT_EQ(path_env::path_for_python_env(dir / "link" / "python"), real);
  EXPECT_EQ(path_env::path_for_python_env(dir / "real" / "." / "python" / ".." / "python"), real);
  // A path that cannot be made canonical comes back as written, with its .. left unresolved; the
  // only change is that an invalid byte is replaced.
  EXPECT_EQ(path_env::path_for_python_env("missing/../x"), "missing/../x");
  EXPECT_EQ(path_env::path_for_python_env("/no/such/\xff"), "/no/such/\xEF\xBF\xBD");
}
