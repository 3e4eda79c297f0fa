// Creating local tasks and reading them back through the commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>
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

// Wraps the fields under request, as the task commands read them; the bytes go as JSON integers.
json bytes_request(const std::string& file_name, std::vector<int> bytes = {1, 2, 3},
                   const std::string& source_lang = "ja", const std::string& target_lang = "en") {
  return {{"request",
           {{"fileName", file_name}, {"sourceLang", source_lang}, {"targetLang", target_lang},
            {"imageBytes", bytes}}}};
}

json path_request(const std::string& path) {
  return {{"request", {{"filePath", path}, {"sourceLang", "ja"}, {"targetLang", "en"}}}};
}

// Answers no folders, instead of letting directory_iterator throw, when no task has created
// data/tasks yet.
std::vector<fs::path> task_dirs(const fs::path& data_dir) {
  std::vector<fs::path> dirs;
  if (!fs::exists(data_dir / "tasks")) return dirs;
  for (const auto& entry : fs::directory_iterator(data_dir / "tasks")) dirs.push_back(entry.path());
  return dirs;
}

// Accepts only the canonical lowercase form. That is 36 characters, dashes at 8, 13, 18 and 23,
// and hex digits elsewhere. The version digit at index 14 must be 4, and the variant digit at
// index 19 must be 8, 9, a or b. For example, 3f2a1c9e-0b7d-4e11-9a3c-5d6e7f801234 passes, but it
// fails on isupper once any a becomes A.
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
    if (std::isupper(static_cast<unsigned char>(id[i]))) return false;
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

// The stored copy is named source plus the name's extension as std::filesystem splits it, with
// case kept. a.b.c gives .c, name. gives a bare dot, and a name without an extension, including
// the dot-file .png, falls back to .png. Only the last component counts, so ../ and dir/sub/ never
// reach the stored path.
TEST(CreateTranslationTask, StoresTheImageUnderItsExtensionAndQueuesTheTask) {
  CommandHarness harness;
  struct Case {
    std::string file_name;
    std::string source_file;
  };
  const std::vector<Case> cases = {
      {"photo.JPG", "source.JPG"}, {"scan", "source.png"},   {".png", "source.png"},
      {"a.b.c", "source.c"},       {"name.", "source."},     {"../x.jpg", "source.jpg"},
      {"dir/sub/p.webp", "source.webp"},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    // Bytes 0, 255 and 7 check that the image is written as binary, unchanged.
    CommandAnswer answer = harness.call("create_translation_task", bytes_request(c.file_name, {0, 255, 7}));
    ASSERT_EQ(answer.ok, true) << c.file_name << ": " << answer.error();
    const shell::Value& task = answer.value;
    const std::string id = task["id"];
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    ids.insert(id);

    const fs::path work_dir = harness.data_dir() / "tasks" / id;
    EXPECT_EQ(task["workDir"], work_dir.string());
    EXPECT_EQ(task["sourcePath"], (work_dir / c.source_file).string()) << c.file_name;
    // The expected string is given an explicit length of 3 because it starts with a NUL.
    EXPECT_EQ(read_bytes(work_dir / c.source_file), std::string("\x00\xff\x07", 3)) << c.file_name;
    // The meta file holds fileName exactly as sent, ../ included, as compact JSON.
    EXPECT_EQ(read_bytes(work_dir / "task.meta.json"), json({{"fileName", c.file_name}}).dump());
    EXPECT_EQ(task["fileName"], c.file_name);
    EXPECT_EQ(task["status"], "queued");
    EXPECT_EQ(task["engineMode"], "local");
    EXPECT_EQ(task["isBatch"], false);
    // A task created from bytes is not a batch task, so its batch fields stay null.
    EXPECT_TRUE(task["originalPath"].is_null() && task["saveMode"].is_null() && task["outputDir"].is_null());
    EXPECT_EQ(task["sourceLang"], "ja");
    EXPECT_EQ(task["targetLang"], "en");
  }
  // Every call made a new id, and so a new work directory.
  EXPECT_EQ(ids.size(), cases.size());
  // Folders in the name never lead out of the new work directory.
  EXPECT_EQ(task_dirs(harness.data_dir()).size(), cases.size());
  EXPECT_FALSE(fs::exists(harness.data_dir() / "tasks" / "x.jpg"));
  EXPECT_FALSE(fs::exists(harness.data_dir() / "x.jpg"));
}

