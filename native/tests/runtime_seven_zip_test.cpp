/*
 * Tests the 7z helpers on their own: the size and signature check on an archive file, the exact
 * command line handed to the extraction program, the way a failing program's output becomes the
 * error text, and a real extraction using the 7zz found beside the executable. Fake programs are
 * small shell scripts written by script(), so each case controls its own output and exit status.
 */
#include "runtime/seven_zip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "helpers/runtime_bundle.hpp"
#include "helpers/scratch.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The six signature bytes that open a 7z archive; the archive check passes on these alone.
const std::string kSignature("7z\xBC\xAF\x27\x1C", 6);

// Writes a shell script with read, write and execute for the owner only, and returns its path for
// running.
fs::path script(const fs::path& path, const std::string& body) {
  test_helpers::write_bytes(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

}  // namespace

TEST(SevenZip, ArchiveCheck) {
  test_helpers::ScratchDir dir;
  test_helpers::write_bytes(dir / "empty.7z", "");
  test_helpers::write_bytes(dir / "five.7z", kSignature.substr(0, 5));
  test_helpers::write_bytes(dir / "six.7z", kSignature);
  test_helpers::write_bytes(dir / "page.7z", "<!doctype html><html></html>");
  fs::create_directories(dir / "folder.7z");
  fs::create_symlink(dir / "six.7z", dir / "link.7z");

  struct Case {
    std::string name;
    std::optional<std::string> error;
  };
  // A missing file and a folder give the same missing-archive error; 0 and 5 bytes are too small;
  // the 28 bytes of HTML are long enough but fail the signature; six signature bytes pass, also
  // through a link.
  const std::vector<Case> cases = {
      {"absent.7z", "7z 压缩包不存在: " + (dir / "absent.7z").string()},
      {"folder.7z", "7z 压缩包不存在: " + (dir / "folder.7z").string()},
      {"empty.7z", "压缩包过小或下载不完整（0 字节）"},
      {"five.7z", "压缩包过小或下载不完整（5 字节）"},
      {"page.7z", "文件不是有效的 7z 压缩包（可能下载到了错误页面）"},
      {"six.7z", std::nullopt},
      {"link.7z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = runtime::seven_zip::validate_7z_archive(dir / c.name);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }
}

TEST(SevenZip, TheProgramGetsExactlyTheseArguments) {
  test_helpers::ScratchDir dir;
  test_helpers::write_bytes(dir / "real" / "bundle.7z", kSignature);
  fs::create_symlink(dir / "real", dir / "via");
  fs::path args_file = dir / "args.txt";
  // The fake program writes each argument it receives on its own line into args.txt.
  fs::path program = script(dir / "fake7zz", "for a in \"$@\"; do echo \"$a\"; done > '" + args_file.string() + "'\n");

  // Both paths reach the program without links; the destination is created first.
  fs::path destination = dir / "via" / "new" / "dest";
  auto done = runtime::seven_zip::run_extraction(program, dir / "via" / "bundle.7z", destination);
  ASSERT_TRUE(done) << done.error();
  fs::path real = fs::canonical(dir.path());
  // Expected: x, the canonical archive path, -o joined to the canonical destination, then -y,
  // -aoa, -bb1 and -bd, one per line.
  EXPECT_EQ(test_helpers::read_bytes(args_file),
            "x\n" + (real / "real" / "bundle.7z").string() + "\n-o" + (real / "real" / "new" / "dest").string() +
                "\n-y\n-aoa\n-bb1\n-bd\n");
  EXPECT_TRUE(fs::is_directory(dir / "real" / "new" / "dest"));
}

TEST(SevenZip, FailureDetail) {
  test_helpers::ScratchDir dir;
  test_helpers::write_bytes(dir / "real" / "bundle.7z", kSignature);
  fs::create_symlink(dir / "real", dir / "via");
  const fs::path archive = dir / "via" / "bundle.7z";
  const fs::path destination = dir / "via" / "out";
  // The error head names the canonical archive but the destination as passed, still through the
  // link.
  const std::string head = "7z 解压失败: " + (fs::canonical(dir.path()) / "real" / "bundle.7z").string() + " -> " +
                           destination.string() + " (";
  struct Case {
    const char* what;
    std::string body;
    std::string detail;
  };
  // The detail is trimmed standard error if that isn't blank, else trimmed standard output, else
  // the exit code; death by a signal reads as exit code -1, and invalid UTF-8 becomes the
  // replacement character EF BF BD.
  const std::vector<Case> cases = {
      {"standard error first", "echo out; printf '  \\n broken archive \\t\\n' >&2; exit 2\n", "broken archive"},
      {"standard output when error is blank", "echo '  only out '; echo '   ' >&2; exit 2\n", "only out"},
      {"no output", "exit 2\n", "exit code 2"},
      {"ended by a signal", "kill -9 $$\n", "exit code -1"},
      {"invalid UTF-8 replaced", "printf 'bad \\377 byte' >&2; exit 1\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path program = script(dir / "fake7zz", c.body);
    auto done = runtime::seven_zip::run_extraction(program, archive, destination);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), head + c.detail + ")");
  }

  test_helpers::write_bytes(dir / "not-executable", "#!/bin/sh\n");
  fs::permissions(dir / "not-executable", fs::perms::owner_read);
  // A program that can't be started gets its own error, naming the path as given plus the system
  // text, instead of the extraction head.
  auto refused = runtime::seven_zip::run_extraction(dir / "not-executable", archive, destination);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法运行 " + (dir / "not-executable").string() + ": Permission denied (os error 13)");
}

TEST(SevenZip, ExtractsWithTheProgramBesideTheExecutable) {
  test_helpers::ScratchDir dir;
  runtime_test::add_environment(dir / "tree" / "bundle");
  runtime_test::pack(dir / "tree", dir / "bundle.7z");
  // Looks for 7zz beside the running executable; the run fails here if none is found.
  auto found = runtime::seven_zip::find_seven_zip();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->filename(), "7zz");

  // The nested output folder doesn't exist beforehand and is created for the extraction.
  ASSERT_TRUE(runtime::seven_zip::extract_7z_file(dir / "bundle.7z", dir / "out" / "deeper"));
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "deeper" / "bundle" / "envs" / "tolvane-translate" / "bin" / "python"));

  // Six signature bytes pass the check and then fail in 7zz, whose text is the detail.
  test_helpers::write_bytes(dir / "six.7z", kSignature);
  auto failed = runtime::seven_zip::extract_7z_file(dir / "six.7z", dir / "out6");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("7z 解压失败: " + (fs::canonical(dir.path()) / "six.7z").string() + " -> " +
                                         (dir / "out6").string() + " ("));
  // 7zz printed its own text, so the exit-code fallback never shows.
  EXPECT_THAT(failed.error(), ::testing::Not(HasSubstr("exit code")));
}
