// The file panel commands over a scripted panel provider, reading chosen files, and the
// privacy settings pane.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app_paths.hpp"
#include "helpers/command_harness.hpp"
#include "helpers/scratch.hpp"
#include "security_scope.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using security_scope::PanelFilter;
using test_helpers::CommandAnswer;
using test_helpers::CommandHarness;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::write_bytes;

// Answers each panel from a script and records what it was asked.
class ScriptedPanels : public security_scope::PanelProvider {
 public:
  // Records the call and keeps the filter and the multiple flag, then answers the scripted files.
  // An empty list stands for a cancelled panel.
  std::vector<fs::path> open_files(const PanelFilter& filter, bool multiple) override {
    shown.push_back("open");
    last_filters = {filter};
    last_multiple = multiple;
    return files;
  }
  // An empty folder answer stands for a cancelled panel.
  std::optional<fs::path> choose_folder() override {
    shown.push_back("folder");
    return folder;
  }
  // Keeps the proposed name and all filters so tests can check exactly what the command handed
  // over.
  std::optional<fs::path> choose_save_path(const std::string& proposed_name,
                                          const std::vector<PanelFilter>& filters) override {
    shown.push_back("save");
    last_name = proposed_name;
    last_filters = filters;
    return save_path;
  }

  // Scripted answers, set by each test before the command runs.
  std::vector<fs::path> files;
  std::optional<fs::path> folder;
  std::optional<fs::path> save_path;

  // What the panels were asked, in call order, for the tests to inspect.
  std::vector<std::string> shown;
  std::vector<PanelFilter> last_filters;
  std::optional<bool> last_multiple;
  std::string last_name;
};

// The commands take bytes as a JSON array of numbers. Iterating as unsigned char keeps each value
// within 0 to 255 rather than negative.
json byte_array(const std::string& bytes) {
  json array = json::array();
  for (unsigned char c : bytes) array.push_back(c);
  return array;
}

class Panels : public testing::Test {
 protected:
  // Registering the scripted provider before each test lets the panel commands reach it instead of
  // failing for lack of a window.
  void SetUp() override { security_scope::register_panel_provider(harness.app(), panels); }

  // Sends the bytes of "PNG" with the given name. A discarded filters value leaves the key out
  // entirely.
  CommandAnswer save(json filters, const std::string& name = "page.png") const {
    json args = {{"bytes", byte_array("PNG")}, {"defaultName", name}};
    if (!filters.is_discarded()) args["filters"] = filters;
    return harness.call("save_security_scoped_bytes", args);
  }

  CommandHarness harness;
  std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
  ScratchDir user;
};

