// Pausing, resuming, retrying and removing tasks through the commands: what each answers,
// which tasks it acts on, and whether the queue is asked to dispatch afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helpers/db_fixture.hpp"
#include "helpers/engine_commands.hpp"
#include "helpers/scratch.hpp"
#include "support/threads.hpp"
#include "task_runtime.hpp"

namespace {

namespace fs = std::filesystem;
using db::TaskStatus;
using nlohmann::json;
using test_helpers::CommandAnswer;
using test_helpers::read_bytes;
using test_helpers::write_bytes;

// Error text that every store-backed command answers once the database lock is poisoned; the last
// test compares it verbatim.
constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
// Refusal text that delete_translation_task answers for a task whose status reports is_active; the
// delete test compares it verbatim.
constexpr const char* kActiveRefused = "执行中的任务无法删除，请先暂停";

// Eleven statuses in a fixed order that add_one_of_each follows, so the bulk test can index its
// first eight ids (Queued through Layout) as the tasks a pause acts on.
const std::vector<TaskStatus> kAllStatuses = {
    TaskStatus::Queued,    TaskStatus::Pending,   TaskStatus::Running, TaskStatus::Ocr,
    TaskStatus::Mask,      TaskStatus::Inpaint,   TaskStatus::Translate, TaskStatus::Layout,
    TaskStatus::Completed, TaskStatus::Failed,    TaskStatus::Paused,
};

// Task threads that end at once without running their task: a claimed task stays
// "running" with the stage "Queued", which shows that a dispatch happened, and nothing
// changes the task afterwards.
class DormantTaskThreads {
 public:
  DormantTaskThreads() {
    // Every thread the runtime starts gets an empty body in place of the given work, so a claimed
    // task is never moved on by a worker.
    task_runtime::set_thread_starter_for_tests([](std::string name, std::function<void()>) {
      return support::spawn_thread(std::move(name), [] {});
    });
  }
  // An empty function hands thread starting back to the runtime's default; as the fixture's first
  // member, this runs after the engine is destroyed.
  ~DormantTaskThreads() { task_runtime::set_thread_starter_for_tests({}); }
  DormantTaskThreads(const DormantTaskThreads&) = delete;
  DormantTaskThreads& operator=(const DormantTaskThreads&) = delete;
};

class ControlCommands : public testing::Test {
 public:
  engine_test::Engine& engine() { return commands.engine; }

  // Forwards to the command harness; args default to an empty object, so a bulk command runs with
  // no filter.
  CommandAnswer call(const std::string& name, const json& args = json::object()) {
    return commands.call(name, args);
  }

  // A task in the given status as the engine would have left it.
  void add_task(const std::string& id, TaskStatus status) {
    // The row starts out waiting, so Queued needs nothing more; every other status is reached
    // through the store's own calls.
    engine().add_task(id);
    auto store = engine().db->lock();
    // ASSERT_* inside a helper returns only from the helper, so the calling test goes on after
    // such a failure.
    ASSERT_TRUE(store);
    Status changed;
    // Pausing answers the stage it paused at rather than a Status, so only its error is carried
    // into changed.
    if (status == TaskStatus::Paused) {
      auto stage = (*store)->pause_task(id);
      if (!stage) changed = fail(stage.error());
    } else if (status == TaskStatus::Failed) {
      // Failed tasks carry the error message "boom", which a retry is checked to clear.
      changed = (*store)->mark_task_failed(id, "boom");
    } else if (status != TaskStatus::Queued) {
      // Progress 40 with the stage message "stage", so claimed() can tell a later dispatch apart
      // by its message "Queued".
      changed = (*store)->update_task_progress(id, status, 40, "stage");
    }
    ASSERT_TRUE(changed) << changed.error();
  }

  // One task of every status, "<prefix><status>", created in the order of kAllStatuses.
  std::vector<std::string> add_one_of_each(const std::string& prefix) {
    // Ids look like "c3-running": the prefix followed by the status name.
    std::vector<std::string> ids;
    for (TaskStatus status : kAllStatuses) {
      ids.push_back(prefix + std::string(status.name()));
      add_task(ids.back(), status);
    }
    return ids;
  }

