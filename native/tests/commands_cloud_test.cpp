// Creating cloud tasks through the command, and the release check command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "helpers/command_harness.hpp"
#include "helpers/fake_cloud.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/scratch.hpp"
#include "support/env.hpp"

namespace {

namespace fs = std::filesystem;
using fake_cloud::FakeCloud;
using nlohmann::json;
using test_helpers::CommandAnswer;
using test_helpers::CommandHarness;
using test_helpers::read_bytes;
using test_helpers::write_bytes;

// Builds one cloud item whose imageBytes {1,2,3} become the stored source bytes. filePath is added
// only when one is given, and the token defaults to "tok".
json item(const std::string& file_name, std::optional<std::string> file_path = std::nullopt,
          const std::string& token = "tok") {
  json out = {{"fileName", file_name}, {"sourceLang", "ja"},  {"targetLang", "en"}, {"modelKey", "m1"},
              {"ignoreProduct", false}, {"accessToken", token}, {"imageBytes", {1, 2, 3}}};
  if (file_path) out["filePath"] = *file_path;
  return out;
}

// Leaves out saveMode and outputDir unless given, so std::nullopt means the key is absent, while a
// json nullptr means the key is present with a null value.
json request(json items, std::optional<json> save_mode = std::nullopt, std::optional<json> output_dir = std::nullopt) {
  json out = {{"items", std::move(items)}};
  if (save_mode) out["saveMode"] = *save_mode;
  if (output_dir) out["outputDir"] = *output_dir;
  return {{"request", out}};
}

class CloudCreation : public ::testing::Test {
 protected:
  // The harness is built before SetUp runs, so the paths of the renderer installation are set up
  // after HOME has already been replaced.
  void SetUp() override {
    // What a cloud run needs before it pays: an interpreter and the export script (the
    // stand-in Python folder of `renderer`'s installation).
    renderer.init_paths();
    env::set("TOLVANE_PYTHON", python_test::system_python().string());
    // Tasks that a dispatch claims run against the fake and end at once at the debit.
    fake.debit_refused("stop here");
    fake_cloud::use_base(fake.base());
    write_bytes(picked / "a.png", "a");
    write_bytes(picked / "b.png", "b");
  }
  // Polls until no listed task is running, because a task thread that is still active could write
  // into the data directory while it is being removed.
  void TearDown() override {
    // The task threads end before the data directory goes.
    EXPECT_TRUE(python_test::wait_until([&] {
      for (const auto& task : tasks()) {
        if (task["status"] == "running") return false;
      }
      return true;
    }));
  }

  // Also asserts that the list call succeeded, so a failing list shows up as a test failure rather
  // than as an empty vector.
  std::vector<json> tasks() const {
    CommandAnswer answer = harness.call("list_translation_tasks", {{"limit", 100}});
    EXPECT_EQ(answer.ok, true) << answer.error();
    return std::vector<json>(answer.value.begin(), answer.value.end());
  }
  std::size_t task_dirs() const {
    // Returns 0 when the tasks folder was never created, because directory_iterator would throw on
    // a missing path.
    if (!fs::exists(harness.data_dir() / "tasks")) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(harness.data_dir() / "tasks"), fs::directory_iterator{}));
  }

  python_test::Sandbox renderer;  // only its installation: the harness's HOME replaces its own
  CommandHarness harness;         // sets HOME: before any thread starts
  FakeCloud fake;
  test_helpers::ScratchDir picked;
};

}  // namespace

// The order of the checks shows up in the cases. An empty items list is reported first, even
// alongside a NUL folder. The NUL in outputDir comes next and is reported in same_dir and
// overwrite modes too. Only then are missing file paths reported, and that happens in any mode
// other than an absent saveMode, including "". A single item without filePath among three is
// enough to refuse the batch.
TEST_F(CloudCreation, RefusalsBeforeAnyFileLeaveNothing) {
  const std::string a = (picked / "a.png").string();
  // Cut at the NUL it names a folder that exists.
  const std::string nul_dir = picked.path().string() + std::string(1, '\0') + "elsewhere";
  const std::string nul_text = "file name contained an unexpected NUL byte";
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {request(json::array()), "No images selected"},
      {request(json::array(), "same_dir"), "No images selected"},
      {request({item("a.png", a)}, "custom_dir"), "Output directory is required"},
      {request({item("a.png", a)}, "custom_dir", nullptr), "Output directory is required"},
      {request({item("a.png", a)}, "custom_dir", a), "Output directory does not exist"},
      {request({item("a.png", a)}, "custom_dir", (picked / "none").string()), "Output directory does not exist"},
      {request({item("a.png", a)}, "custom_dir", ""), "Output directory does not exist"},
      {request({item("a.png", a), item("b.png"), item("c.png", a)}, "same_dir"),
       "Batch cloud tasks require original file paths"},
      {request({item("a.png")}, ""), "Batch cloud tasks require original file paths"},
      {request(json::array(), "custom_dir", nul_dir), "No images selected"},
      {request({item("a.png", a)}, "custom_dir", nul_dir), nul_text},
      {request({item("a.png", a)}, "same_dir", nul_dir), nul_text},
      {request({item("a.png")}, "overwrite", nul_dir), nul_text},
  };
  for (const auto& c : cases) {
    CommandAnswer answer = harness.call("create_cloud_translation_tasks", c.args);
    EXPECT_EQ(answer.ok, false) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
  }
  EXPECT_TRUE(tasks().empty());
  EXPECT_EQ(task_dirs(), 0u);
  // No request reached the fake, so no refused case dispatched anything.
  EXPECT_EQ(fake.requests().size(), 0u);
}