// multiple defaults to true when it is absent or null. false is passed on, and a text value is an
// argument error.
TEST_F(Panels, ImagePanelAllowsSeveralUnlessToldOtherwise) {
  panels->files = {user / "b.png", user / "a.JPG"};
  auto several = harness.call("pick_security_scoped_image_files");
  ASSERT_EQ(several.ok, true) << several.error();
  // The answer lists the chosen paths in the order the panel gave them.
  EXPECT_EQ(several.value, json({(user / "b.png").string(), (user / "a.JPG").string()}));
  EXPECT_EQ(panels->last_multiple, true);
  ASSERT_EQ(panels->last_filters.size(), 1u);
  EXPECT_EQ(panels->last_filters[0],
            (PanelFilter{"Images", {"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "heic", "heif"}}));

  EXPECT_EQ(harness.call("pick_security_scoped_image_files", {{"multiple", nullptr}}).ok, true);
  EXPECT_EQ(panels->last_multiple, true);
  panels->files = {user / "a.JPG"};
  EXPECT_EQ(harness.call("pick_security_scoped_image_files", {{"multiple", false}}).value,
            json({(user / "a.JPG").string()}));
  EXPECT_EQ(panels->last_multiple, false);

  panels->files.clear();
  // Cancelling the panel succeeds with an empty array.
  auto cancelled = harness.call("pick_security_scoped_image_files", {{"multiple", false}});
  EXPECT_EQ(cancelled.ok, true);
  EXPECT_EQ(cancelled.value, json::array());
  EXPECT_EQ(harness.call("pick_security_scoped_image_files", {{"multiple", "yes"}}).error().rfind(
                "invalid args `multiple` for command `pick_security_scoped_image_files`: ", 0),
            0u);
}

TEST_F(Panels, FolderPanelAnswersTheFolderOrNull) {
  panels->folder = user.path();
  EXPECT_EQ(harness.call("pick_security_scoped_directory").value, user.path().string());
  panels->folder.reset();
  // Cancelling the folder panel succeeds with null.
  auto cancelled = harness.call("pick_security_scoped_directory");
  EXPECT_EQ(cancelled.ok, true);
  EXPECT_TRUE(cancelled.value.is_null());
}

// Every leading dot is removed: "..jpg" becomes "jpg" and ".." becomes an empty extension, which
// is kept. A filter with no extensions is left out. An unknown key such as extra is ignored, and
// the array form of a filter is accepted.
TEST_F(Panels, SaveFiltersLoseTheirDotsAndEmptyOnesAreLeftOut) {
  struct Case {
    json filters;
    std::vector<PanelFilter> handed;
  };
  const std::vector<Case> cases{
      {json::value_t::discarded, {}},
      {nullptr, {}},
      {json::array(), {}},
      {json::array({{{"name", "Images"}, {"extensions", {".png", "..jpg"}}},
                    {{"name", "Nothing"}, {"extensions", json::array()}}}),
       {{"Images", {"png", "jpg"}}}},
      {json::array({{{"name", "Project"}, {"extensions", {".tolvane.json", "json", ".."}}, {"extra", 1}}}),
       {{"Project", {"tolvane.json", "json", ""}}}},
      {json::array({json::array({"Array form", {"webp"}})}), {{"Array form", {"webp"}}}},
  };
  for (const auto& c : cases) {
    // The stale filter is set before each case, so the check sees only this call's filters.
    panels->last_filters = {{"stale", {}}};
    auto answer = save(c.filters);
    ASSERT_EQ(answer.ok, true) << answer.error();
    // save_path is never set in this test, so the panel counts as cancelled and the answer is
    // null.
    EXPECT_TRUE(answer.value.is_null());  // cancelled
    EXPECT_EQ(panels->last_filters, c.handed) << c.filters.dump();
    EXPECT_EQ(panels->last_name, "page.png");
  }
}

TEST_F(Panels, AFilterMissingAKeyOrGivingOneTwiceFailsBeforeThePanel) {
  const std::string prefix = "invalid args `filters` for command `save_security_scoped_bytes`: ";
  auto missing = save(json::array({{{"name", "Images"}}}));
  EXPECT_EQ(missing.error(), prefix + "missing field `extensions`");
  // call_text sends raw JSON text, because a json object cannot hold a repeated key.
  auto repeated = harness.call_text(
      "save_security_scoped_bytes",
      R"({"bytes":[1],"defaultName":"a.png","filters":[{"name":"A","extensions":["png"]},)"
      R"({"name":"B","extensions":["png"],"name":"C"}]})");
  EXPECT_EQ(repeated.error(), prefix + "duplicate field `name`");
  // A repeated key that names no field is ignored like the key itself.
  auto unknown = harness.call_text(
      "save_security_scoped_bytes",
      R"({"bytes":[1],"defaultName":"a.png","filters":[{"name":"A","extensions":["png"],"x":1,"x":2}]})");
  EXPECT_EQ(unknown.ok, true) << unknown.error();
  // Only the last call reached the panel. The missing field and the repeated name both failed
  // before it.
  EXPECT_EQ(panels->shown, std::vector<std::string>{"save"});
}

// Saving through a symlink replaces the target's content and leaves the link in place. A missing
// folder is not created, and its error carries the OS message.
TEST_F(Panels, SavingReplacesTheChosenFileAndKeepsALink) {
  write_bytes(user / "real.png", "old content");
  fs::create_symlink(user / "real.png", user / "link.png");
  panels->save_path = user / "link.png";
  auto saved = save(nullptr);
  ASSERT_EQ(saved.ok, true) << saved.error();
  EXPECT_EQ(saved.value, (user / "link.png").string());
  EXPECT_TRUE(fs::is_symlink(user / "link.png"));
  EXPECT_EQ(read_bytes(user / "real.png"), "PNG");

  panels->save_path = user / "missing" / "x.png";
  auto failed = save(nullptr);
  EXPECT_EQ(failed.error(),
            "写入文件失败 (" + (user / "missing" / "x.png").string() + "): No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(user / "missing"));

  auto nul = save(nullptr, std::string("a\0b.png", 7));
  EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
  // Three saves were tried but only two panels were shown, so the NUL-named save failed before the
  // panel.
  EXPECT_EQ(panels->shown.size(), 2u);
}

// This harness has no provider registered, standing for the headless case.
TEST(PanelsHeadless, EveryPanelCommandFailsWithoutAWindow) {
  CommandHarness harness;
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"pick_security_scoped_image_files", json::object()},
           {"pick_security_scoped_directory", json::object()},
           {"save_security_scoped_bytes", {{"bytes", {1, 2}}, {"defaultName", "a.png"}}}}) {
    auto answer = harness.call(name, args);
    EXPECT_EQ(answer.ok, false) << name;
    EXPECT_EQ(answer.error(), "native file panels need the application window") << name;
  }
}

// Outside the data directory, failures carry a code: FILE_ACCESS_SYSTEM_SETTINGS for a missing
// file and FILE_ACCESS_RETRY for a directory. A missing file inside the data directory has no
// code. A relative path is handled like an outside one.
TEST(ReadSecurityScopedFile, OutsideFailuresCarryACodeInsideOnesDoNot) {
  CommandHarness harness;
  ASSERT_TRUE(app_paths::init_app_paths(harness.app()));
  ScratchDir user;
  write_bytes(user / "photo.png", std::string("\x89PNG", 4));
  const std::string missing = (user / "missing.png").string();
  const std::string inside_missing = (harness.data_dir() / "tasks" / "missing.png").string();
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases{
      {missing, "FILE_ACCESS_SYSTEM_SETTINGS: 无法读取文件 " + missing + " (No such file or directory (os error 2))"},
      {user.path().string(),
       "FILE_ACCESS_RETRY: 无法读取文件 " + user.path().string() + " (Is a directory (os error 21))"},
      {inside_missing, "文件不存在: " + inside_missing},
      {"relative.png", "FILE_ACCESS_SYSTEM_SETTINGS: 无法读取文件 relative.png (No such file or directory (os error 2))"},
  };
  for (const auto& c : cases) EXPECT_EQ(harness.call("read_security_scoped_file", {{"path", c.path}}).error(), c.error);

  auto read = harness.call("read_security_scoped_file", {{"path", (user / "photo.png").string()}});
  ASSERT_EQ(read.ok, true) << read.error();
  // The file's bytes come back as an array of numbers.
  EXPECT_EQ(read.value, json({0x89, 'P', 'N', 'G'}));
}

// Reads the path on a thread of its own. Should the read wait for a writer of a FIFO,
// writers come and go after a while, so the test fails instead of hanging.
CommandAnswer read_with_writers_coming(const CommandHarness& harness, const fs::path& path) {
  auto answer = std::async(std::launch::async, [&] {
    return harness.call("read_security_scoped_file", {{"path", path.string()}});
  });
  // After 10 seconds, opening the path for writing without blocking and closing it again, every 20
  // ms, lets a read stuck waiting on a FIFO go on.
  if (answer.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    do {
      int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    } while (answer.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout);
  }
  return answer.get();
}

// A FIFO and /dev/null are both refused as not regular files. A following ordinary read still
// works.
TEST(ReadSecurityScopedFile, AFifoOrADeviceIsRefusedWithoutWaiting) {
  CommandHarness harness;
  ASSERT_TRUE(app_paths::init_app_paths(harness.app()));
  ScratchDir user;
  const fs::path fifo = user / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& path : {fifo, fs::path("/dev/null")}) {
    EXPECT_EQ(read_with_writers_coming(harness, path).error(),
              "FILE_ACCESS_RETRY: 无法读取文件 " + path.string() + " (not a regular file)");
  }
  write_bytes(user / "next.png", "PNG");
  auto next = harness.call("read_security_scoped_file", {{"path", (user / "next.png").string()}});
  ASSERT_EQ(next.ok, true) << next.error();
  EXPECT_EQ(next.value, json({'P', 'N', 'G'}));
}

TEST(RegisterSecurityScopedPaths, AcceptsAListAndNothingElse) {
  CommandHarness harness;
  // A list of paths is accepted and answered with null, while a single text is refused.
  EXPECT_TRUE(harness.call("register_security_scoped_paths", {{"paths", json::array()}}).value.is_null());
  EXPECT_EQ(harness.call("register_security_scoped_paths", {{"paths", "/a"}}).ok, false);
}

TEST(PrivacySettings, RunsNothingAndSaysNoPaneOpened) {
  // A program named `open` first on the search path would leave a mark if it ran.
  ScratchDir bin;
  // The script touches ran when executed, so the file existing would prove that something named
  // open was run.
  write_bytes(bin / "open", "#!/bin/sh\ntouch \"" + (bin / "ran").string() + "\"\n");
  // owner_all makes the script executable, so it would run if it were looked up on the search
  // path.
  fs::permissions(bin / "open", fs::perms::owner_all);
  std::string path = bin.path().string() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  CommandHarness harness;
  auto answer = harness.call("open_files_and_folders_privacy_settings");
  // The command fails with its fixed text, and the script left no mark.
  EXPECT_EQ(answer.error(), "无法打开系统设置");
  EXPECT_FALSE(fs::exists(bin / "ran"));
}

}  // namespace