  // Starts a case afresh; rows only, the work directories may stay.
  void remove_all_tasks() { raw.exec("DELETE FROM translation_tasks"); }

  // A failed lookup and a missing row both count as absent.
  bool exists(const std::string& id) {
    auto store = engine().db->lock();
    auto found = (*store)->get_task(id);
    return found && found->has_value();
  }

  // Claimed by a dispatch (the dormant thread leaves it so).
  bool claimed(const std::string& id) {
    auto task = engine().task(id);
    // Both conditions are needed: a task that was merely set to Running by add_task carries the
    // message "stage".
    return task.status == TaskStatus::Running && task.stage_message == "Queued";
  }

  std::string list_error() {
    auto store = engine().db->lock();
    // Reads up to 10000 rows; answers a fixed sentinel when the list reads, and the store's own
    // error text when it does not.
    auto listed = (*store)->list_tasks(10000);
    return listed ? "<the list reads>" : listed.error();
  }

  // Declared first so the thread starter is swapped before the engine exists and restored only
  // after it is gone (members are destroyed in reverse order).
  DormantTaskThreads threads;
  test_helpers::EngineCommands commands;
  // Opens the engine's own database file for raw SQL that the store calls do not offer; it relies
  // on commands being constructed first, which the member order gives.
  db_test::RawDb raw{commands.engine.sandbox.data_dir() / "app.db"};
};

// Records a failure when the command was not handled or did not succeed, but still returns the
// value so the caller's comparison runs.
json ok_value(const CommandAnswer& answer) {
  EXPECT_TRUE(answer.handled);
  EXPECT_EQ(answer.ok, true) << answer.error();
  return answer.value;
}

TEST_F(ControlCommands, SingleControlsChangeTheirTaskAndDispatchOnlyWhenTheySucceed) {
  struct Case {
    std::string command;
    std::optional<TaskStatus> status;  // none: no such task
    json answer;                       // null, or the error text
    // May be null; prepare defaults to doing nothing and runs only when a task was created.
    std::function<void(ControlCommands&, const std::string& id, const fs::path& dir)> check;
    std::function<void(const fs::path& dir)> prepare = [](const fs::path&) {};
  };
  auto no_markers = [](ControlCommands&, const std::string&, const fs::path& dir) {
    EXPECT_FALSE(fs::exists(dir / ".paused"));
    EXPECT_FALSE(fs::exists(dir / ".resume_from"));
  };
  // The check expects the task's stage message, .resume_from and an empty .paused to agree: a task
  // paused at Queued resumes from "ocr", one at Inpaint from "mask".
  auto paused_at = [](std::string stage) {
    return [stage](ControlCommands& test, const std::string& id, const fs::path& dir) {
      auto task = test.engine().task(id);
      EXPECT_EQ(task.status, TaskStatus::Paused);
      EXPECT_EQ(task.stage_message, stage);
      EXPECT_EQ(read_bytes(dir / ".resume_from"), stage);
      EXPECT_EQ(read_bytes(dir / ".paused"), "");
    };
  };
  // Leftovers of an earlier run: resume must keep the outputs and retry must delete them all.
  auto with_markers_and_outputs = [](const fs::path& dir) {
    write_bytes(dir / ".resume_from", "mask");
    write_bytes(dir / ".paused", "");
    write_bytes(dir / "project.json", "{}");
    write_bytes(dir / "mask.png", "m");
  };
  const std::vector<Case> cases = {
      {"pause_translation_task", TaskStatus::Queued, nullptr, paused_at("ocr")},
      {"pause_translation_task", TaskStatus::Inpaint, nullptr, paused_at("mask")},
      {"pause_translation_task", TaskStatus::Translate, nullptr, paused_at("translate")},
      {"pause_translation_task", TaskStatus::Completed, "只能暂停排队中或执行中的任务", no_markers},
      {"pause_translation_task", std::nullopt, "Task not found: {id}", nullptr},
      // The markers cannot be written: the pause is stored, the call fails.
      {"pause_translation_task", TaskStatus::Running, "No such file or directory (os error 2)",
       [](ControlCommands& test, const std::string& id, const fs::path&) {
         // The store already holds the pause, although the command answered an error.
         EXPECT_EQ(test.engine().task(id).status, TaskStatus::Paused);
       },
       [](const fs::path& dir) { fs::remove_all(dir); }},
      {"resume_translation_task", TaskStatus::Paused, nullptr,
       [](ControlCommands& test, const std::string& id, const fs::path& dir) {
         EXPECT_TRUE(test.claimed(id)) << "a resumed task waits again and may be claimed at once";
         EXPECT_FALSE(fs::exists(dir / ".paused"));
         // Resume drops only .paused; .resume_from still holds "mask" for the run to pick up from.
         EXPECT_EQ(read_bytes(dir / ".resume_from"), "mask");
         EXPECT_TRUE(fs::exists(dir / "project.json"));
       },
       with_markers_and_outputs},
      {"resume_translation_task", TaskStatus::Failed, "只能继续已暂停的任务", nullptr},
      {"resume_translation_task", std::nullopt, "Task not found: {id}", nullptr},
      {"retry_translation_task", TaskStatus::Failed, nullptr,
       [](ControlCommands& test, const std::string& id, const fs::path& dir) {
         EXPECT_TRUE(test.claimed(id));
         EXPECT_EQ(test.engine().task(id).error_message, std::nullopt);
         for (const char* gone : {".paused", ".resume_from", "project.json", "mask.png"}) {
           EXPECT_FALSE(fs::exists(dir / gone)) << gone;
         }
         // Retry wipes markers and outputs alike, but source.png stays.
         EXPECT_TRUE(fs::exists(dir / "source.png"));
       },
       with_markers_and_outputs},
      {"retry_translation_task", TaskStatus::Paused, "只能重试失败的任务", nullptr},
      {"retry_translation_task", std::nullopt, "Task not found: {id}", nullptr},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.command + " #" + std::to_string(i));
    // Each case starts from an empty table, so the bystander below is the only other task.
    remove_all_tasks();
    // The oldest waiting task: any dispatch claims it.
    const std::string bystander = "bystander" + std::to_string(i);
    add_task(bystander, TaskStatus::Queued);
    const std::string id = "task" + std::to_string(i);
    // The path is taken even in the no-such-task cases, where neither the task nor its directory
    // is created.
    const fs::path dir = engine().work_dir(id);
    if (c.status) {
      add_task(id, *c.status);
      c.prepare(dir);
    }

    // The command is asked about the numbered task, never about the bystander.
    CommandAnswer answer = call(c.command, {{"taskId", id}});
    ASSERT_TRUE(answer.handled);
    if (c.answer.is_null()) {
      EXPECT_EQ(answer.ok, true) << answer.error();
      EXPECT_EQ(answer.value, nullptr);
    } else {
      std::string expected = c.answer.get<std::string>();
      // Fills the placeholder with the id; 4 is the length of "{id}", so in case 4 "Task not
      // found: {id}" becomes "Task not found: task4".
      if (auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, id);
      EXPECT_EQ(answer.ok, false);
      EXPECT_EQ(answer.value, expected);
    }
    // A successful single command dispatches, which claims the older bystander; a refused or
    // failing one, including the pause whose markers could not be written, leaves it waiting.
    EXPECT_EQ(claimed(bystander), c.answer.is_null()) << "dispatched after success only";
    if (c.check) c.check(*this, id, dir);
  }
}

