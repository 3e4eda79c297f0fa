/*
 * Each ScratchDir makes a uniquely named folder under the system temporary folder and removes it,
 * with everything inside, when destroyed. ScratchHome also points HOME at that folder and drops
 * XDG_DATA_HOME, so data_dir resolves inside it.
 */
#include "helpers/scratch.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace test_helpers {

ScratchDir::ScratchDir() {
  // mkdtemp fills in the trailing XXXXXX in place, so the edited pattern becomes the created path.
  std::string pattern = (fs::temp_directory_path() / "vendrel-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Gives the owner full rights on the root again before removal. Errors go to ec because a
  // destructor must not throw.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScratchHome::ScratchHome() {
  setenv("HOME", path().c_str(), 1);
  unsetenv("XDG_DATA_HOME");
}

fs::path ScratchHome::data_dir() const { return path() / ".local" / "share" / "com.tolvane.translate"; }

void write_bytes(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check after writing covers both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<unreadable>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_helpers
