// The UI's file access confined to the data directory, through the commands.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app_paths.hpp"
#include "data_dir_files.hpp"
#include "helpers/command_harness.hpp"
#include "helpers/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::CommandAnswer;
using test_helpers::CommandHarness;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::write_bytes;

// Error text for a path holding a NUL byte, the same for read and write refusals.
const std::string kNul = "file name contained an unexpected NUL byte";

// Each byte goes out as an unsigned number from 0 to 255, the form the write command takes;
// bytes_of reverses it.
json byte_array(const std::string& bytes) {
  json array = json::array();
  for (unsigned char c : bytes) array.push_back(c);
  return array;
}

std::string bytes_of(const shell::Value& array) {
  std::string bytes;
  for (const auto& element : array) bytes.push_back(static_cast<char>(element.get<int>()));
  return bytes;
}

// Every entry below `root`, so a test can tell that nothing new appeared there.
std::vector<fs::path> entries(const fs::path& root) {
  std::vector<fs::path> found;
  // By default the iterator does not descend into directory links, and the list is sorted so
  // comparisons do not depend on traversal order.
  for (const auto& entry : fs::recursive_directory_iterator(root)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

class DataDirFiles : public testing::Test {
 protected:
  void SetUp() override {
    data = harness.data_dir();
    work = data / "tasks" / "t1";
    fs::create_directories(work);
    write_bytes(outside / "secret.txt", "secret");
    // A file link inside the work folder whose target lies outside the data directory.
    fs::create_symlink(outside / "secret.txt", work / "link.png");
    // tasks/x leads to the scratch folder outside, so any folder created through it would land
    // there.
    fs::create_directory_symlink(outside.path(), data / "tasks" / "x");
    // Its target f.sh does not exist; a write must replace the link and must not create f.sh.
    fs::create_symlink(outside / "f.sh", work / "out.png");  // dangling
    // A folder link that stays inside the data directory, so paths through it are allowed.
    fs::create_directory_symlink(work, data / "alias");
    // escape.txt sits beside the data directory, reachable only with "..".
    write_bytes(data.parent_path() / "escape.txt", "escape");
    // Snapshot of everything outside, compared with the tree again after each test's calls.
    before_outside = entries(outside.path());
  }

  CommandAnswer read(const std::string& path) const { return harness.call("read_data_dir_file", {{"path", path}}); }
  CommandAnswer write(const std::string& path, const std::string& bytes = "new") const {
    return harness.call("write_data_dir_file", {{"path", path}, {"bytes", byte_array(bytes)}});
  }

  // Declared first because SetUp takes data from it.
  CommandHarness harness;
  ScratchDir outside;
  fs::path data;
  fs::path work;
  std::vector<fs::path> before_outside;
};

TEST_F(DataDirFiles, RefusalsAnswerTheirTextAndCreateNothingOutside) {
  const std::string up_existing = (data / "tasks" / ".." / ".." / "escape.txt").string();
  const std::string up_missing = (data / "nope" / "deeper" / ".." / ".." / ".." / "escape2.txt").string();
  const std::string outside_new = (outside / "new.png").string();
  const std::string through_link = (data / "tasks" / "x" / "new" / "f.png").string();
  const std::string outside_link = (work / "link.png").string();
  // A NUL byte between "a" and "b.png".
  const std::string nul = (work / "a").string() + std::string(1, '\0') + "b.png";
  struct Case {
    std::string path;
    std::string read_error;   // empty: not read
    std::string write_error;  // empty: not written
  };
  const std::string refused = "不允许访问数据目录外的路径: ";
  // The Windows-style path counts as relative here and is only read; paths that do not exist are
  // only written.
  const std::vector<Case> cases{
      {"tasks/t1/a.png", "需要绝对路径: tasks/t1/a.png", "需要绝对路径: tasks/t1/a.png"},
      {"C:\\Users\\u\\AppData\\a.png", "需要绝对路径: C:\\Users\\u\\AppData\\a.png", ""},
      {up_existing, refused + up_existing, refused + up_existing},
      {up_missing, "", refused + up_missing},
      {outside_new, "", refused + outside_new},
      {outside_link, refused + outside_link, refused + outside_link},
      // The folders would be created under the link's target, outside.
      {through_link, "", refused + through_link},
      {nul, kNul, kNul},
      {(data / "nope" / "..").string(), "", "无效路径: " + (data / "nope" / "..").string()},
  };
  for (const auto& c : cases) {
    if (!c.read_error.empty()) {
      auto answer = read(c.path);
      EXPECT_EQ(answer.ok, false) << c.path;
      EXPECT_EQ(answer.error(), c.read_error);
    }
    if (!c.write_error.empty()) {
      auto answer = write(c.path);
      EXPECT_EQ(answer.ok, false) << c.path;
      EXPECT_EQ(answer.error(), c.write_error);
      // remap_data_dir_path refuses with the same text as the write.
      auto remapped = harness.call("remap_data_dir_path", {{"path", c.path}});
      EXPECT_EQ(remapped.error(), c.write_error);
    }
  }
  EXPECT_EQ(entries(outside.path()), before_outside);
  EXPECT_EQ(read_bytes(outside / "secret.txt"), "secret");
  // The refused up_missing and "nope/.." writes created neither the file nor the folders.
  EXPECT_FALSE(fs::exists(data.parent_path() / "escape2.txt"));
  EXPECT_FALSE(fs::exists(data / "nope"));
}

TEST_F(DataDirFiles, ADanglingLinkIsReplacedNeverFollowed) {
  const std::string link = (work / "out.png").string();
  auto missing = read(link);
  // Read does not follow the dangling link; it answers that the file does not exist.
  EXPECT_EQ(missing.error(), "文件不存在: " + link);

  auto written = write(link, "png");
  ASSERT_EQ(written.ok, true) << written.error();
  // The write answers the path as sent and leaves a regular file where the link was.
  EXPECT_EQ(written.value, link);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_bytes(link), "png");
  EXPECT_FALSE(fs::exists(outside / "f.sh"));
  EXPECT_EQ(entries(outside.path()), before_outside);
}

TEST_F(DataDirFiles, WritesAnswerTheResolvedPathAndReadBack) {
  // New folders: the path as sent, folders created.
  const std::string nested = (work / "layers" / "brush" / "a.png").string();
  // A NUL and a 0xff byte check that values at both ends of 0 to 255 survive the trip both ways.
  auto created = write(nested, std::string("\0\xff", 2));
  ASSERT_EQ(created.ok, true) << created.error();
  EXPECT_EQ(created.value, nested);
  EXPECT_EQ(read_bytes(nested), std::string("\0\xff", 2));
  auto read_back = read(nested);
  ASSERT_EQ(read_back.ok, true) << read_back.error();
  EXPECT_EQ(bytes_of(read_back.value), std::string("\0\xff", 2));

  // An existing folder reached through a link inside: its canonical form.
  auto through_alias = write((data / "alias" / "mask.png").string(), "mask");
  ASSERT_EQ(through_alias.ok, true) << through_alias.error();
  // The answer follows the link to the canonical work folder; remap answers the same path.
  EXPECT_EQ(through_alias.value, (fs::canonical(work) / "mask.png").string());
  EXPECT_EQ(harness.call("remap_data_dir_path", {{"path", (data / "alias" / "mask.png").string()}}).value,
            (fs::canonical(work) / "mask.png").string());

  // Replacing keeps no temporary file beside it.
  ASSERT_EQ(write(nested, "second").ok, true);
  EXPECT_EQ(read_bytes(nested), "second");
  // Only a.png is left in the folder, so replacing a file leaves no temporary file behind.
  for (const auto& entry : fs::directory_iterator(fs::path(nested).parent_path())) {
    EXPECT_EQ(entry.path().filename(), "a.png");
  }
}

TEST_F(DataDirFiles, FoldersAreNeitherReadNorWritten) {
  for (const fs::path& folder : {work, data}) {
    auto read_folder = read(folder.string());
    // Reading a folder answers "not found" with its canonical path.
    EXPECT_EQ(read_folder.error(), "文件不存在: " + fs::canonical(folder).string());
    auto write_folder = write(folder.string());
    // Writing a folder fails with the OS error, and the folder stays a folder.
    EXPECT_EQ(write_folder.error(),
              "写入文件失败 (" + fs::canonical(folder).string() + "): Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(folder));
  }
  EXPECT_EQ(read((work / "missing.png").string()).error(), "文件不存在: " + (work / "missing.png").string());
  // get_app_data_dir answers the harness's data directory as is.
  EXPECT_EQ(harness.call("get_app_data_dir").value, data.string());
}

// The five commands that reach the confined road, with a download server on loopback, so
// each path can be tried through all of them.
class DataDirLinks : public DataDirFiles {
 protected:
  void SetUp() override {
    DataDirFiles::SetUp();
    // Set up from the harness's app before any of the five commands runs; the case stops if this
    // fails.
    ASSERT_TRUE(app_paths::init_app_paths(harness.app()));
    fs::create_directories(outside / "folder");
    write_bytes(outside / "folder" / "kept.txt", "kept");
    // File and folder links inside the work folder whose targets lie outside.
    fs::create_symlink(outside / "secret.txt", work / "planted");
    fs::create_directory_symlink(outside / "folder", work / "planted-folder");
    write_bytes(work / "real.png", "inside");
    // A file link whose target stays inside the work folder.
    fs::create_symlink(work / "real.png", work / "inner");
    fs::create_directory_symlink(outside / "nowhere", data / "dangle");  // dangling
    // Snapshot taken again, since folder and kept.txt were added outside.
    before_outside = entries(outside.path());

    server.Get("/result.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("downloaded", "image/png");
    });
    // A free loopback port is picked and recorded for the download URL.
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
  }
  void TearDown() override {
    // stop makes listen_after_bind return, so the join below does not wait forever.
    server.stop();
    if (serving.joinable()) serving.join();
  }

  struct Answers {
    CommandAnswer read, write, remap, download, scoped_read;
  };
  Answers through_all_five(const std::string& path, const std::string& bytes) const {
    // A braced list is evaluated left to right, so read runs first, then write, remap, download
    // and the scoped read last; the inside-file test relies on this order.
    return {read(path), write(path, bytes), harness.call("remap_data_dir_path", {{"path", path}}),
            harness.call("download_url_to_local",
                         {{"url", "http://127.0.0.1:" + std::to_string(port) + "/result.png"}, {"destination", path}}),
            harness.call("read_security_scoped_file", {{"path", path}})};
  }

  httplib::Server server;
  int port = 0;
  std::thread serving;
};

TEST_F(DataDirLinks, ATrailingSeparatorDoesNotCarryALinkOutside) {
  const std::string refused = "不允许访问数据目录外的路径: ";
  const std::string dangling_parent = (data / "dangle" / "x.bin").string();
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases;
  // Two links times three tails make six cases, each refused with the full path as sent.
  for (const char* link : {"planted", "planted-folder"}) {
    for (const char* tail : {"/", "/.", "//"}) {
      const std::string path = (work / link).string() + tail;
      cases.push_back({path, refused + path});
    }
  }
  // The dangling link is the deepest entry there is, and it cannot be resolved.
  cases.push_back({dangling_parent,
                   "无法访问目录 " + (data / "dangle").string() + ": No such file or directory (os error 2)"});
  for (const auto& c : cases) {
    // All five commands must answer the same text.
    auto answers = through_all_five(c.path, "new");
    EXPECT_EQ(answers.read.error(), c.error);
    EXPECT_EQ(answers.write.error(), c.error);
    EXPECT_EQ(answers.remap.error(), c.error);
    EXPECT_EQ(answers.download.error(), c.error);
    EXPECT_EQ(answers.scoped_read.error(), c.error);
  }
  EXPECT_EQ(entries(outside.path()), before_outside);
  EXPECT_EQ(read_bytes(outside / "secret.txt"), "secret");
  EXPECT_EQ(read_bytes(outside / "folder" / "kept.txt"), "kept");
  // The refusals left the links themselves untouched.
  EXPECT_TRUE(fs::is_symlink(work / "planted"));
  EXPECT_TRUE(fs::is_symlink(data / "dangle"));
}

TEST_F(DataDirLinks, AnInsideFileWithATrailingSeparatorIsAccepted) {
  const std::string real = (fs::canonical(work) / "real.png").string();
  // Through a link: the file it leads to; named directly: the file itself.
  for (const fs::path& named : {work / "inner", work / "real.png"}) {
    const std::string path = named.string() + "/";
    // Reset before each round, since the download in the previous round overwrote it.
    write_bytes(real, "inside");
    auto answers = through_all_five(path, "written");
    ASSERT_EQ(answers.read.ok, true) << path << ": " << answers.read.error();
    // Traced: read sees "inside", write turns it into "written", download then writes
    // "downloaded", and the scoped read returns "downloaded".
    EXPECT_EQ(bytes_of(answers.read.value), "inside");
    EXPECT_EQ(answers.write.value, real) << answers.write.error();
    EXPECT_EQ(answers.remap.value, real) << answers.remap.error();
    // Unlike write and remap, which answer the canonical file, download answers the path as sent,
    // trailing separator included.
    EXPECT_EQ(answers.download.value, path) << answers.download.error();
    ASSERT_EQ(answers.scoped_read.ok, true) << answers.scoped_read.error();
    EXPECT_EQ(bytes_of(answers.scoped_read.value), "downloaded");
    EXPECT_EQ(read_bytes(real), "downloaded");
  }
  // inner is still a link; the writes went to its target.
  EXPECT_TRUE(fs::is_symlink(work / "inner"));
  EXPECT_EQ(entries(outside.path()), before_outside);
}

TEST(IsPathInDataDir, ChoosesTheConfinedRoad) {
  ScratchDir root;
  const fs::path data = root / "data";
  fs::create_directories(data / "tasks");
  fs::create_directory_symlink(data, root / "data-link");
  fs::create_directory_symlink(root.path(), data / "up");
  struct Case {
    fs::path path;
    bool inside;
  };
  // "datax" shares the start of "data" but is not inside; "up" leads back to root, so
  // data/up/data/tasks resolves inside; a missing file under data still counts as inside.
  const std::vector<Case> cases{
      {"tasks/a.png", false},
      {data / "missing" / "a.png", true},
      {root / "data-link" / "tasks", true},
      {root / "datax" / "a.png", false},
      {root / "elsewhere.png", false},
      {data / "up" / "data" / "tasks", true},  // resolves inside
      {fs::path((data / "a").string() + std::string(1, '\0')), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_dir_files::is_path_in_data_dir(data, c.path), c.inside) << c.path;
  }
  // The data directory given through a link counts as itself.
  EXPECT_TRUE(data_dir_files::is_path_in_data_dir(root / "data-link", data / "tasks"));
}

}  // namespace