// An empty image and empty languages are accepted; the source file is written empty.
TEST(CreateTranslationTask, AcceptsEmptyImagesAndLanguages) {
  CommandHarness harness;
  CommandAnswer answer = harness.call("create_translation_task", bytes_request("a.png", {}, "", ""));
  ASSERT_EQ(answer.ok, true) << answer.error();
  EXPECT_EQ(answer.value["sourceLang"], "");
  EXPECT_EQ(answer.value["targetLang"], "");
  EXPECT_EQ(read_bytes(answer.value["sourcePath"].get<std::string>()), "");

  // The same request twice makes two tasks.
  CommandAnswer again = harness.call("create_translation_task", bytes_request("a.png", {}, "", ""));
  ASSERT_EQ(again.ok, true) << again.error();
  EXPECT_NE(again.value["id"], answer.value["id"]);
  EXPECT_NE(again.value["workDir"], answer.value["workDir"]);
}

// The recorded fileName is the source's last path component, and its extension, case kept, names
// the copy.
TEST(CreateTranslationTaskFromPath, CopiesTheFileAndRecordsItsOwnName) {
  CommandHarness harness;
  ScratchDir pictures;
  const fs::path source = pictures / "page1.PNG";
  write_bytes(source, "image bytes");

  CommandAnswer answer = harness.call("create_translation_task_from_path", path_request(source.string()));
  ASSERT_EQ(answer.ok, true) << answer.error();
  const fs::path work_dir = harness.data_dir() / "tasks" / answer.value["id"].get<std::string>();
  EXPECT_EQ(answer.value["fileName"], "page1.PNG");
  EXPECT_EQ(answer.value["sourcePath"], (work_dir / "source.PNG").string());
  EXPECT_EQ(read_bytes(work_dir / "source.PNG"), "image bytes");
  EXPECT_EQ(read_bytes(work_dir / "task.meta.json"), R"({"fileName":"page1.PNG"})");
  // Not a batch task: nothing records the user's file, so nothing is exported over it.
  EXPECT_TRUE(answer.value["originalPath"].is_null());
  EXPECT_EQ(answer.value["status"], "queued");
}

// Each failing path leaves no work directory and no row behind.
TEST(CreateTranslationTaskFromPath, UnusableSourcesCreateNothing) {
  CommandHarness harness;
  ScratchDir pictures;
  fs::create_directory(pictures / "folder.png");
  // A name containing the byte 0xff can be created on Linux but is not UTF-8. The error message
  // shows U+FFFD (EF BF BD) in its place.
  const std::string invalid_name = (pictures / "bad\xff.png").string();
  write_bytes(invalid_name, "x");

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(pictures / "missing.png").string(),
       "FILE_ACCESS_SYSTEM_SETTINGS: 找不到源文件: " + (pictures / "missing.png").string()},
      {(pictures / "folder.png").string(),
       "FILE_ACCESS_SYSTEM_SETTINGS: 找不到源文件: " + (pictures / "folder.png").string()},
      {"", "FILE_ACCESS_SYSTEM_SETTINGS: 找不到源文件: "},
      {invalid_name, "Invalid source path: " + (pictures / "bad\xef\xbf\xbd.png").string()},
      {(pictures / "page1.png").string() + std::string("\0.png", 5),
       "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    CommandAnswer answer = harness.call("create_translation_task_from_path", path_request(c.path));
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(task_dirs(harness.data_dir()).empty());
  auto listed = harness.call("list_translation_tasks");
  EXPECT_EQ(listed.value, shell::Value::array());
}

// The image and meta file are written before the store is used. A failing store therefore leaves
// one populated work directory behind but no row.
TEST(CreateTranslationTask, APoisonedStoreFailsAfterTheFilesAreWritten) {
  CommandHarness harness;
  // After poison, the creation fails with the poisoned-lock message asserted below.
  harness.state().db->poison();
  CommandAnswer answer = harness.call("create_translation_task", bytes_request("a.png"));
  EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
  auto dirs = task_dirs(harness.data_dir());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(read_bytes(dirs[0] / "source.png"), "\x01\x02\x03");
  EXPECT_EQ(read_bytes(dirs[0] / "task.meta.json"), R"({"fileName":"a.png"})");
}

std::string status_of(const CommandHarness& harness, const std::string& id) {
  CommandAnswer answer = harness.call("get_translation_task", {{"taskId", id}});
  EXPECT_EQ(answer.ok, true) << answer.error();
  return answer.value.is_object() ? answer.value["status"].get<std::string>() : "<none>";
}

