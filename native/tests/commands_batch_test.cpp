// Creating a batch of local tasks from files on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// Wraps the request under "request" with the language pair fixed to ja to en. Passing
// with_output_dir=false leaves the outputDir key out entirely. Keeping it true with the default
// nullptr sends an explicit JSON null instead, so the tests can check that both forms are treated
// alike.
json batch(const std::vector<std::string>& paths, const std::string& save_mode, json output_dir = nullptr,
           bool with_output_dir = true) {
  json request = {{"filePaths", paths}, {"sourceLang", "ja"}, {"targetLang", "en"}, {"saveMode", save_mode}};
  if (with_output_dir) request["outputDir"] = output_dir;
  return {{"request", request}};
}

// Counts tasks through list_translation_tasks with a limit of 100, which is enough for these
// tests; a store holding more tasks than that would be undercounted.
std::size_t task_count(const CommandHarness& harness) {
  auto answer = harness.call("list_translation_tasks", {{"limit", 100}});
  return answer.value.size();
}

std::string status_of(const CommandHarness& harness, const std::string& id) {
  auto answer = harness.call("get_translation_task", {{"taskId", id}});
  return answer.value.is_object() ? answer.value["status"].get<std::string>() : "<none>";
}

// The paths a, b, a, c, a collapse to three tasks, for a, b and c, kept in the order each path
// first appears. Each copy is named "source" plus the original extension with its case kept, so
// a.JPG gives "source.JPG". The extensionless "scan" gets "source.png".
TEST(CreateBatch, OneTaskPerDistinctPathInFirstOccurrenceOrder) {
  CommandHarness harness;
  ScratchDir pictures;
  const std::string a = (pictures / "a.JPG").string();
  const std::string b = (pictures / "b.png").string();
  const std::string c = (pictures / "scan").string();
  write_bytes(a, "A");
  write_bytes(b, "B");
  write_bytes(c, "C");

  CommandAnswer answer = harness.call("create_batch_translation_tasks", batch({a, b, a, c, a}, "same_dir"));
  ASSERT_EQ(answer.ok, true) << answer.error();
  ASSERT_EQ(answer.value.size(), 3u);
  const std::vector<std::string> expected_paths{a, b, c};
  const std::vector<std::string> expected_sources{"source.JPG", "source.png", "source.png"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& task = answer.value[i];
    EXPECT_EQ(task["originalPath"], expected_paths[i]);
    EXPECT_EQ(task["fileName"], fs::path(expected_paths[i]).filename().string());
    EXPECT_EQ(task["isBatch"], true);
    EXPECT_EQ(task["engineMode"], "local");
    EXPECT_EQ(task["status"], "queued");
    EXPECT_EQ(task["saveMode"], "same_dir");
    EXPECT_TRUE(task["outputDir"].is_null());
    fs::path source = task["sourcePath"].get<std::string>();
    EXPECT_EQ(source.filename(), expected_sources[i]);
    EXPECT_EQ(source.parent_path(), harness.data_dir() / "tasks" / task["id"].get<std::string>());
    EXPECT_EQ(read_bytes(source), read_bytes(expected_paths[i]));
    // The meta file is compared byte for byte with a compact dump holding only fileName, so any
    // extra key or whitespace in that file fails the test.
    EXPECT_EQ(read_bytes(source.parent_path() / "task.meta.json"),
              json({{"fileName", fs::path(expected_paths[i]).filename().string()}}).dump());
  }
  // Only the first two ids are compared; distinct ids across all three are not checked here.
  EXPECT_NE(answer.value[0]["id"], answer.value[1]["id"]);
  // The one dispatch after the last insert has claimed every task of the batch.
  for (const auto& task : answer.value) EXPECT_NE(status_of(harness, task["id"]), "queued");
}

