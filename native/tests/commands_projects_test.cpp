// Finding, loading, saving and deleting projects through the commands, with covers drawn
// by the stand-in export renderer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/engine_commands.hpp"
#include "helpers/scratch.hpp"
#include "support/env.hpp"

namespace {

namespace fs = std::filesystem;
using db::TaskStatus;
using nlohmann::json;
using test_helpers::CommandAnswer;
using test_helpers::read_bytes;
using test_helpers::write_bytes;

const std::string kDocument = "{\n  \"version\": 1,\n  \"fileName\": \"页.png\",\n  \"document\": {\"width\": 5, \"height\": 4}\n}";
const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

json ok_value(const CommandAnswer& answer) {
  EXPECT_TRUE(answer.handled);
  EXPECT_EQ(answer.ok, true) << answer.error();
  return answer.value;
}

std::string error_of(const CommandAnswer& answer) {
  EXPECT_EQ(answer.ok, false) << answer.value.dump();
  return answer.error();
}

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ProjectCommands : public testing::Test {
 protected:
  void SetUp() override { env::set("STANDIN_EXPORT_LOG", renders_log().string()); }

  engine_test::Engine& engine() { return commands.engine; }
  CommandAnswer call(const std::string& name, const json& args = json::object()) {
    return commands.call(name, args);
  }

  fs::path renders_log() const { return commands.engine.sandbox.root() / "renders.log"; }
  std::size_t renders() const {
    if (!fs::exists(renders_log())) return 0;
    std::string text = read_bytes(renders_log());
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  fs::path dir(const std::string& id) { return engine().work_dir(id); }

  // A task whose pipeline finished with its document and base image.
  void add_completed_task(const std::string& id, const engine_test::TaskOptions& options = {}) {
    engine().add_task(id, options);
    write_bytes(dir(id) / "project.json", kDocument);
    write_bytes(dir(id) / "inpainted.png", "base");
    auto store = engine().db->lock();
    ASSERT_TRUE(store);
    auto done = (*store)->mark_task_completed(id, (dir(id) / "inpainted.png").string(),
                                              (dir(id) / "project.json").string());
    ASSERT_TRUE(done) << done.error();
  }

  void set_status(const std::string& id, TaskStatus status) { engine().set_status(id, status); }

  // The task's project, made on first request.
  json project_for(const std::string& id) {
    json project = ok_value(call("get_project_for_task", {{"taskId", id}}));
    EXPECT_TRUE(project.is_object()) << project.dump();
    return project;
  }

  std::size_t project_count() {
    auto store = engine().db->lock();
    auto all = (*store)->list_projects(-1);
    return all ? all->size() : 0;
  }

  test_helpers::EngineCommands commands;
};

TEST_F(ProjectCommands, TheProjectOfACompletedTaskIsMadeWithItsCoverOnce) {
  add_completed_task("t");
  json project = project_for("t");
  EXPECT_EQ(project["taskId"], "t");
  EXPECT_EQ(project["fileName"], "t.png");
  EXPECT_EQ(project["workDir"], dir("t").string());
  EXPECT_EQ(project["projectJsonPath"], (dir("t") / "project.json").string());
  EXPECT_EQ(project["sourceImagePath"], (dir("t") / "cover.png").string());
  EXPECT_EQ(project["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(read_bytes(dir("t") / "cover.png").starts_with(kPngSignature));
  EXPECT_EQ(renders(), 1u);

  // Asked again, the stored record comes back and nothing is drawn. (The first answer is
  // the record as inserted; storing the cover path again renewed its updatedAt.)
  json stored = ok_value(call("get_project", {{"projectId", project["id"]}}));
  EXPECT_EQ(ok_value(call("get_project_for_task", {{"taskId", "t"}})), stored);
  EXPECT_GE(stored["updatedAt"].get<std::string>(), project["updatedAt"].get<std::string>());
  stored.erase("updatedAt");
  project.erase("updatedAt");
  EXPECT_EQ(stored, project);
  EXPECT_EQ(renders(), 1u);
  EXPECT_EQ(project_count(), 1u);

  // A cover already in the folder is taken as it is.
  add_completed_task("with-cover");
  write_bytes(dir("with-cover") / "cover.png", "an older cover");
  EXPECT_EQ(project_for("with-cover")["sourceImagePath"], (dir("with-cover") / "cover.png").string());
  EXPECT_EQ(read_bytes(dir("with-cover") / "cover.png"), "an older cover");
  EXPECT_EQ(renders(), 1u);
}

TEST_F(ProjectCommands, NoProjectIsMadeForATaskThatIsMissingOrNotCompleted) {
  for (TaskStatus status : {TaskStatus::Queued, TaskStatus::Running, TaskStatus::Layout, TaskStatus::Paused,
                            TaskStatus::Failed}) {
    const std::string id(status.name());
    add_completed_task(id);  // the document is on disk and recorded
    set_status(id, status);
    EXPECT_EQ(ok_value(call("get_project_for_task", {{"taskId", id}})), nullptr) << id;
  }
  EXPECT_EQ(ok_value(call("get_project_for_task", {{"taskId", "nope"}})), nullptr);
  EXPECT_EQ(project_count(), 0u);
  EXPECT_EQ(renders(), 0u);

  // A cover that cannot be drawn fails the call and records nothing.
  add_completed_task("t");
  env::set("STANDIN_EXPORT_FAIL", "stderr");
  env::set("STANDIN_EXPORT_STDERR", "renderer broke down");
  std::string failure = error_of(call("get_project_for_task", {{"taskId", "t"}}));
  EXPECT_NE(failure.find("renderer broke down"), std::string::npos) << failure;
  EXPECT_EQ(project_count(), 0u);
  env::set("STANDIN_EXPORT_FAIL", "");
  EXPECT_EQ(project_for("t")["taskId"], "t");
}

TEST_F(ProjectCommands, DocumentsAreAnsweredAsTheyAreOnDisk) {
  add_completed_task("t");
  json project = project_for("t");
  EXPECT_EQ(ok_value(call("read_project", {{"projectId", project["id"]}})), kDocument);
  EXPECT_EQ(ok_value(call("read_task_project", {{"taskId", "t"}})), kDocument);

  // The task's status is not looked at.
  set_status("t", TaskStatus::Translate);
  EXPECT_EQ(ok_value(call("read_task_project", {{"taskId", "t"}})), kDocument);

  EXPECT_EQ(ok_value(call("get_project", {{"projectId", "nope"}})), nullptr);
  EXPECT_EQ(error_of(call("read_project", {{"projectId", "nope"}})), "Project not found: nope");
  EXPECT_EQ(error_of(call("read_task_project", {{"taskId", "nope"}})), "Task not found: nope");
  engine().add_task("fresh");
  EXPECT_EQ(error_of(call("read_task_project", {{"taskId", "fresh"}})), "Project file is not ready yet");

  write_bytes(dir("t") / "project.json", std::string("{\"bad\": \"\xff\"}"));
  EXPECT_EQ(error_of(call("read_project", {{"projectId", project["id"]}})), "stream did not contain valid UTF-8");
  fs::remove(dir("t") / "project.json");
  EXPECT_EQ(error_of(call("read_task_project", {{"taskId", "t"}})), "No such file or directory (os error 2)");
}

TEST_F(ProjectCommands, ListsAreMostRecentlyUpdatedFirstUpToTheLimit) {
  for (int i = 0; i < 51; ++i) {
    const std::string id = "t" + std::to_string(i);
    engine().add_task(id);
    auto store = engine().db->lock();
    ASSERT_TRUE((*store)->ensure_project_for_task("p" + std::to_string(i), id, "/c.png", "/p.json"));
  }
  json all = ok_value(call("list_projects", {{"limit", -1}}));
  ASSERT_EQ(all.size(), 51u);
  EXPECT_EQ(all[0]["id"], "p50");
  EXPECT_EQ(all[50]["id"], "p0");
  EXPECT_EQ(ok_value(call("list_projects")).size(), 50u);
  EXPECT_EQ(ok_value(call("list_projects", {{"limit", nullptr}})).size(), 50u);
  EXPECT_EQ(ok_value(call("list_projects", {{"limit", 0}})), json::array());
  EXPECT_EQ(ok_value(call("list_projects", {{"limit", 2}})), json({all[0], all[1]}));
  EXPECT_EQ(error_of(call("list_projects", {{"limit", 1.5}})),
            "invalid args `limit` for command `list_projects`: invalid type: floating point 1.5, expected i32");
}

TEST_F(ProjectCommands, DeleteRemovesTheRowsAndTheWorkDirectoryInsideTheDataDirectoryOnly) {
  add_completed_task("t");
  json project = project_for("t");
  write_bytes(engine().sandbox.data_dir() / "tasks" / "neighbour" / "keep.txt", "keep");
  EXPECT_EQ(ok_value(call("delete_project", {{"projectId", project["id"]}})), nullptr);
  EXPECT_FALSE(fs::exists(dir("t")));
  EXPECT_EQ(read_bytes(engine().sandbox.data_dir() / "tasks" / "neighbour" / "keep.txt"), "keep");
  EXPECT_EQ(ok_value(call("get_translation_task", {{"taskId", "t"}})), nullptr);
  EXPECT_EQ(ok_value(call("list_projects")), json::array());
  EXPECT_EQ(error_of(call("delete_project", {{"projectId", project["id"]}})),
            "Project not found: " + project["id"].get<std::string>());

  // A work directory that is already gone counts as removed.
  add_completed_task("gone");
  json gone = project_for("gone");
  fs::remove_all(dir("gone"));
  EXPECT_EQ(ok_value(call("delete_project", {{"projectId", gone["id"]}})), nullptr);
  EXPECT_EQ(project_count(), 0u);

  // A project whose task was removed takes no other task with it.
  add_completed_task("detached");
  json detached = project_for("detached");
  ASSERT_EQ(ok_value(call("delete_translation_task", {{"taskId", "detached"}})), nullptr);
  engine().add_task("bystander");
  EXPECT_EQ(ok_value(call("delete_project", {{"projectId", detached["id"]}})), nullptr);
  EXPECT_EQ(ok_value(call("get_translation_task", {{"taskId", "bystander"}}))["id"], "bystander");

  // A work directory outside <data>/tasks is refused before the rows go.
  const fs::path outside = engine().sandbox.root() / "elsewhere";
  write_bytes(outside / "source.png", "mine");
  {
    auto store = engine().db->lock();
    ASSERT_TRUE((*store)->create_task_internal("out", "o.png", (outside / "source.png").string(), outside.string(),
                                               "ja", "en", std::nullopt, std::nullopt, std::nullopt, false));
    ASSERT_TRUE((*store)->ensure_project_for_task("p-out", "out", "/c.png", "/p.json"));
  }
  EXPECT_EQ(error_of(call("delete_project", {{"projectId", "p-out"}})),
            "Refusing to delete work directory outside app data");
  EXPECT_EQ(read_bytes(outside / "source.png"), "mine");
  EXPECT_EQ(ok_value(call("get_project", {{"projectId", "p-out"}}))["id"], "p-out");
  EXPECT_EQ(ok_value(call("get_translation_task", {{"taskId", "out"}}))["id"], "out");
}

// A task folder replaced by a link to a folder outside the data directory: the stored
// paths still name <data>/tasks/<id>, but no project file is read, written or deleted
// through the link, and the rows stay.
TEST_F(ProjectCommands, NothingGoesThroughALinkedTaskFolder) {
  add_completed_task("t");
  json project = project_for("t");
  const fs::path outside = engine().sandbox.root() / "outside";
  write_bytes(outside / "project.json", "{\"secret\":true}");
  write_bytes(outside / "cover.png", "their cover");
  write_bytes(outside / "other.txt", "keep");
  fs::remove_all(dir("t"));
  fs::create_directory_symlink(outside, dir("t"));
  const auto files_before = files_in(outside);
  project = ok_value(call("get_project", {{"projectId", project["id"]}}));
  const std::size_t renders_before = renders();

  EXPECT_EQ(error_of(call("read_project", {{"projectId", project["id"]}})),
            "Refusing to read project file outside app data");
  EXPECT_EQ(error_of(call("read_task_project", {{"taskId", "t"}})),
            "Refusing to read project file outside app data");
  for (const json& cover : {json(nullptr), json({1, 2, 3})}) {
    SCOPED_TRACE(cover.dump());
    EXPECT_EQ(error_of(call("save_project",
                            {{"projectId", project["id"]}, {"projectJson", "{}"}, {"coverPngBytes", cover}})),
              "Refusing to write project file outside app data");
  }
  EXPECT_EQ(error_of(call("delete_project", {{"projectId", project["id"]}})),
            "Refusing to delete work directory outside app data");

  EXPECT_EQ(files_in(outside), files_before);
  EXPECT_EQ(read_bytes(outside / "project.json"), "{\"secret\":true}");
  EXPECT_EQ(read_bytes(outside / "cover.png"), "their cover");
  EXPECT_EQ(read_bytes(outside / "other.txt"), "keep");
  EXPECT_EQ(renders(), renders_before);
  EXPECT_EQ(ok_value(call("get_project", {{"projectId", project["id"]}})), project);
  EXPECT_EQ(ok_value(call("get_translation_task", {{"taskId", "t"}}))["id"], "t");

  // A finished task whose project is still to be made renders no cover through the link.
  add_completed_task("u");
  const fs::path outside_u = engine().sandbox.root() / "outside-u";
  fs::rename(dir("u"), outside_u);
  fs::create_directory_symlink(outside_u, dir("u"));
  const auto files_before_u = files_in(outside_u);
  EXPECT_EQ(error_of(call("get_project_for_task", {{"taskId", "u"}})),
            "Refusing to write project file outside app data");
  EXPECT_EQ(files_in(outside_u), files_before_u);
  EXPECT_EQ(renders(), renders_before);
  EXPECT_EQ(project_count(), 1u);

  // The same project through its real folder again works as before.
  fs::remove(dir("t"));
  write_bytes(dir("t") / "project.json", kDocument);
  EXPECT_EQ(ok_value(call("read_project", {{"projectId", project["id"]}})), kDocument);
  ok_value(call("save_project", {{"projectId", project["id"]}, {"projectJson", "{}"}, {"coverPngBytes", {1}}}));
  EXPECT_EQ(read_bytes(dir("t") / "project.json"), "{}");
}

// A document named by a path that climbs out of the data directory, or a document that
// is itself a link to elsewhere, is refused alike.
TEST_F(ProjectCommands, ReadsAndSavesOfPathsLeadingOutsideAreRefused) {
  const fs::path outside = engine().sandbox.root() / "elsewhere";
  write_bytes(outside / "project.json", "outside");
  add_completed_task("linked");
  json linked = project_for("linked");
  fs::remove(dir("linked") / "project.json");
  fs::create_symlink(outside / "project.json", dir("linked") / "project.json");
  EXPECT_EQ(error_of(call("read_project", {{"projectId", linked["id"]}})),
            "Refusing to read project file outside app data");
  EXPECT_EQ(error_of(call("save_project", {{"projectId", linked["id"]}, {"projectJson", "{}"}})),
            "Refusing to write project file outside app data");
  EXPECT_EQ(read_bytes(outside / "project.json"), "outside");

  const fs::path climbing = dir("linked") / fs::relative(outside / "project.json", dir("linked"));
  ASSERT_EQ(fs::weakly_canonical(climbing), fs::weakly_canonical(outside / "project.json"));
  {
    auto store = engine().db->lock();
    ASSERT_TRUE((*store)->create_task_internal("climb", "c.png", (dir("linked") / "source.png").string(),
                                               dir("linked").string(), "ja", "en", std::nullopt, std::nullopt,
                                               std::nullopt, false));
    ASSERT_TRUE((*store)->mark_task_completed("climb", "/i.png", climbing.string()));
  }
  EXPECT_EQ(error_of(call("read_task_project", {{"taskId", "climb"}})),
            "Refusing to read project file outside app data");
  EXPECT_EQ(read_bytes(outside / "project.json"), "outside");
}

TEST_F(ProjectCommands, SaveWritesTheDocumentAsSentAndRenewsTheCover) {
  add_completed_task("t");
  json project = project_for("t");
  const std::string edited = "{\"version\":1,  \"z\": [ 1 ],\n\"a\":\"文字\"}\n";
  const std::vector<int> png = {137, 80, 78, 71, 1, 2, 3};
  json saved = ok_value(call("save_project",
                             {{"projectId", project["id"]}, {"projectJson", edited}, {"coverPngBytes", png}}));
  EXPECT_EQ(read_bytes(dir("t") / "project.json"), edited);
  EXPECT_EQ(read_bytes(dir("t") / "cover.png"), std::string(png.begin(), png.end()));
  EXPECT_EQ(renders(), 1u) << "the editor's cover is not drawn again";
  EXPECT_EQ(saved["sourceImagePath"], (dir("t") / "cover.png").string());
  EXPECT_GT(saved["updatedAt"].get<std::string>(), project["updatedAt"].get<std::string>());
  EXPECT_EQ(saved["createdAt"], project["createdAt"]);
  EXPECT_EQ(ok_value(call("get_project", {{"projectId", project["id"]}})), saved);

  // No bytes, or an empty array: the cover is drawn from the saved document.
  for (const json& args : {json{{"projectId", project["id"]}, {"projectJson", kDocument}},
                           json{{"projectId", project["id"]}, {"projectJson", kDocument}, {"coverPngBytes", nullptr}},
                           json{{"projectId", project["id"]}, {"projectJson", kDocument}, {"coverPngBytes", json::array()}}}) {
    const std::size_t before = renders();
    ok_value(call("save_project", args));
    EXPECT_EQ(renders(), before + 1) << args.dump();
    EXPECT_TRUE(read_bytes(dir("t") / "cover.png").starts_with(kPngSignature));
  }

  // Nothing is written for a project that does not exist.
  const auto files_before = files_in(dir("t"));
  EXPECT_EQ(error_of(call("save_project", {{"projectId", "nope"}, {"projectJson", "{}"}})), "Project not found: nope");
  EXPECT_EQ(files_in(dir("t")), files_before);
  EXPECT_EQ(error_of(call("save_project", {{"projectId", "nope"}, {"projectJson", 5}, {"coverPngBytes", "x"}})),
            "invalid args `projectJson` for command `save_project`: invalid type: integer 5, expected a string");
}

TEST_F(ProjectCommands, SaveCopiesTheCoverOverAnExportThatStillExists) {
  const fs::path user = engine().sandbox.root() / "Pictures";
  add_completed_task("batch", {.original_path = (user / "page.png").string(), .save_mode = "same_dir"});
  const fs::path exported = user / "page_translated.png";
  write_bytes(exported, "the first export");
  {
    auto store = engine().db->lock();
    ASSERT_TRUE((*store)->update_task_output_path("batch", exported.string()));
  }
  json project = project_for("batch");
  ok_value(call("save_project", {{"projectId", project["id"]}, {"projectJson", kDocument}, {"coverPngBytes", {1, 2, 3}}}));
  EXPECT_EQ(read_bytes(exported), "\x01\x02\x03");
  ok_value(call("save_project", {{"projectId", project["id"]}, {"projectJson", kDocument}}));
  EXPECT_EQ(read_bytes(exported), read_bytes(dir("batch") / "cover.png"));

  // An export the user has deleted is not made again.
  fs::remove(exported);
  ok_value(call("save_project", {{"projectId", project["id"]}, {"projectJson", kDocument}, {"coverPngBytes", {4}}}));
  EXPECT_FALSE(fs::exists(exported));

  // Once its task is gone the project still saves.
  ASSERT_EQ(ok_value(call("delete_translation_task", {{"taskId", "batch"}})), nullptr);
  write_bytes(exported, "left alone");
  json saved = ok_value(call("save_project", {{"projectId", project["id"]}, {"projectJson", "{}"}, {"coverPngBytes", {5}}}));
  EXPECT_EQ(saved["taskId"], nullptr);
  EXPECT_EQ(read_bytes(dir("batch") / "project.json"), "{}");
  EXPECT_EQ(read_bytes(exported), "left alone");
}

TEST_F(ProjectCommands, ACoverThatCannotBeRenewedOnlyReportsAndKeepsTheEarlierCover) {
  add_completed_task("t");
  json project = project_for("t");
  {
    auto store = engine().db->lock();
    ASSERT_TRUE((*store)->update_project_source_image(project["id"], "/earlier/cover.png"));
  }
  env::set("STANDIN_EXPORT_FAIL", "stderr");
  env::set("STANDIN_EXPORT_STDERR", "renderer broke down");
  testing::internal::CaptureStderr();
  json saved = ok_value(call("save_project", {{"projectId", project["id"]}, {"projectJson", "{\"v\": 2}"}}));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[save_project] cover refresh failed: "), std::string::npos) << said;
  EXPECT_NE(said.find("renderer broke down"), std::string::npos) << said;
  EXPECT_EQ(saved["sourceImagePath"], "/earlier/cover.png");
  EXPECT_EQ(read_bytes(dir("t") / "project.json"), "{\"v\": 2}");
}

TEST_F(ProjectCommands, AFailedDocumentWriteKeepsTheEarlierDocumentWhole) {
  add_completed_task("t");
  project_for("t");
  json project = ok_value(call("get_project_for_task", {{"taskId", "t"}}));
  const fs::path document = dir("t") / "project.json";
  ::chmod(document.c_str(), 0640);
  const auto files_before = files_in(dir("t"));
  const std::size_t renders_before = renders();

  // A disk that fills up part way: files may grow to a few bytes only.
  struct rlimit saved_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved_limit;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  CommandAnswer answer = call("save_project", {{"projectId", project["id"]},
                                               {"projectJson", std::string(4096, ' ') + "{}"},
                                               {"coverPngBytes", {1, 2, 3}}});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  ::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(error_of(answer), "File too large (os error 27)");
  EXPECT_EQ(read_bytes(document), kDocument);
  EXPECT_EQ(files_in(dir("t")), files_before) << "no temporary file is left behind";
  EXPECT_EQ(renders(), renders_before);
  EXPECT_EQ(ok_value(call("get_project", {{"projectId", project["id"]}})), project);

  // A successful save keeps the document's permissions.
  ok_value(call("save_project", {{"projectId", project["id"]}, {"projectJson", "{}"}, {"coverPngBytes", {1}}}));
  struct stat info;
  ASSERT_EQ(::stat(document.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // The document's folder is never made.
  fs::remove_all(dir("t"));
  EXPECT_EQ(error_of(call("save_project", {{"projectId", project["id"]}, {"projectJson", "{}"}})),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir("t")));
}

}  // namespace
