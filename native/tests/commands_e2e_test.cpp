// Task commands of the real executable, spoken to over its transport.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "helpers/scratch.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/vendrel_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::read_bytes;
using test_helpers::TempDir;
using test_helpers::VendrelProcess;
using test_helpers::write_bytes;

// Each test runs the built executable with a fresh home. SetUp requires the first line it prints
// to be the ready event. TearDown closes its input and expects it to exit with status 0, printing
// its stderr if it does not.
class CommandsEndToEnd : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(app.read_json(), json({{"event", "ready"}})); }

  void TearDown() override {
    app.close_input();
    EXPECT_EQ(app.wait(), 0) << app.stderr_text();
  }

  // The reply's value; fails the test when the call failed.
  json ok(const json& reply) {
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", json());
  }

  TempDir home;
  // Task folders are checked under this fixed path inside the fresh home.
  fs::path data_dir = home.path() / ".local/share/com.tolvane.translate";
  // The process gets the environment that headless_environment builds for this home.
  VendrelProcess app{VENDREL_EXE, test_helpers::headless_environment(home.path())};
};

// One task is made from a file path and one from raw bytes. Each must start queued, have its
// source copied into its own folder, and afterwards be found by id and listed.
TEST_F(CommandsEndToEnd, TasksFromAPathAndFromBytesAreListedAndFound) {
  const fs::path picture = home.path() / "Pictures" / "page1.png";
  write_bytes(picture, "png bytes");

  json from_path = ok(*app.call(1, "create_translation_task_from_path",
                                {{"request", {{"filePath", picture.string()}, {"sourceLang", "ja"},
                                              {"targetLang", "en"}}}}));
  // The array form of the record, as the transport passes it on.
  json from_bytes = ok(*app.call(2, "create_translation_task",
                                 {{"request", json::array({"scan.JPG", "ko", "zh", {1, 2, 255}})}}));

  // Each row gives the task, its expected file name, the copied source's name and that file's
  // bytes. The copied name is "source" plus the original's extension with its case kept, as in
  // source.JPG.
  for (const auto& [task, file_name, source_file, content] :
       {std::tuple{from_path, "page1.png", "source.png", std::string("png bytes")},
        std::tuple{from_bytes, "scan.JPG", "source.JPG", std::string("\x01\x02\xff")}}) {
    const fs::path work_dir = data_dir / "tasks" / task["id"].get<std::string>();
    EXPECT_EQ(task["status"], "queued");
    EXPECT_EQ(task["fileName"], file_name);
    EXPECT_EQ(task["workDir"], work_dir.string());
    EXPECT_EQ(task["sourcePath"], (work_dir / source_file).string());
    EXPECT_EQ(read_bytes(work_dir / source_file), content);
    // The meta file holds only the original file name, as compact JSON.
    EXPECT_EQ(read_bytes(work_dir / "task.meta.json"), json({{"fileName", file_name}}).dump());

    json found = ok(*app.call(3, "get_translation_task", {{"taskId", task["id"]}}));
    EXPECT_EQ(found["id"], task["id"]);
    EXPECT_EQ(found["sourcePath"], task["sourcePath"]);
    EXPECT_EQ(found["createdAt"], task["createdAt"]);
    // Creation asked the queue to dispatch, which claimed the task at once.
    EXPECT_NE(found["status"], "queued");
  }

  json listed = ok(*app.call(4, "list_translation_tasks"));
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["id"], from_bytes["id"]);  // newest first
  EXPECT_EQ(listed[1]["id"], from_path["id"]);
  // The task made from a path still reports a null originalPath.
  EXPECT_EQ(listed[1]["originalPath"], nullptr);

  // An unknown task id is not an error: the reply carries ok with null.
  EXPECT_EQ(*app.call(5, "get_translation_task", {{"taskId", "no-such-task"}}),
            json({{"id", 5}, {"ok", nullptr}}));
}