// Three requests show how outputDir is stored. An outputDir of "" is stored as "" rather than
// null, and an omitted key is stored as null.
TEST(CreateBatch, AnEmptyOutputFolderTextIsKeptApartFromNone) {
  CommandHarness harness;
  ScratchDir pictures;
  write_bytes(pictures / "a.png", "A");
  auto given = harness.call("create_batch_translation_tasks", batch({(pictures / "a.png").string()}, "same_dir", ""));
  ASSERT_EQ(given.ok, true) << given.error();
  EXPECT_EQ(given.value[0]["outputDir"], "");
  auto absent = harness.call("create_batch_translation_tasks",
                             batch({(pictures / "a.png").string()}, "overwrite", nullptr, false));
  ASSERT_EQ(absent.ok, true) << absent.error();
  EXPECT_TRUE(absent.value[0]["outputDir"].is_null());
  // Only the exact "custom_dir" needs a folder.
  auto other_case = harness.call("create_batch_translation_tasks", batch({(pictures / "a.png").string()}, "Custom_Dir"));
  ASSERT_EQ(other_case.ok, true) << other_case.error();
  EXPECT_EQ(other_case.value[0]["saveMode"], "Custom_Dir");
}

// Every case is refused before any task is inserted. Both "required" cases show that a missing key
// and an explicit null count the same. An empty string and an existing file both count as a folder
// that does not exist. A NUL byte in either the file path or the folder is reported with the same
// message.
TEST(CreateBatch, RefusalsBeforeTheLoopLeaveNothingBehind) {
  CommandHarness harness;
  ScratchDir pictures;
  const std::string a = (pictures / "a.png").string();
  write_bytes(a, "A");
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> cases{
      {batch({}, "custom_dir", nullptr, false), "No files selected"},
      {batch({a}, "custom_dir", nullptr, false), "Output directory is required"},
      {batch({a}, "custom_dir", nullptr), "Output directory is required"},
      {batch({a}, "custom_dir", a), "Output directory does not exist"},
      {batch({a}, "custom_dir", ""), "Output directory does not exist"},
      {batch({a}, "custom_dir", (pictures / "missing").string()), "Output directory does not exist"},
      {batch({a + std::string(1, '\0') + "x"}, "same_dir"), "file name contained an unexpected NUL byte"},
      {batch({a}, "custom_dir", pictures.path().string() + std::string(1, '\0')),
       "file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    CommandAnswer answer = harness.call("create_batch_translation_tasks", c.args);
    EXPECT_EQ(answer.ok, false) << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
  }
  EXPECT_EQ(task_count(harness), 0u);
  // The tasks folder must not even be created, so validation has to run before anything touches
  // the data directory.
  EXPECT_FALSE(fs::exists(harness.data_dir() / "tasks"));
}

// Each round sends a, then a bad path, then a again. The first a is inserted as a task, then the
// bad entry stops the loop, so the last a is never reached. A directory named folder.png is
// reported as not found just like a path that is gone.
TEST(CreateBatch, AMissingPathStopsTheBatchWithoutDispatch) {
  CommandHarness harness;
  ScratchDir pictures;
  const std::string a = (pictures / "a.png").string();
  const std::string missing = (pictures / "gone.png").string();
  write_bytes(a, "A");
  fs::create_directory(pictures / "folder.png");

  for (const std::string& second : {missing, (pictures / "folder.png").string()}) {
    CommandAnswer answer = harness.call("create_batch_translation_tasks", batch({a, second, a}, "custom_dir",
                                                                                pictures.path().string()));
    EXPECT_EQ(answer.ok, false);
    EXPECT_EQ(answer.error(), "File not found: " + second);
  }
  auto tasks = harness.call("list_translation_tasks").value;
  // One task per round, and both still queued, shows that no dispatch ran after a failure.
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& task : tasks) {
    EXPECT_EQ(task["status"], "queued");
    EXPECT_EQ(task["originalPath"], a);
    EXPECT_EQ(task["outputDir"], pictures.path().string());
    EXPECT_TRUE(fs::exists(fs::path(task["workDir"].get<std::string>()) / "task.meta.json"));
  }
}

}  // namespace