TEST_F(ControlCommands, BulkCommandsCountTheTasksThatTheFilterAndTheActionSelect) {
  struct Case {
    std::string command;
    json args;
    std::uint32_t count;
  };
  // One task of each of the eleven statuses per case.
  const std::vector<Case> cases = {
      {"pause_translation_tasks", json::object(), 8},
      {"pause_translation_tasks", {{"statusFilter", nullptr}}, 8},
      {"pause_translation_tasks", {{"statusFilter", "all"}}, 8},
      {"pause_translation_tasks", {{"statusFilter", "queued"}}, 2},
      {"pause_translation_tasks", {{"statusFilter", "running"}}, 6},
      {"pause_translation_tasks", {{"statusFilter", "completed"}}, 0},
      {"pause_translation_tasks", {{"statusFilter", "failed"}}, 0},
      {"pause_translation_tasks", {{"statusFilter", "paused"}}, 0},
      {"pause_translation_tasks", {{"statusFilter", "pending"}}, 8},
      {"pause_translation_tasks", {{"statusFilter", ""}}, 8},
      {"resume_translation_tasks", json::object(), 1},
      {"resume_translation_tasks", {{"statusFilter", "paused"}}, 1},
      {"resume_translation_tasks", {{"statusFilter", "Paused"}}, 1},
      {"resume_translation_tasks", {{"statusFilter", "failed"}}, 0},
      {"resume_translation_tasks", {{"statusFilter", "queued"}}, 0},
      {"retry_translation_tasks", json::object(), 1},
      {"retry_translation_tasks", {{"statusFilter", "failed"}}, 1},
      {"retry_translation_tasks", {{"statusFilter", "running"}}, 0},
      {"retry_translation_tasks", {{"statusFilter", "paused"}}, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.command + " " + c.args.dump());
    remove_all_tasks();
    // Rows are deleted per case but work directories may stay, so a fresh prefix keeps each case's
    // ids and directories apart.
    add_one_of_each("c" + std::to_string(i) + "-");
    // No filter, null, "all", "pending" and "" all let pause take all eight of Queued through
    // Layout; "queued" takes Queued and Pending (2), "running" takes the six working statuses; for
    // resume, "Paused" still counts 1, the only paused task.
    EXPECT_EQ(ok_value(call(c.command, c.args)), c.count);
  }

  // The paused ones are paused indeed, and a task whose markers cannot be written is left
  // out of the count (though paused in the store), without a word.
  remove_all_tasks();
  auto ids = add_one_of_each("last-");
  // Without its work directory, last-ocr's markers cannot be written, so the count drops from 8 to
  // 7.
  fs::remove_all(engine().work_dir("last-ocr"));
  EXPECT_EQ(ok_value(call("pause_translation_tasks")), 7u);
  // The first eight ids are Queued through Layout in kAllStatuses order, last-ocr among them, and
  // all eight end up Paused in the store.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(engine().task(ids[i]).status, TaskStatus::Paused) << ids[i];
  EXPECT_EQ(engine().task("last-completed").status, TaskStatus::Completed);
  EXPECT_EQ(engine().task("last-failed").status, TaskStatus::Failed);
}

