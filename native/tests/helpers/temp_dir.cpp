/*
 * Makes a mkdtemp folder in the system temporary folder, naming the pattern if that fails, and
 * removes the whole tree on destruction while ignoring errors.
 */
#include "helpers/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace test_helpers {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vendrel-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_helpers