// A missing source file is reported with a code prefix and the path. No tasks folder is made, and
// a listing with limit -1 answers an empty list.
TEST_F(CommandsEndToEnd, AMissingSourceFileCreatesNothing) {
  const std::string missing = (home.path() / "Pictures" / "gone.png").string();
  EXPECT_EQ(*app.call(1, "create_translation_task_from_path",
                      {{"request", {{"filePath", missing}, {"sourceLang", "ja"}, {"targetLang", "en"}}}}),
            json({{"id", 1}, {"err", "FILE_ACCESS_SYSTEM_SETTINGS: 找不到源文件: " + missing}}));
  EXPECT_FALSE(fs::exists(data_dir / "tasks"));
  EXPECT_EQ(ok(*app.call(2, "list_translation_tasks", {{"limit", -1}})), json::array());
}

TEST_F(CommandsEndToEnd, ArgumentsAsTheTransportDeliversThem) {
  // A repeated key keeps its last value.
  ASSERT_TRUE(app.send_line(R"({"id":1,"cmd":"list_translation_tasks","args":{"limit":"x","limit":0}})"));
  EXPECT_EQ(app.read_json(), json({{"id", 1}, {"ok", json::array()}}));

  // A bytes field instead of args makes the first argument read fail with the bytes-payload text.
  ASSERT_TRUE(app.send_line(R"({"id":2,"cmd":"create_translation_task","bytes":"AAEC"})"));
  EXPECT_EQ(app.read_json(),
            json({{"id", 2},
                  {"err", "invalid args `request` for command `create_translation_task`: command "
                          "create_translation_task expected a value for key request but the IPC call "
                          "used a bytes payload"}}));

  EXPECT_EQ(*app.call(3, "get_translation_task", {{"taskId", nullptr}}),
            json({{"id", 3},
                  {"err", "invalid args `taskId` for command `get_translation_task`: "
                          "invalid type: null, expected a string"}}));
  // An unknown name is answered by the transport itself, in its own not-found form rather than the
  // argument-error form.
  EXPECT_EQ(*app.call(4, "Get_translation_task", {{"taskId", "x"}}),
            json({{"id", 4}, {"err", "Command Get_translation_task not found"}}));
  // None of these calls created a task.
  EXPECT_FALSE(fs::exists(data_dir / "tasks"));
}

}  // namespace

namespace {

// Without a window, the three panel commands each fail with the same text.
TEST_F(CommandsEndToEnd, HeadlessPanelsFailAndRepeatedSettingsKeysAreRefused) {
  for (const auto& [id, name] : std::vector<std::pair<int, std::string>>{
           {1, "pick_security_scoped_image_files"}, {2, "pick_security_scoped_directory"}}) {
    EXPECT_EQ(*app.call(id, name), json({{"id", id}, {"err", "native file panels need the application window"}}));
  }
  EXPECT_EQ(*app.call(3, "save_security_scoped_bytes", {{"bytes", {1}}, {"defaultName", "a.png"}}),
            json({{"id", 3}, {"err", "native file panels need the application window"}}));

  // The transport hands the repeated key to the settings record, which refuses it.
  ASSERT_TRUE(app.send_line(
      R"({"id":4,"cmd":"set_app_config","args":{"config":{"maxConcurrentTasks":2,"deeplMode":"off",)"
      R"("deeplFreeApiKey":"","deeplProApiKey":"","googleTranslateEnabled":false,"googleTranslateApiKey":"",)"
      R"("inpaintModel":"lama","inpaintModel":"migan"}}})"));
  // The repeated inpaintModel is refused by field name. Reading the config afterwards still gives
  // lama, so nothing was saved.
  EXPECT_EQ(app.read_json(),
            json({{"id", 4},
                  {"err", "invalid args `config` for command `set_app_config`: duplicate field `inpaintModel`"}}));
  EXPECT_EQ(ok(*app.call(5, "get_app_config"))["inpaintModel"], "lama");
}

}  // namespace
