// Projects: creation for a task, lookup, ordering, touching and deletion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/db_fixture.hpp"

namespace {

using db_test::sql_text;
using db_test::StoreTest;
using ::testing::ElementsAre;

// Adds helpers that write project rows straight into the table, past the store, so a test can pick
// the ids, task links and timestamps that the store would otherwise set itself.
class Projects : public StoreTest {
 protected:
  // A project row written directly, with chosen times.
  void insert_project(const std::string& id, const std::optional<std::string>& task_id,
                      const std::string& created_at, const std::string& updated_at) {
    // Values follow the table's column order: id, task_id, name, file_name, project_json_path,
    // source_image_path, work_dir, source_lang, target_lang, created_at, updated_at. The work_dir
    // becomes "/w/" plus the id.
    raw().exec("INSERT INTO projects VALUES (" + sql_text(id) + ", " +
               (task_id ? sql_text(*task_id) : "NULL") + ", 'n', 'f.png', '/w/project.json', " +
               "NULL, '/w/" + id + "', NULL, NULL, " + sql_text(created_at) + ", " +
               sql_text(updated_at) + ")");
  }

  // Returns the ids in the order list_projects gives them; on an error it marks the test failed
  // and returns an empty list.
  std::vector<std::string> listed_ids(std::int32_t limit) {
    auto listed = store().list_projects(limit);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> ids;
    if (listed) {
      for (const auto& project : *listed) ids.push_back(project.id);
    }
    return ids;
  }
};

// The name and file_name come from the task, not from the paths passed in, and the expected
// work_dir "/w/t" is the directory holding project_json_path. A second call for the same task,
// even with another id and other paths, returns the first project and adds no row.
TEST_F(Projects, EnsureCreatesOnceFromTheTaskAndThenReturnsTheSameProject) {
  add_task("t");
  auto first = store().ensure_project_for_task("p1", "t", "/w/t/cover.png", "/w/t/project.json");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, "p1");
  EXPECT_EQ(first->task_id, "t");
  EXPECT_EQ(first->name, "t.png");
  EXPECT_EQ(first->file_name, "t.png");
  EXPECT_EQ(first->project_json_path, "/w/t/project.json");
  EXPECT_EQ(first->source_image_path, "/w/t/cover.png");
  EXPECT_EQ(first->work_dir, "/w/t");
  EXPECT_EQ(first->source_lang, "ja");
  EXPECT_EQ(first->target_lang, "en");
  EXPECT_EQ(first->created_at, first->updated_at);

  auto stored = store().get_project("p1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *first);

  auto second = store().ensure_project_for_task("p2", "t", "/other.png", "/other.json");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(raw().value("SELECT count(*) FROM projects"), "1");
}

// The error names the missing task id, and the project count stays at zero.
TEST_F(Projects, EnsureForAMissingTaskFailsAndInsertsNothing) {
  auto made = store().ensure_project_for_task("p", "ghost", "/c.png", "/p.json");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Task not found: ghost");
  EXPECT_EQ(raw().value("SELECT count(*) FROM projects"), "0");
}

// Both projects of task "t" share a second, so the fractions decide. "later" was created 0.5 s in
// against 0.25 s and wins even though its updated_at is older, which shows the lookup goes by
// created_at.
TEST_F(Projects, LookupByTaskTakesTheLatestCreated) {
  insert_project("later", "t", "2024-01-01T00:00:00.500+00:00", "2024-01-01T00:00:00+00:00");
  insert_project("earlier", "t", "2024-01-01T00:00:00.250+00:00", "2024-01-02T00:00:00+00:00");
  insert_project("other", "u", "2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00+00:00");
  auto found = store().get_project_by_task("t");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "later");
  // An unknown task or project id is a success holding an empty optional, not an error.
  auto none = store().get_project_by_task("nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto missing = store().get_project("nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(Projects, ListIsLatestUpdatedFirstAndATouchMovesAProjectToTheTop) {
  // Sixty projects stamped 00 to 59 seconds, each created and updated at the same moment; p59 is
  // the newest.
  for (int i = 0; i < 60; ++i) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "2024-01-01T00:00:%02d+00:00", i);
    insert_project("p" + std::to_string(i), std::nullopt, stamp, stamp);
  }
  // Newest updated first: a limit of 50 keeps p59 down to p10, a limit of 0 returns nothing and -1
  // returns all 60.
  auto top = listed_ids(50);
  ASSERT_EQ(top.size(), 50u);
  EXPECT_EQ(top.front(), "p59");
  EXPECT_EQ(top.back(), "p10");
  EXPECT_THAT(listed_ids(0), ElementsAre());
  EXPECT_EQ(listed_ids(-1).size(), 60u);

