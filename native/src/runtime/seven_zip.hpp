#pragma once
// The runtime bundle is a 7z archive: checking that a downloaded file is one, and
// unpacking it with the 7zz program that ships beside our executable.
#include <filesystem>
#include <optional>

#include "support/result.hpp"

namespace runtime::seven_zip {

inline constexpr const char* kProgramName = "7zz";

// Fails unless the path is a regular file of more than 5 bytes that starts with the 7z
// signature 37 7A BC AF 27 1C.
Status validate_7z_archive(const std::filesystem::path& archive);

// Checks the archive, finds 7zz (see find_seven_zip) and extracts the archive into
// `destination` (created with its missing parents) with full paths, overwriting.
Status extract_7z_file(const std::filesystem::path& archive, const std::filesystem::path& destination);

// SEVEN_ZIP_PATH when set; else the regular file 7zz in the folder of the running
// executable (links resolved), recorded in SEVEN_ZIP_PATH once found. Never the PATH:
// what we run on a downloaded archive must be the copy we ship. A failed search is not
// remembered, so placing the program later works without a restart.
Result<std::filesystem::path> find_seven_zip();

// The extraction itself with a given program, after the archive was checked: the
// arguments, the start and the failure texts.
Status run_extraction(const std::filesystem::path& program, const std::filesystem::path& archive,
                      const std::filesystem::path& destination);

}  // namespace runtime::seven_zip