TEST_F(ControlCommands, BulkCommandsAndClearDispatchAfterTheirRunEvenWhenTheyActedOnNothing) {
  for (const std::string command :
       {"pause_translation_tasks", "resume_translation_tasks", "retry_translation_tasks", "clear_translation_tasks"}) {
    SCOPED_TRACE(command);
    remove_all_tasks();
    add_task(command, TaskStatus::Queued);
    // Only the queued task exists and the "completed" filter selects nothing to act on, yet the
    // dispatch after the run still claims it.
    EXPECT_EQ(ok_value(call(command, {{"statusFilter", "completed"}})), 0u);
    EXPECT_TRUE(claimed(command));
  }
  // With no tasks at all.
  remove_all_tasks();
  for (const std::string command : {"pause_translation_tasks", "resume_translation_tasks", "retry_translation_tasks"}) {
    // With an empty table each bulk command answers 0 rather than an error.
    EXPECT_EQ(ok_value(call(command)), 0u) << command;
  }
}

TEST_F(ControlCommands, ACommandWhoseTaskListCannotBeReadFailsWithoutDispatching) {
  add_task("waiting", TaskStatus::Queued);
  add_task("unreadable", TaskStatus::Paused);
  // After this update the task list no longer reads, as the assert below checks; the expected
  // error is taken from the store itself.
  raw.exec("UPDATE translation_tasks SET file_name = x'6a61' WHERE id = 'unreadable'");
  const std::string expected = list_error();
  ASSERT_NE(expected, "<the list reads>");

  for (const std::string command :
       {"pause_translation_tasks", "resume_translation_tasks", "retry_translation_tasks", "clear_translation_tasks"}) {
    CommandAnswer answer = call(command);
    EXPECT_EQ(answer.ok, false) << command;
    EXPECT_EQ(answer.value, expected) << command;
    // A dispatch would have claimed the waiting task, so it still being Queued shows that none
    // happened.
    EXPECT_EQ(engine().task("waiting").status, TaskStatus::Queued) << command << " dispatched";
  }
  // Clear failed before removing anything, so the unreadable row remains.
  EXPECT_EQ(raw.value("SELECT count(*) FROM translation_tasks WHERE id = 'unreadable'"), "1");

  // An argument that cannot be read stops the call before the list is read.
  CommandAnswer wrong = call("resume_translation_tasks", {{"statusFilter", 5}});
  // The integer is rejected as an argument before any list read, and again nothing is dispatched.
  EXPECT_EQ(wrong.value,
            "invalid args `statusFilter` for command `resume_translation_tasks`: "
            "invalid type: integer 5, expected a string");
  EXPECT_EQ(engine().task("waiting").status, TaskStatus::Queued);

  // Once the list reads again, the same call dispatches.
  raw.exec("UPDATE translation_tasks SET file_name = 'ja' WHERE id = 'unreadable'");
  // With the row readable again, resume finds the one paused task and then dispatches, claiming
  // "waiting".
  EXPECT_EQ(ok_value(call("resume_translation_tasks")), 1u);
  EXPECT_TRUE(claimed("waiting"));
}