  // Both calls move a project's updated_at past every inserted stamp. p7, changed last, leads,
  // then p3, then the old head p59.
  ASSERT_TRUE(store().touch_project("p3"));
  ASSERT_TRUE(store().update_project_source_image("p7", "/w/p7/cover.png"));
  EXPECT_THAT(listed_ids(3), ElementsAre("p7", "p3", "p59"));
  auto p7 = store().get_project("p7");
  ASSERT_TRUE(p7 && *p7);
  EXPECT_EQ((*p7)->source_image_path, "/w/p7/cover.png");
}

// Unknown ids are not errors, and the whole table, compared row by row, stays as it was.
TEST_F(Projects, TouchAndSourceImageOfAMissingProjectChangeNothing) {
  insert_project("p", std::nullopt, "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00");
  auto before = raw().rows("SELECT * FROM projects");
  ASSERT_TRUE(store().touch_project("ghost"));
  ASSERT_TRUE(store().update_project_source_image("ghost", "/c.png"));
  EXPECT_EQ(raw().rows("SELECT * FROM projects"), before);
}

// Deleting a project also deletes its task even while that task is "running", leaves other tasks
// alone and returns the project's work_dir.
TEST_F(Projects, DeleteRemovesTheProjectAndItsTaskWhateverItsStatus) {
  add_task("t");
  set_status("t", "running");
  add_task("bystander");
  ASSERT_TRUE(store().ensure_project_for_task("p", "t", "/c.png", "/w/t/project.json"));
  auto work_dir = store().delete_project("p");
  ASSERT_TRUE(work_dir) << work_dir.error();
  EXPECT_EQ(*work_dir, "/w/t");
  EXPECT_EQ(raw().value("SELECT count(*) FROM projects"), "0");
  EXPECT_THAT(raw().column("SELECT id FROM translation_tasks"), ElementsAre("bystander"));
}

TEST_F(Projects, DeletingAProjectWhoseTaskIsGoneRemovesOnlyTheProject) {
  add_task("t");
  ASSERT_TRUE(store().ensure_project_for_task("p", "t", "/c.png", "/w/t/project.json"));
  // Deleting the task keeps the project but clears its task_id.
  ASSERT_TRUE(store().delete_task("t"));
  auto detached = store().get_project("p");
  ASSERT_TRUE(detached && *detached);
  EXPECT_EQ((*detached)->task_id, std::nullopt);

  add_task("t");  // a new task under the old id must survive
  // With task_id null, the delete has no task link to follow and still returns the stored
  // work_dir.
  auto work_dir = store().delete_project("p");
  ASSERT_TRUE(work_dir) << work_dir.error();
  EXPECT_EQ(*work_dir, "/w/t");
  EXPECT_THAT(raw().column("SELECT id FROM translation_tasks"), ElementsAre("t"));

  // A second delete of the same id is an error naming that id.
  auto missing = store().delete_project("p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Project not found: p");
}

TEST_F(Projects, UnreadableRowFailsTheList) {
  insert_project("p", std::nullopt, "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00+00:00");
  // Stores a blob where text is expected. Reading that row fails the whole list, and the error
  // gives the zero-based column index 7, source_lang.
  raw().exec("UPDATE projects SET source_lang = x'6a61'");
  auto listed = store().list_projects(50);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Invalid column type Blob at index: 7, name: source_lang");
}

// ordered_json keeps keys in the order the serializer writes them. Absent optionals come out as
// null, non-ASCII names pass through unchanged, and the byte in work_dir that is not valid UTF-8
// appears replaced in the dump.
TEST(ProjectJson, KeysInOrderWithAbsentValuesAsNull) {
  db::Project project;
  project.id = "p";
  project.name = "第1話.png";
  project.file_name = "第1話.png";
  project.project_json_path = "/w/project.json";
  project.work_dir = "/w\xff";
  project.created_at = "2024-01-01T00:00:00+00:00";
  project.updated_at = "2024-01-01T00:00:00.500+00:00";
  EXPECT_EQ(nlohmann::ordered_json(project).dump(),
            R"({"id":"p","taskId":null,"name":"第1話.png","fileName":"第1話.png",)"
            R"("projectJsonPath":"/w/project.json","sourceImagePath":null,"workDir":"/w�",)"
            R"("sourceLang":null,"targetLang":null,"createdAt":"2024-01-01T00:00:00+00:00",)"
            R"("updatedAt":"2024-01-01T00:00:00.500+00:00"})");
}

}  // namespace