// A row inserted straight into the store stays queued until a command dispatches. A failed
// creation does not dispatch; a successful one claims every waiting task, older ones included.
TEST(CreateTranslationTask, OnlyASuccessfulCreationDispatchesTheQueue) {
  CommandHarness harness;
  {
    // A task left waiting, as after a restart; nothing has dispatched since.
    auto db = harness.state().db->lock();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->create_task_internal("waiting", "w.png", "/s", "/w", "ja", "en", std::nullopt,
                                            std::nullopt, std::nullopt, false));
  }
  CommandAnswer failed = harness.call("create_translation_task_from_path", path_request("/no/such.png"));
  ASSERT_EQ(failed.ok, false);
  EXPECT_EQ(status_of(harness, "waiting"), "queued");

  CommandAnswer created = harness.call("create_translation_task", bytes_request("a.png"));
  ASSERT_EQ(created.ok, true) << created.error();
  // The answer is the record as inserted; the dispatch that followed has claimed both
  // waiting tasks already (their threads may have ended them since).
  EXPECT_EQ(created.value["status"], "queued");
  EXPECT_NE(status_of(harness, "waiting"), "queued");
  EXPECT_NE(status_of(harness, created.value["id"]), "queued");
}

// 52 rows are created, two over the default limit of 50, so the cut is visible. Null counts as no
// limit given, 0 answers none, and both -1 and 200 answer all 52, newest first.
TEST(TaskQueries, ListNewestFirstWithinTheLimit) {
  CommandHarness harness;
  std::vector<std::string> ids;  // oldest first
  {
    auto db = harness.state().db->lock();
    ASSERT_TRUE(db);
    for (int i = 0; i < 52; ++i) {
      auto task = (*db)->create_task_internal("t" + std::to_string(i), "f.png", "/s", "/w", "ja", "en",
                                              std::nullopt, std::nullopt, std::nullopt, false);
      ASSERT_TRUE(task) << task.error();
      // task->id is the id passed in, so the ids run t0 to t51 in creation order.
      ids.push_back(task->id);
    }
  }
  auto listed_ids = [&](const json& args) {
    CommandAnswer answer = harness.call("list_translation_tasks", args);
    std::vector<std::string> out;
    EXPECT_EQ(answer.ok, true) << answer.error();
    for (const auto& task : answer.value) out.push_back(task["id"]);
    return out;
  };
  std::vector<std::string> newest_first(ids.rbegin(), ids.rend());

  auto fifty = listed_ids(json::object());
  EXPECT_EQ(fifty, std::vector<std::string>(newest_first.begin(), newest_first.begin() + 50));
  EXPECT_EQ(listed_ids({{"limit", nullptr}}), fifty);
  EXPECT_EQ(listed_ids({{"limit", 0}}), std::vector<std::string>{});
  EXPECT_EQ(listed_ids({{"limit", -1}}), newest_first);
  EXPECT_EQ(listed_ids({{"limit", 200}}), newest_first);
  EXPECT_EQ(listed_ids({{"limit", 2}}), std::vector<std::string>({"t51", "t50"}));
}

// Lookup matches the id exactly. An id padded with a space on either side, like an unknown id,
// answers null with ok true rather than an error.
TEST(TaskQueries, GetAnswersTheRecordOrNull) {
  CommandHarness harness;
  CommandAnswer created = harness.call("create_translation_task", bytes_request("a.png"));
  ASSERT_EQ(created.ok, true) << created.error();
  const std::string id = created.value["id"];

  CommandAnswer found = harness.call("get_translation_task", {{"taskId", id}});
  ASSERT_EQ(found.ok, true) << found.error();
  EXPECT_EQ(found.value["id"], id);
  EXPECT_EQ(found.value["workDir"], created.value["workDir"]);
  // The record has 24 members with id first, so any change to its shape or member order shows up
  // here.
  EXPECT_EQ(found.value.size(), 24u);
  EXPECT_EQ(found.value.begin().key(), "id");

  for (const std::string& other : {std::string("nope"), " " + id, id + " "}) {
    CommandAnswer missing = harness.call("get_translation_task", {{"taskId", other}});
    EXPECT_EQ(missing.ok, true) << missing.error();
    EXPECT_TRUE(missing.value.is_null()) << other;
  }
}

}  // namespace