TEST_F(ControlCommands, DeleteRemovesOnlyTheRowOfATaskThatIsNotActiveAndNeverDispatches) {
  // An empty prefix makes each id equal its status name.
  auto ids = add_one_of_each("");
  for (const std::string& id : ids) {
    // Taken from the status the engine reports, so the expectation follows is_active rather than a
    // fixed list.
    const bool active = engine().task(id).status.is_active();
    CommandAnswer answer = call("delete_translation_task", {{"taskId", id}});
    if (active) {
      EXPECT_EQ(answer.ok, false) << id;
      EXPECT_EQ(answer.value, kActiveRefused) << id;
      EXPECT_TRUE(exists(id)) << id;
    } else {
      EXPECT_EQ(ok_value(answer), nullptr) << id;
      EXPECT_FALSE(exists(id)) << id;
      // Only the row goes; the work directory and its source.png stay.
      EXPECT_TRUE(fs::exists(engine().work_dir(id) / "source.png")) << id;
    }
  }
  // "queued" is not active, so the loop above deleted it and it now answers not found.
  EXPECT_EQ(call("delete_translation_task", {{"taskId", "queued"}}).value, "Task not found: queued");

  // A waiting task left behind is not claimed by a delete.
  add_task("still-waiting", TaskStatus::Queued);
  add_task("done", TaskStatus::Completed);
  {
    auto store = engine().db->lock();
    // Ties the project "project-1" to the task "done", so the delete below has a project to
    // detach.
    auto project = (*store)->ensure_project_for_task("project-1", "done", "/cover.png", "/project.json");
    ASSERT_TRUE(project) << project.error();
  }
  EXPECT_EQ(ok_value(call("delete_translation_task", {{"taskId", "done"}})), nullptr);
  // A delete never dispatches, so the waiting task is not claimed.
  EXPECT_EQ(engine().task("still-waiting").status, TaskStatus::Queued);

  // The project stays, detached from its task.
  json project = ok_value(call("get_project", {{"projectId", "project-1"}}));
  // The project survives the delete with its taskId set to null.
  EXPECT_EQ(project["taskId"], nullptr);
  EXPECT_EQ(ok_value(call("list_projects")).size(), 1u);
}