// With no saveMode given, the call runs in single mode. filePath and outputDir are then ignored
// even though neither exists, and both come back null. The token loses its leading space,
// ideographic space (U+3000) and trailing tab, and the task itself shows cloudAccessToken as null.
TEST_F(CloudCreation, SingleModeIgnoresPathsAndTrimsTheToken) {
  CommandAnswer answer = harness.call("create_cloud_translation_tasks",
                                      request({item("scan", "/no/such/file.png", " \u3000tok-1\t")}, std::nullopt,
                                              "/no/such/folder"));
  ASSERT_EQ(answer.ok, true) << answer.error();
  ASSERT_EQ(answer.value.size(), 1u);
  const json& task = answer.value[0];
  EXPECT_EQ(task["engineMode"], "cloud");
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(task["progress"], 0);
  EXPECT_EQ(task["isBatch"], false);
  EXPECT_EQ(task["originalPath"], nullptr);
  EXPECT_EQ(task["outputDir"], nullptr);
  EXPECT_EQ(task["modelKey"], "m1");
  EXPECT_EQ(task["ignoreProduct"], false);
  EXPECT_EQ(task["cloudAccessToken"], nullptr);
  const fs::path work_dir = harness.data_dir() / "tasks" / task["id"].get<std::string>();
  EXPECT_EQ(task["workDir"], work_dir.string());
  // The source is named source.png here even though the file name "scan" has no extension.
  EXPECT_EQ(task["sourcePath"], (work_dir / "source.png").string());
  EXPECT_EQ(read_bytes(work_dir / "source.png"), std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(fs::exists(work_dir / "task.meta.json"));

  // The dispatch after the insert ran it with the trimmed token.
  ASSERT_TRUE(fake.wait_for("POST", "/api/points/cloud-task/debit", 1));
  EXPECT_EQ(fake.seen("POST", "/api/points/cloud-task/debit").at(0).authorization, "Bearer tok-1");
}

// Unlike the local batch, the cloud path does not merge repeated paths: a, a, b give three tasks
// with three distinct ids. "Custom_Dir" needs no folder, so outputDir stays null.
TEST_F(CloudCreation, BatchModeRecordsTheUsersFiles) {
  const std::string a = (picked / "a.png").string();
  CommandAnswer answer = harness.call("create_cloud_translation_tasks",
                                      request({item("a.png", a), item("a.png", a), item("b.png", (picked / "b.png").string())},
                                              "Custom_Dir"));
  ASSERT_EQ(answer.ok, true) << answer.error();
  ASSERT_EQ(answer.value.size(), 3u);
  std::set<std::string> ids;
  for (const auto& task : answer.value) {
    ids.insert(task["id"].get<std::string>());
    EXPECT_EQ(task["isBatch"], true);
    EXPECT_EQ(task["saveMode"], "Custom_Dir");
    EXPECT_EQ(task["outputDir"], nullptr);
    EXPECT_EQ(task["status"], "queued");
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(answer.value[0]["originalPath"], a);
  EXPECT_EQ(answer.value[1]["originalPath"], a);
  EXPECT_EQ(answer.value[2]["fileName"], "b.png");
  // One dispatch claimed them (up to the limit), so none of the first is still waiting.
  EXPECT_NE(tasks().back()["status"], "queued");
}

// In each case the first item is inserted and the second fails, so one more queued task and one
// more task folder remain after each call. Zero fake requests shows that a failure skips dispatch.
// A token of only spaces and a newline is refused just like an empty token, and this applies in
// single mode as well.
TEST_F(CloudCreation, FailurePartWayKeepsEarlierTasksQueuedWithoutDispatch) {
  const std::string a = (picked / "a.png").string();
  const std::string missing = (picked / "gone.png").string();
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {request({item("a.png", a), item("x.png", missing), item("b.png", a)}, "same_dir"), "File not found: " + missing},
      {request({item("a.png", a), item("x.png", a, " \n ")}, "same_dir"), "请先登录云端账号"},
      {request({item("a.png"), item("x.png", std::nullopt, "")}), "请先登录云端账号"},
  };
  std::size_t made = 0;
  for (const auto& c : cases) {
    CommandAnswer answer = harness.call("create_cloud_translation_tasks", c.args);
    EXPECT_EQ(answer.ok, false);
    EXPECT_EQ(answer.error(), c.error);
    ++made;
    auto all = tasks();
    ASSERT_EQ(all.size(), made);
    for (const auto& task : all) EXPECT_EQ(task["status"], "queued") << task.dump();
    EXPECT_EQ(task_dirs(), made);
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}
