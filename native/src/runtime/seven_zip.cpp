/*
 * Checks that a file is a 7z archive by its size and first six bytes, finds the bundled 7zz beside
 * the running executable, and runs it to extract. extract_7z_file calls these in that order, and
 * the first failing step ends it with its message. After the first successful search, the program
 * path is cached process-wide in SEVEN_ZIP_PATH.
 */
#include "runtime/seven_zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include "process_command.hpp"
#include "shell/platform.hpp"
#include "support/file_io.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"

namespace fs = std::filesystem;

namespace runtime::seven_zip {

namespace {

constexpr std::array<unsigned char, 6> kSignature = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};

// SEVEN_ZIP_PATH: written at most once, then read without a lock. The recorded path is
// never freed, so a reader can keep the pointer it loaded.
std::atomic<const fs::path*> SEVEN_ZIP_PATH{nullptr};

// Falls back to the path as given when canonicalisation fails, for example when the path does not
// exist.
fs::path without_links(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved;
}

std::string missing_program_message(const std::optional<fs::path>& folder) {
  std::string where = folder ? support::path_to_text(*folder) : "the folder of the vendrel executable";
  return std::string("未找到内置 ") + kProgramName + "。Place " + kProgramName + " in " + where +
         " (Debian package 7zip: a link to /usr/bin/" + kProgramName + ") and start again.";
}

// Prefers trimmed stderr, then trimmed stdout. When both are blank it reports the exit code, or -1
// when exit_code gives none.
std::string detail_of(const process_command::Finished& finished) {
  for (const std::string* output : {&finished.stderr_bytes, &finished.stdout_bytes}) {
    std::string text = support::lossy_utf8(*output);
    std::string_view trimmed = support::trim(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto code = process_command::exit_code(finished.status);
  return "exit code " + std::to_string(code ? *code : -1);
}

}  // namespace

Status validate_7z_archive(const fs::path& archive) {
  if (!support::is_regular_file_at(archive)) {
    return fail("7z 压缩包不存在: " + support::path_to_text(archive));
  }
  std::error_code ec;
  std::uintmax_t size = fs::file_size(archive, ec);
  if (ec) return fail(support::error_code_text(ec));
  // Files of 5 bytes or fewer are refused before opening; a 6-byte file passes here and is judged
  // by its signature alone.
  if (size <= 5) return fail("压缩包过小或下载不完整（" + std::to_string(size) + " 字节）");

  int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(support::last_os_error_text());
  std::array<unsigned char, 6> head{};
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop runs until all six are in. EINTR retries,
  // and an early end of file or an error closes the descriptor before failing.
  while (got < head.size()) {
    ssize_t count = ::read(fd, head.data() + got, head.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      std::string error = count < 0 ? support::last_os_error_text() : "failed to fill whole buffer";
      ::close(fd);
      return fail(error);
    }
    got += static_cast<std::size_t>(count);
  }
  ::close(fd);
  if (head != kSignature) return fail("文件不是有效的 7z 压缩包（可能下载到了错误页面）");
  return {};
}

Result<fs::path> find_seven_zip() {
  // The acquire load pairs with the compare-exchange below, so the path is fully built when its
  // pointer is seen.
  if (const fs::path* recorded = SEVEN_ZIP_PATH.load(std::memory_order_acquire)) return *recorded;
  auto executable = platform::current_executable();
  if (!executable) return fail(missing_program_message(std::nullopt));
  // Links are resolved first, so a link to the executable finds 7zz beside the real file, not
  // beside the link.
  fs::path folder = without_links(*executable).parent_path();
  if (folder.empty()) return fail(missing_program_message(std::nullopt));
  fs::path program = folder / kProgramName;
  if (!support::is_regular_file_at(program)) return fail(missing_program_message(folder));

  auto* found = new fs::path(program);
  const fs::path* expected = nullptr;
  // On failure compare_exchange_strong stores the current pointer into expected, so the losing
  // thread returns the path the winner recorded.
  if (!SEVEN_ZIP_PATH.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) {
    delete found;  // another thread recorded it first; both found the same file
    return *expected;
  }
  return *found;
}

Status run_extraction(const fs::path& program, const fs::path& archive, const fs::path& destination) {
  fs::path resolved_archive = without_links(archive);
  // The destination must exist before it can be canonicalised.
  if (auto made = support::create_dir_all_status(destination); !made) return made;
  fs::path resolved_destination = without_links(destination);

  process_command::Command command(program);
  // x extracts with full paths, -o names the output folder with no space, -y answers every prompt
  // with yes, -aoa overwrites existing files, -bb1 raises the log level and -bd disables the
  // progress indicator.
  command.args = {"x",   resolved_archive.string(), "-o" + resolved_destination.string(),
                  "-y",  "-aoa",                    "-bb1",
                  "-bd"};
  auto finished = process_command::run_to_completion(std::move(command));
  if (!finished) {
    return fail("无法运行 " + support::path_to_text(program) + ": " + finished.error());
  }
  if (!process_command::exited_successfully(finished->status)) {
    return fail("7z 解压失败: " + support::path_to_text(resolved_archive) + " -> " +
                support::path_to_text(destination) + " (" + detail_of(*finished) + ")");
  }
  return {};
}

Status extract_7z_file(const fs::path& archive, const fs::path& destination) {
  if (auto valid = validate_7z_archive(archive); !valid) return valid;
  auto program = find_seven_zip();
  if (!program) return fail(program.error());
  return run_extraction(*program, archive, destination);
}

}  // namespace runtime::seven_zip
