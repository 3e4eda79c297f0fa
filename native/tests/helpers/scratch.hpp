#pragma once
// Throw-away folders and small file helpers for tests. A ScratchHome also points HOME at
// itself and clears XDG_DATA_HOME, so the data directory lands inside it.
#include <filesystem>
#include <string>
#include <string_view>

namespace test_helpers {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

class ScratchHome : public ScratchDir {
 public:
  ScratchHome();
  // Where the shell puts the data directory for this HOME.
  std::filesystem::path data_dir() const;
};

// Writes the bytes, creating missing parent folders.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
// The whole file, or "<unreadable>" when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

}  // namespace test_helpers