TEST_F(ControlCommands, ClearRemovesWhatTheFilterSelectsExceptActiveTasks) {
  // The six working statuses: no filter lets clear remove them.
  const std::vector<std::string> active = {"running", "ocr", "mask", "inpaint", "translate", "layout"};
  struct Case {
    json args;
    std::vector<std::string> removed;
  };
  const std::vector<std::string> not_active = {"queued", "pending", "completed", "failed", "paused"};
  // Lowercase "completed" selects only its status and "queued" also takes pending, while
  // "Completed", "pending" and "" select as broadly as no filter at all.
  const std::vector<Case> cases = {
      {json::object(), not_active},
      {{{"statusFilter", nullptr}}, not_active},
      {{{"statusFilter", "all"}}, not_active},
      {{{"statusFilter", "queued"}}, {"queued", "pending"}},
      {{{"statusFilter", "running"}}, {}},
      {{{"statusFilter", "completed"}}, {"completed"}},
      {{{"statusFilter", "failed"}}, {"failed"}},
      {{{"statusFilter", "paused"}}, {"paused"}},
      {{{"statusFilter", "Completed"}}, not_active},
      {{{"statusFilter", "pending"}}, not_active},
      {{{"statusFilter", ""}}, not_active},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args.dump());
    remove_all_tasks();
    const std::string prefix = "c" + std::to_string(i) + "-";
    add_one_of_each(prefix);
    EXPECT_EQ(ok_value(call("clear_translation_tasks", c.args)), c.removed.size());
    for (TaskStatus status : kAllStatuses) {
      const std::string name(status.name());
      // A task counts as removed when its status name is in the case's list.
      const bool removed = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
      EXPECT_EQ(exists(prefix + name), !removed) << name;
    }
    // Work directories of the active tasks, which clear leaves in place, are checked to still
    // exist.
    for (const std::string& name : active) EXPECT_TRUE(fs::exists(engine().work_dir(prefix + name))) << name;
  }
}

TEST_F(ControlCommands, APoisonedDatabaseLockFailsEveryDatabaseCommandAndTheNextCallIsServed) {
  add_task("t", TaskStatus::Paused);
  const fs::path document = engine().work_dir("t") / "project.json";
  write_bytes(document, "the saved document");
  {
    auto store = engine().db->lock();
    // A project whose document file has known content, so the end of the test can show no command
    // rewrote it.
    ASSERT_TRUE((*store)->ensure_project_for_task("p", "t", "/cover.png", document.string()));
  }
  // From here every command that locks the store answers kPoisoned.
  engine().db->poison();

  const std::vector<std::pair<std::string, json>> calls = {
      {"pause_translation_task", {{"taskId", "t"}}},
      {"resume_translation_task", {{"taskId", "t"}}},
      {"retry_translation_task", {{"taskId", "t"}}},
      {"pause_translation_tasks", json::object()},
      {"resume_translation_tasks", json::object()},
      {"retry_translation_tasks", json::object()},
      {"delete_translation_task", {{"taskId", "t"}}},
      {"clear_translation_tasks", json::object()},
      {"get_project", {{"projectId", "p"}}},
      {"list_projects", json::object()},
      {"read_project", {{"projectId", "p"}}},
      {"get_project_for_task", {{"taskId", "t"}}},
      {"read_task_project", {{"taskId", "t"}}},
      {"delete_project", {{"projectId", "p"}}},
      {"save_project", {{"projectId", "p"}, {"projectJson", "{}"}, {"coverPngBytes", {1, 2}}}},
  };
  for (const auto& [command, args] : calls) {
    CommandAnswer answer = call(command, args);
    EXPECT_TRUE(answer.handled) << command;
    EXPECT_EQ(answer.ok, false) << command;
    EXPECT_EQ(answer.value, kPoisoned) << command;
  }
  // The save, delete and pause attempts left no trace on disk: the document keeps its text, and
  // neither a cover nor a .paused marker was written.
  EXPECT_EQ(read_bytes(document), "the saved document");
  EXPECT_FALSE(fs::exists(engine().work_dir("t") / "cover.png"));
  EXPECT_FALSE(fs::exists(engine().work_dir("t") / ".paused"));

  // A command that does not need the store is still served.
  CommandAnswer paths = call("get_diagnostic_log_paths");
  // Poisoning affects only commands that lock the store; the next call is still answered.
  EXPECT_EQ(paths.ok, true) << paths.error();
}

}  // namespace
