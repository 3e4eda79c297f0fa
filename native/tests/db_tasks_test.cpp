// Task rows: the status vocabulary, creation and reading, the claim, progress and its
// paused guard, the user's transitions, and the JSON form toward the UI.
#include <regex>
#include <set>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/db_fixture.hpp"

namespace {

using db::TaskStatus;
using db_test::sql_text;
using db_test::StoreTest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The position of each name equals the underlying value of the matching TaskStatus enumerator, as
// the first test checks. There are eleven statuses.
const std::vector<std::string> kAllStatusNames = {"queued",    "pending", "running",   "ocr",
                                                  "mask",      "inpaint", "translate", "layout",
                                                  "completed", "failed",  "paused"};

// Parsing is exact, so case and surrounding spaces matter. Any unknown text, the empty one
// included, maps to Pending rather than to an error.
TEST(TaskStatusNames, EveryNameParsesToItselfAndOtherTextsArePending) {
  for (std::size_t i = 0; i < kAllStatusNames.size(); ++i) {
    TaskStatus status = TaskStatus::from_str(kAllStatusNames[i]);
    // Casting a status to an integer gives its position in kAllStatusNames, so the enum and the
    // list must stay in the same order.
    EXPECT_EQ(static_cast<std::size_t>(status), i) << kAllStatusNames[i];
    EXPECT_EQ(status.name(), kAllStatusNames[i]);
  }
  for (std::string text : {"Queued", " queued", "queued ", "", "PAUSED", "export", "done"}) {
    EXPECT_EQ(TaskStatus::from_str(text), TaskStatus::Pending) << '"' << text << '"';
  }
}

// The status classes and the queue filter, one row per filter: which statuses it keeps.
TEST(TaskStatusNames, QueueFilterTable) {
  const std::set<std::string> every(kAllStatusNames.begin(), kAllStatusNames.end());
  // No filter, "all", and any text that is not a filter name keep every status. This includes
  // status names that are not filter names, such as "pending" and "ocr", and the capitalised
  // "Running". "queued" keeps both waiting statuses, and "running" keeps the six active ones.
  const std::vector<std::pair<std::optional<std::string>, std::set<std::string>>> table = {
      {std::nullopt, every},
      {"all", every},
      {"queued", {"queued", "pending"}},
      {"running", {"running", "ocr", "mask", "inpaint", "translate", "layout"}},
      {"completed", {"completed"}},
      {"failed", {"failed"}},
      {"paused", {"paused"}},
      {"pending", every},
      {"ocr", every},
      {"Running", every},
      {"", every},
  };
  for (const auto& [filter, expected] : table) {
    std::set<std::string> kept;
    for (const auto& name : kAllStatusNames) {
      if (db::task_matches_queue_filter(TaskStatus::from_str(name), filter)) kept.insert(name);
    }
    EXPECT_EQ(kept, expected) << "filter " << filter.value_or("<none>");
  }
  // Waiting and active do not overlap, and completed, failed and paused belong to neither class.
  std::set<std::string> waiting, active;
  for (const auto& name : kAllStatusNames) {
    if (TaskStatus::from_str(name).is_waiting()) waiting.insert(name);
    if (TaskStatus::from_str(name).is_active()) active.insert(name);
  }
  EXPECT_EQ(waiting, (std::set<std::string>{"queued", "pending"}));
  EXPECT_EQ(active,
            (std::set<std::string>{"running", "ocr", "mask", "inpaint", "translate", "layout"}));
}

using TaskRows = StoreTest;

// These are the four ways to create a task: local, local batch, cloud and cloud batch. Each
// returned task must equal what is read back from the table, start as queued, and carry a
// created_at equal to its updated_at. The timestamp is UTC with +00:00 and a fraction of 0, 3, 6
// or 9 digits.
TEST_F(TaskRows, CreatedTasksReadBackAsReturnedWithTheirColumns) {
  auto local = store().create_task_internal("l", "a.png", "/w/l/source.png", "/w/l", "ja", "en",
                                            std::nullopt, std::nullopt, std::nullopt, false);
  auto batch = store().create_task_internal("b", "b.png", "/w/b/source.png", "/w/b", "ko", "zh",
                                            "/pics/b.png", "custom_dir", "/out", true);
  auto cloud = store().create_cloud_task("c", "c.png", "/w/c/source.png", "/w/c", "ja", "en",
                                         "model-x", "tok-c", true);
  auto cloud_batch = store().create_cloud_batch_task("d", "d.png", "/w/d/source.png", "/w/d", "ja",
                                                     "en", "model-y", "tok-d", false, "/pics/d.png",
                                                     "same_dir", std::nullopt);
  for (auto* created : {&local, &batch, &cloud, &cloud_batch}) {
    ASSERT_TRUE(*created) << created->error();
    EXPECT_EQ(read_task((*created)->id), **created);
    EXPECT_EQ((*created)->status, TaskStatus::Queued);
    EXPECT_EQ((*created)->created_at, (*created)->updated_at);
    EXPECT_TRUE(std::regex_match((*created)->created_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|)"
                                            R"(\.\d{9})?\+00:00)")))
        << (*created)->created_at;
  }
  // The columns as stored (NULL shows as <null>).
  auto stored = [&](const std::string& id) {
    // Sixteen stored columns of one row, in the order selected. The helper renders SQL NULL as
    // "<null>".
    return raw().rows(
        "SELECT status, progress, stage_message, error_message, inpainted_path, "
        "project_json_path, original_path, save_mode, output_dir, output_path, is_batch, "
        "engine_mode, cloud_task_id, model_key, cloud_access_token, ignore_product "
        "FROM translation_tasks WHERE id = " +
        sql_text(id))[0];
  };
  const std::string N = "<null>";
  // A plain local task: stage_message starts as empty text while error_message is NULL, is_batch
  // is 0, and every cloud column, ignore_product included, is NULL.
  EXPECT_THAT(stored("l"),
              ElementsAre("queued", "0", "", N, N, N, N, N, N, N, "0", "local", N, N, N, N));
  EXPECT_THAT(stored("b"), ElementsAre("queued", "0", "", N, N, N, "/pics/b.png", "custom_dir",
                                       "/out", N, "1", "local", N, N, N, N));
  // A non-batch cloud task stores its model key, its token and ignore_product as 1, and leaves the
  // batch columns NULL.
  EXPECT_THAT(stored("c"), ElementsAre("queued", "0", "", N, N, N, N, N, N, N, "0", "cloud", N,
                                       "model-x", "tok-c", "1"));
  // A false ignore_product is stored as 0, not as NULL. The absent output_dir stays NULL.
  EXPECT_THAT(stored("d"), ElementsAre("queued", "0", "", N, N, N, "/pics/d.png", "same_dir", N, N,
                                       "1", "cloud", N, "model-y", "tok-d", "0"));
}

// SQLite's constraint message is passed through unchanged as the error. The first task keeps its
// row and its file name, and no second row appears.
TEST_F(TaskRows, DuplicateIdFailsWithSqliteTextAndWritesNothing) {
  add_task("same");
  auto again =
      store().create_cloud_task("same", "other.png", "/x", "/x", "ja", "en", "m", "t", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "UNIQUE constraint failed: translation_tasks.id");
  EXPECT_EQ(raw().value("SELECT count(*) FROM translation_tasks"), "1");
  EXPECT_EQ(read_task("same").file_name, "same.png");
}

// Rows as other versions or damage may leave them, and how each reads.
TEST_F(TaskRows, RowReadingTable) {
  // The SQL assignment is applied to row "t". If error is set, reading must fail with exactly that
  // text; otherwise check runs on the task read back.
  struct Case {
    std::string assignment;
    std::optional<std::string> error;  // the read fails with this text
    std::function<void(const db::TranslationTask&)> check;
  };
  // Some damage reads as a fallback: a NUL or invalid UTF-8 engine_mode reads as "local", any
  // nonzero integer is true, and an unknown status text is Pending. Other damage is an error
  // naming the column index and name: a NULL id, a blob, a progress beyond 32 bits (4294967296 is
  // 2^32), a real, text in an integer column, or invalid UTF-8 in stage_message.
  const std::vector<Case> cases = {
      {"engine_mode = x'00'", std::nullopt,
       [](const auto& t) { EXPECT_EQ(t.engine_mode, "local"); }},
      {"engine_mode = CAST(x'ff' AS TEXT)", std::nullopt,
       [](const auto& t) { EXPECT_EQ(t.engine_mode, "local"); }},
      {"ignore_product = NULL", std::nullopt,
       [](const auto& t) { EXPECT_EQ(t.ignore_product, std::nullopt); }},
      {"ignore_product = 0", std::nullopt,
       [](const auto& t) { EXPECT_EQ(t.ignore_product, false); }},
      {"ignore_product = 2", std::nullopt,
       [](const auto& t) { EXPECT_EQ(t.ignore_product, true); }},
      {"is_batch = 5", std::nullopt, [](const auto& t) { EXPECT_TRUE(t.is_batch); }},
      {"status = 'Queued'", std::nullopt,
       [](const auto& t) { EXPECT_EQ(t.status, TaskStatus::Pending); }},
      // The primary key is the one required text the schema lets be NULL.
      {"id = NULL", "Invalid column type Null at index: 0, name: id", nullptr},
      {"work_dir = x'31'", "Invalid column type Blob at index: 11, name: work_dir", nullptr},
      {"progress = 4294967296", "Integer 4294967296 is out of range at index: 4, name: progress",
       nullptr},
      {"progress = 1.5", "Invalid column type Real at index: 4, name: progress", nullptr},
      {"ignore_product = 'yes'", "Invalid column type Text at index: 23, name: ignore_product",
       nullptr},
      {"model_key = x'00ff'", "Invalid column type Blob at index: 21, name: model_key", nullptr},
      {"stage_message = CAST(x'41ff' AS TEXT)",
       "Invalid UTF-8 text at index: 5, name: stage_message", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assignment);
    // Each case starts from an empty table with two fresh rows, so a failing list shows that one
    // bad row spoils the whole result.
    raw().exec("DELETE FROM translation_tasks");
    add_task("t");
    add_task("u");
    raw().exec("UPDATE translation_tasks SET " + c.assignment + " WHERE id = 't'");
    auto listed = store().list_tasks(50);
    if (c.error) {
      ASSERT_FALSE(listed);  // one bad row fails the whole list
      EXPECT_EQ(listed.error(), *c.error);
      // "t" is the older waiting row, so the claim reads it and must fail with the same text.
      auto claimed = store().claim_next_queued_task();
      ASSERT_FALSE(claimed);
      EXPECT_EQ(claimed.error(), *c.error);
    } else {
      auto got = store().get_task("t");
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(got->has_value());
      c.check(**got);
      ASSERT_TRUE(listed) << listed.error();
      EXPECT_EQ(listed->size(), 2u);
    }
  }
}

// Invalid UTF-8 in the inputs is replaced by U+FFFD before storing, one replacement per bad
// sequence. The lead byte \xc3 lacks its continuation byte, so "(" survives after the replacement.
TEST_F(TaskRows, InvalidUtf8InputIsStoredAsReadableText) {
  auto created =
      store().create_task_internal("bad", "page\xff.png", "/w/bad/source.png", "/w/bad", "ja", "en",
                                   "/pics/\xc3(", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->file_name, "page\xEF\xBF\xBD.png");
  EXPECT_EQ(created->original_path, "/pics/\xEF\xBF\xBD(");
  // Failure messages are made valid UTF-8 in the same way before they are written.
  ASSERT_TRUE(store().mark_task_failed("bad", "child said \xfe"));
  auto listed = store().list_tasks(50);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).file_name, created->file_name);
  EXPECT_EQ(listed->at(0).error_message, "child said \xEF\xBF\xBD");
}

// Tasks are listed newest first. A limit of 0 gives nothing, and a negative limit, as in SQLite's
// LIMIT, gives every row.
TEST_F(TaskRows, ListIsNewestFirstWithinTheLimit) {
  for (const char* id : {"1", "2", "3", "4", "5"}) add_task(id);
  auto ids = [&](std::int32_t limit) {
    std::vector<std::string> out;
    auto listed = store().list_tasks(limit);
    EXPECT_TRUE(listed) << listed.error();
    for (const auto& task : *listed) out.push_back(task.id);
    return out;
  };
  EXPECT_THAT(ids(3), ElementsAre("5", "4", "3"));
  EXPECT_THAT(ids(0), ElementsAre());
  EXPECT_THAT(ids(-1), ElementsAre("5", "4", "3", "2", "1"));
}

// Timestamps of one millisecond differ only in the finer digits, and the fraction has
// 0, 3, 6 or 9 digits; text order must still be time order where the store sorts.
// The store keeps its statements prepared; none may keep a read open once its call has
// returned, or the log could never be folded back into the file.
TEST_F(TaskRows, CallsLeaveNoReadOpen) {
  // These calls cover a point read, a limited list, a claim that writes, and a settings read.
  add_task("a");
  add_task("b");
  ASSERT_TRUE(store().get_task("a"));
  ASSERT_TRUE(store().list_tasks(1));
  ASSERT_TRUE(store().claim_next_queued_task());
  ASSERT_TRUE(store().get_config("max_concurrent_tasks"));
  // The checkpoint's first column would be nonzero if it had been blocked by a reader. All three
  // columns at zero mean the log was folded back in full and emptied.
  EXPECT_THAT(raw().rows("PRAGMA wal_checkpoint(TRUNCATE)"), ElementsAre(ElementsAre("0", "0", "0")));
}

// The newest-first listing (clear_tasks lists through it too) walks the index on
// created_at instead of sorting the whole table.
TEST_F(TaskRows, ListingWalksTheCreationIndex) {
  std::vector<std::string> plan;
  // Column 3 of each EXPLAIN QUERY PLAN row is its detail text. A single SCAN step with no
  // temporary B-tree step means the rows come out of the index already ordered.
  for (const auto& step : raw().rows("EXPLAIN QUERY PLAN " + std::string(db::kListTasksSql))) plan.push_back(step.at(3));
  EXPECT_THAT(plan, ElementsAre("SCAN translation_tasks USING INDEX idx_tasks_created_at"));
}

// Start-up reads only the active tasks, newest first, through the status index: a store
// of many finished tasks costs it nothing.
TEST_F(TaskRows, ActiveListingHasEveryActiveStatusNewestFirstThroughTheStatusIndex) {
  // One task per status, created in order t0 to t10, so a higher number is a newer task.
  for (std::size_t i = 0; i < kAllStatusNames.size(); ++i) {
    std::string id = "t" + std::to_string(i);
    add_task(id);
    set_status(id, kAllStatusNames[i]);
  }
  auto listed = store().list_active_tasks();
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& task : *listed) ids.push_back(task.id + "=" + std::string(task.status.name()));
  // Only the six active statuses appear, newest first. Waiting, finished and paused tasks are left
  // out.
  EXPECT_THAT(ids, ElementsAre("t7=layout", "t6=translate", "t5=inpaint", "t4=mask", "t3=ocr",
                               "t2=running"));
  std::vector<std::string> plan;
  for (const auto& step : raw().rows("EXPLAIN QUERY PLAN " + std::string(db::kListActiveTasksSql))) {
    plan.push_back(step.at(3));
  }
  ASSERT_FALSE(plan.empty());
  // Only the first step is pinned: a SEARCH on the status index with an equality on status.
  EXPECT_EQ(plan.front(), "SEARCH translation_tasks USING INDEX idx_tasks_status_created (status=?)");
}

// The eight created_at values are in true time order and mix fractions of 0, 3, 6 and 9 digits.
// All rows are set to pending so that the claim takes them.
TEST_F(TaskRows, RowsOfTheSameMillisecondOrderByTime) {
  const std::vector<std::string> in_time_order = {
      "2024-05-01T10:00:00+00:00",           "2024-05-01T10:00:00.000000001+00:00",
      "2024-05-01T10:00:00.000001+00:00",    "2024-05-01T10:00:00.123+00:00",
      "2024-05-01T10:00:00.123000001+00:00", "2024-05-01T10:00:00.123456+00:00",
      "2024-05-01T10:00:00.123456789+00:00", "2024-05-01T10:00:00.124+00:00",
  };
  // Inserted in a scrambled order so that row order cannot stand in for time order.
  for (std::size_t i : {5, 0, 7, 2, 4, 1, 6, 3}) {
    std::string id = "t" + std::to_string(i);
    add_task(id);
    raw().exec("UPDATE translation_tasks SET created_at = " + sql_text(in_time_order[i]) +
               ", status = 'pending' WHERE id = " + sql_text(id));
  }
  std::vector<std::string> claimed;
  // Each claim moves one task to running. The loop ends when the claim finds no waiting task.
  while (true) {
    auto next = store().claim_next_queued_task();
    ASSERT_TRUE(next) << next.error();
    if (!*next) break;
    claimed.push_back((*next)->id);
  }
  // The claim takes the oldest first, and the list below is the exact reverse.
  EXPECT_THAT(claimed, ElementsAre("t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"));
  auto listed = store().list_tasks(-1);
  ASSERT_TRUE(listed);
  std::vector<std::string> newest_first;
  for (const auto& task : *listed) newest_first.push_back(task.id);
  EXPECT_THAT(newest_first, ElementsAre("t7", "t6", "t5", "t4", "t3", "t2", "t1", "t0"));
}

// Tasks created back to back through the store (many inside one millisecond) keep
// their creation order in the list and in the claim.
TEST_F(TaskRows, TasksCreatedBackToBackKeepCreationOrder) {
  std::vector<std::string> created;
  // Three hundred tasks are created in a tight loop, so many share a millisecond. Their ids record
  // the order of creation.
  for (int i = 0; i < 300; ++i) created.push_back(add_task("t" + std::to_string(i)).id);
  auto listed = store().list_tasks(-1);
  ASSERT_TRUE(listed);
  std::vector<std::string> listed_ids;
  for (const auto& task : *listed) listed_ids.push_back(task.id);
  // The listing must be the exact reverse of creation, and each claim must then take the tasks in
  // creation order.
  EXPECT_THAT(listed_ids, ElementsAreArray(created.rbegin(), created.rend()));
  for (const auto& id : created) {
    auto next = store().claim_next_queued_task();
    ASSERT_TRUE(next && *next);
    ASSERT_EQ((*next)->id, id);
  }
}

using Claim = StoreTest;

// "old-pending" was created first, so it is claimed ahead of the newer queued task, whichever of
// the two waiting statuses each has.
TEST_F(Claim, OldestWaitingTaskIsReturnedAsReadAndStoredRunning) {
  add_task("old-pending");
  add_task("newer-queued");
  set_status("old-pending", "pending");
  raw().exec(
      "UPDATE translation_tasks SET progress = 30, stage_message = 'mask' "
      "WHERE id = 'old-pending'");

  auto claimed = store().claim_next_queued_task();
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_TRUE(claimed->has_value());
  // The claim returns the row as it was before the claim, still pending with its progress 30 and
  // stage "mask".
  EXPECT_EQ((*claimed)->id, "old-pending");
  EXPECT_EQ((*claimed)->status, TaskStatus::Pending);
  EXPECT_EQ((*claimed)->progress, 30);
  EXPECT_EQ((*claimed)->stage_message, "mask");

  // The stored row is now running, with progress reset to 0 and the stage set to "Queued".
  auto now = read_task("old-pending");
  EXPECT_EQ(now.status, TaskStatus::Running);
  EXPECT_EQ(now.progress, 0);
  EXPECT_EQ(now.stage_message, "Queued");
  EXPECT_EQ((*store().claim_next_queued_task())->id, "newer-queued");
}

TEST_F(Claim, NothingWaitingClaimsNothingAndChangesNothing) {
  // "bogus" parses as Pending, yet it is not claimed: the claim goes by the stored text, not by
  // the parsed status.
  for (const char* status : {"paused", "completed", "failed", "running", "layout", "bogus"}) {
    add_task(status);
    set_status(status, status);
  }
  auto before = raw().rows("SELECT * FROM translation_tasks ORDER BY id");
  auto claimed = store().claim_next_queued_task();
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_FALSE(claimed->has_value());
  // The whole table is compared, not just the statuses, so the claim must have written nothing.
  EXPECT_EQ(raw().rows("SELECT * FROM translation_tasks ORDER BY id"), before);
}

// The count starts at 0 on an empty table. The capitalised "Running" is not counted, because the
// count matches the stored text exactly.
TEST_F(Claim, CountRunningCountsTheSixActiveStatusesOnly) {
  auto count = store().count_running_tasks();
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  for (const auto& name : kAllStatusNames) {
    add_task(name);
    set_status(name, name);
  }
  add_task("odd");
  set_status("odd", "Running");
  count = store().count_running_tasks();
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 6);
}

using Progress = StoreTest;

// The writes that must not undo a pause, and the ones that apply whatever the status.
TEST_F(Progress, PausedGuardTable) {
  // A write to run against task "t", and whether it must leave a paused row untouched.
  struct Case {
    std::string name;
    std::function<Status(db::TaskDatabase&)> write;
    bool skipped_when_paused;
  };
  // Progress and failure writes leave a paused task alone. Completion, a pause from the pipeline,
  // the cloud id and the output path are applied whatever the status.
  const std::vector<Case> cases = {
      {"progress",
       [](auto& s) { return s.update_task_progress("t", TaskStatus::Inpaint, 55, "inpaint"); },
       true},
      {"failed", [](auto& s) { return s.mark_task_failed("t", "boom"); }, true},
      {"completed", [](auto& s) { return s.mark_task_completed("t", "/i.png", "/p.json"); }, false},
      {"paused by pipeline",
       [](auto& s) { return s.mark_task_paused_from_pipeline("t", "layout"); }, false},
      {"cloud id", [](auto& s) { return s.set_cloud_task_id("t", "remote-1"); }, false},
      {"output path", [](auto& s) { return s.update_task_output_path("t", "/out/a.png"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec("DELETE FROM translation_tasks");
    add_task("t");
    // The old updated_at makes any applied write visible through a new timestamp.
    raw().exec(
        "UPDATE translation_tasks SET status = 'paused', stage_message = 'mask', "
        "progress = 40, updated_at = '2000-01-01T00:00:00+00:00' WHERE id = 't'");
    auto before = task_row("t");
    ASSERT_TRUE(c.write(store()));
    if (c.skipped_when_paused) {
      // The whole row must be unchanged, updated_at included, and yet the write reports success.
      EXPECT_EQ(task_row("t"), before);
    } else {
      EXPECT_NE(read_task("t").updated_at, "2000-01-01T00:00:00+00:00");
    }
    // With an id no row has, every write succeeds and changes nothing.
    raw().exec("UPDATE translation_tasks SET id = 'moved' WHERE id = 't'");
    auto moved_before = raw().rows("SELECT * FROM translation_tasks");
    ASSERT_TRUE(c.write(store()));
    EXPECT_EQ(raw().rows("SELECT * FROM translation_tasks"), moved_before);
  }
}

TEST_F(Progress, WritesOnARunningTask) {
  add_task("t");
  set_status("t", "running");
  // A progress write sets the status, the progress and the stage together.
  ASSERT_TRUE(store().update_task_progress("t", TaskStatus::Translate, 70, "translate"));
  auto t = read_task("t");
  EXPECT_EQ(t.status, TaskStatus::Translate);
  EXPECT_EQ(t.progress, 70);
  EXPECT_EQ(t.stage_message, "translate");

  // The non-ASCII message is stored as given, and marking the task failed keeps its last progress.
  ASSERT_TRUE(store().mark_task_failed("t", "模型加载失败"));
  t = read_task("t");
  EXPECT_EQ(t.status, TaskStatus::Failed);
  EXPECT_EQ(t.error_message, "模型加载失败");
  EXPECT_EQ(t.progress, 70);

  // Completion forces progress to 100, blanks the stage, clears the error to NULL, and records
  // both output paths.
  ASSERT_TRUE(store().mark_task_completed("t", "/w/t/inpainted.png", "/w/t/project.json"));
  t = read_task("t");
  EXPECT_EQ(t.status, TaskStatus::Completed);
  EXPECT_EQ(t.progress, 100);
  EXPECT_EQ(t.stage_message, "");
  EXPECT_EQ(t.error_message, std::nullopt);
  EXPECT_EQ(t.inpainted_path, "/w/t/inpainted.png");
  EXPECT_EQ(t.project_json_path, "/w/t/project.json");

  // Setting the cloud id and the output path leave the completed status as it is.
  ASSERT_TRUE(store().set_cloud_task_id("t", "remote-7"));
  ASSERT_TRUE(store().update_task_output_path("t", "/out/t.png"));
  auto before = read_task("t");
  EXPECT_EQ(before.cloud_task_id, "remote-7");
  EXPECT_EQ(before.output_path, "/out/t.png");
  EXPECT_EQ(before.status, TaskStatus::Completed);
}

// The token is needed while the task can still run (queue, resume, retry) and is
// dropped once the task is completed.
TEST_F(Progress, AccessTokenIsKeptUntilCompletion) {
  ASSERT_TRUE(
      store().create_cloud_task("c", "c.png", "/w/c/s.png", "/w/c", "ja", "en", "m", "tok", false));
  ASSERT_TRUE(store().pause_task("c"));
  EXPECT_EQ(read_task("c").cloud_access_token, "tok");
  ASSERT_TRUE(store().resume_task("c"));
  ASSERT_TRUE(store().mark_task_failed("c", "network"));
  EXPECT_EQ(read_task("c").cloud_access_token, "tok");
  ASSERT_TRUE(store().retry_task("c"));
  EXPECT_EQ(read_task("c").cloud_access_token, "tok");
  ASSERT_TRUE(store().mark_task_completed("c", "/i.png", "/p.json"));
  // Completion sets the token to SQL NULL, not to empty text, as the typeof check shows.
  EXPECT_EQ(read_task("c").cloud_access_token, std::nullopt);
  EXPECT_EQ(raw().value("SELECT typeof(cloud_access_token) FROM translation_tasks"), "null");
}

// A run's batch of progress lines is written in order while the task is active; a task
// that is not active keeps its row exactly and says so; a missing task is told apart.
TEST_F(Progress, RunProgressBatchByStoredStatus) {
  // Three lines in one batch. After a successful write only the last line's values remain.
  const std::vector<db::ProgressUpdate> batch = {
      {TaskStatus::Ocr, 10, "reading"}, {TaskStatus::Mask, 35, "masking"}, {TaskStatus::Inpaint, 50, "painting"}};
  for (const auto& status : kAllStatusNames) {
    SCOPED_TRACE(status);
    std::string id = "run-" + status;
    add_task(id);
    // Each row starts at progress 5 with stage "before" and an old updated_at.
    raw().exec("UPDATE translation_tasks SET status = " + sql_text(status) +
               ", progress = 5, stage_message = 'before', updated_at = '2000-01-01T00:00:00+00:00' WHERE id = " +
               sql_text(id));
    auto before = task_row(id);
    auto written = store().write_run_progress(id, batch);
    ASSERT_TRUE(written) << written.error();
    // Only an active stored status takes the batch and answers Stored. Every other status, waiting
    // and paused included, answers NotActive and keeps its row byte for byte.
    if (TaskStatus::from_str(status).is_active()) {
      EXPECT_EQ(*written, db::ProgressWritten::Stored);
      auto t = read_task(id);
      EXPECT_EQ(t.status, TaskStatus::Inpaint);
      EXPECT_EQ(t.progress, 50);
      EXPECT_EQ(t.stage_message, "painting");
      EXPECT_NE(t.updated_at, "2000-01-01T00:00:00+00:00");
    } else {
      EXPECT_EQ(*written, db::ProgressWritten::NotActive);
      EXPECT_EQ(task_row(id), before);
    }
  }
  auto rows = raw().rows("SELECT * FROM translation_tasks");
  // An unknown id is not an error: the answer is NoTask, and no row changes.
  auto missing = store().write_run_progress("nobody", batch);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, db::ProgressWritten::NoTask);
  EXPECT_EQ(raw().rows("SELECT * FROM translation_tasks"), rows);
}

// A line that fails takes the lines before it back with it, and the store is usable at
// once afterwards, by itself and by another connection.
TEST_F(Progress, FailedRunProgressBatchWritesNothing) {
  add_task("t");
  set_status("t", "ocr");
  // The trigger aborts the second line of the batch. The first line's progress of 40 must be
  // rolled back too, and the trigger's message comes through as the error.
  raw().exec(
      "CREATE TRIGGER refuse_99 BEFORE UPDATE OF progress ON translation_tasks WHEN NEW.progress = 99 "
      "BEGIN SELECT RAISE(ABORT, 'progress 99 refused'); END");
  auto before = task_row("t");
  const std::vector<db::ProgressUpdate> batch = {{TaskStatus::Mask, 40, "masking"},
                                                 {TaskStatus::Layout, 99, "laying out"}};
  auto written = store().write_run_progress("t", batch);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "progress 99 refused");
  EXPECT_EQ(task_row("t"), before);

  // The store writes again right away, and the raw connection can then write as well, so the
  // failed batch left no transaction or lock behind.
  ASSERT_TRUE(store().update_task_progress("t", TaskStatus::Translate, 60, "translating"));
  raw().exec("UPDATE translation_tasks SET progress = 61 WHERE id = 't'");
  EXPECT_EQ(read_task("t").progress, 61);
}

// Commits leave the log's checkpoint (it syncs the file) to a caller that holds no lock:
// once the log is long enough, that caller folds it back, and app.db alone then holds
// every row written before.
TEST_F(Progress, TheLogIsFoldedBackOutsideTheCommits) {
  add_task("t");
  set_status("t", "ocr");
  // The handle reports through due() whether the log has grown long enough to fold back.
  // Single-line batches are written until it has; the cap of 100000 ends the loop if it never
  // becomes due.
  auto checkpoint = store().log_checkpoint();
  int written = 0;
  while (!checkpoint->due()) {
    ASSERT_LT(written, 100000) << "the log never became due";
    // Progress cycles from 0 to 99, and the stage text is unique per write, so the last write can
    // be recognised.
    const db::ProgressUpdate line{TaskStatus::Ocr, written % 100, "line " + std::to_string(written)};
    ASSERT_TRUE(store().write_run_progress("t", std::span(&line, 1)));
    ++written;
  }
  // Only app.db is copied, without its log, so the copy sees only what has been folded back. If
  // the table itself still sits only in the log, the copy has no table and the lambda returns an
  // empty list.
  auto copy_alone = [&](const std::string& name) {
    auto copy = dir_.path() / name;
    std::filesystem::copy_file(file_, copy);
    db_test::RawDb alone(copy);
    if (alone.column("SELECT name FROM sqlite_master WHERE name = 'translation_tasks'").empty()) {
      return std::vector<std::string>{};
    }
    return alone.column("SELECT stage_message FROM translation_tasks WHERE id = 't'");
  };
  std::vector<std::string> last = {"line " + std::to_string(written - 1)};
  // Before the checkpoint, the main file must not yet hold the last line.
  EXPECT_NE(copy_alone("before.db"), last);  // still in the log only
  // Running the checkpoint folds the log back and clears due(). The copy then shows the last line.
  checkpoint->run_if_due();
  EXPECT_FALSE(checkpoint->due());
  EXPECT_EQ(copy_alone("after.db"), last);
}

class Transitions : public StoreTest {
 protected:
  // `operation` on a task of every status but `allowed` is refused with `text` and
  // leaves the row as it was.
  void expect_refused_unless(const std::string& allowed, const std::string& text,
                             const std::function<Status(const std::string&)>& operation) {
    // Each refused status gets its own task id, so the rows never collide. The whole row is
    // compared before and after.
    for (const auto& status : kAllStatusNames) {
      if (status == allowed) continue;
      std::string id = "refused-" + status;
      add_task(id);
      set_status(id, status);
      auto row = task_row(id);
      auto refused = operation(id);
      ASSERT_FALSE(refused) << status;
      EXPECT_EQ(refused.error(), text);
      EXPECT_EQ(task_row(id), row);
    }
  }
};

TEST_F(Transitions, PauseByStatus) {
  // The stage a pause records is the one the task will resume from. Waiting and running tasks go
  // back to "ocr" and an inpainting task to "mask"; the other stages keep their own name.
  const std::vector<std::pair<std::string, std::string>> resume_stage = {
      {"queued", "ocr"}, {"pending", "ocr"},  {"running", "ocr"},         {"ocr", "ocr"},
      {"mask", "mask"},  {"inpaint", "mask"}, {"translate", "translate"}, {"layout", "layout"},
  };
  for (const auto& [status, stage] : resume_stage) {
    SCOPED_TRACE(status);
    add_task(status);
    set_status(status, status);
    raw().exec(
        "UPDATE translation_tasks SET progress = 40, error_message = 'e', "
        "updated_at = '2000-01-01T00:00:00+00:00' WHERE id = " +
        sql_text(status));
    auto paused = store().pause_task(status);
    ASSERT_TRUE(paused) << paused.error();
    // The stage is both returned and stored. Progress and the error message stay as they were,
    // while updated_at is refreshed.
    EXPECT_EQ(*paused, stage);
    auto t = read_task(status);
    EXPECT_EQ(t.status, TaskStatus::Paused);
    EXPECT_EQ(t.stage_message, stage);
    EXPECT_EQ(t.progress, 40);
    EXPECT_EQ(t.error_message, "e");
    EXPECT_NE(t.updated_at, "2000-01-01T00:00:00+00:00");
  }
  // Pausing again answers the stored stage and writes nothing.
  raw().exec("UPDATE translation_tasks SET stage_message = 'translate' WHERE id = 'mask'");
  // The stage is changed by hand first, so this proves that a repeat pause returns the stored
  // stage rather than computing it again.
  auto before = task_row("mask");
  auto again = store().pause_task("mask");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "translate");
  EXPECT_EQ(task_row("mask"), before);

  // Completed and failed tasks are refused with a fixed message, and their rows are left
  // unchanged.
  for (const char* status : {"completed", "failed"}) {
    add_task(status);
    set_status(status, status);
    auto row = task_row(status);
    auto refused = store().pause_task(status);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "只能暂停排队中或执行中的任务");
    EXPECT_EQ(task_row(status), row);
  }
}

TEST_F(Transitions, ResumeKeepsProgressAndStageAndClearsTheError) {
  add_task("p");
  raw().exec(
      "UPDATE translation_tasks SET status = 'paused', progress = 40, "
      "stage_message = 'mask', error_message = 'old' WHERE id = 'p'");
  // Resume puts the task back to queued, keeps its progress and stage, and clears the error to
  // NULL.
  ASSERT_TRUE(store().resume_task("p"));
  auto t = read_task("p");
  EXPECT_EQ(t.status, TaskStatus::Queued);
  EXPECT_EQ(t.progress, 40);
  EXPECT_EQ(t.stage_message, "mask");
  EXPECT_EQ(t.error_message, std::nullopt);

  // Every status except paused, the waiting and active ones included, is refused with a fixed
  // message and no change.
  expect_refused_unless("paused", "只能继续已暂停的任务",
                        [&](const std::string& id) { return store().resume_task(id); });
}

TEST_F(Transitions, ResumedTaskIsClaimedBeforeTasksCreatedAfterIt) {
  add_task("first");
  add_task("second");
  // The task is paused while "second" is still queued, and "third" is created only after the
  // pause.
  ASSERT_TRUE(store().pause_task("first"));
  add_task("third");
  ASSERT_TRUE(store().resume_task("first"));
  // Resume keeps created_at, so "first", the oldest task, is claimed ahead of both others.
  EXPECT_EQ((*store().claim_next_queued_task())->id, "first");
}

TEST_F(Transitions, RetryOnlyFailedTasks) {
  add_task("f");
  raw().exec(
      "UPDATE translation_tasks SET status = 'failed', progress = 60, "
      "stage_message = 'translate', error_message = 'boom' WHERE id = 'f'");
  // Retry returns the task's stored work directory, here "/w/f".
  auto work_dir = store().retry_task("f");
  ASSERT_TRUE(work_dir) << work_dir.error();
  EXPECT_EQ(*work_dir, "/w/f");
  auto t = read_task("f");
  // Unlike resume, retry starts the task over: status queued, progress 0, an empty stage and a
  // NULL error.
  EXPECT_EQ(t.status, TaskStatus::Queued);
  EXPECT_EQ(t.progress, 0);
  EXPECT_EQ(t.stage_message, "");
  EXPECT_EQ(t.error_message, std::nullopt);

  // Retry returns a value rather than a Status, so its result is turned into a Status for the
  // shared check, keeping only its error text.
  expect_refused_unless("failed", "只能重试失败的任务", [&](const std::string& id) -> Status {
    if (auto work_dir = store().retry_task(id); !work_dir) return fail(work_dir.error());
    return {};
  });
}

TEST_F(Transitions, MissingTaskIsNamedByEveryTransition) {
  // Every transition reports the missing id in the same "Task not found" text.
  EXPECT_EQ(store().pause_task("nope").error(), "Task not found: nope");
  EXPECT_EQ(store().resume_task("nope").error(), "Task not found: nope");
  EXPECT_EQ(store().retry_task("nope").error(), "Task not found: nope");
  EXPECT_EQ(store().clear_task_checkpoints("nope").error(), "Task not found: nope");
  EXPECT_EQ(store().delete_task("nope").error(), "Task not found: nope");
}

TEST_F(Transitions, DeleteRefusesActiveTasksAndDetachesProjectsOfOthers) {
  for (const auto& status : kAllStatusNames) {
    add_task(status);
    set_status(status, status);
    // One project per task. Its task_id is the status name, which is also the task's id, and its
    // updated_at is old.
    raw().exec("INSERT INTO projects VALUES ('p-" + status + "', " + sql_text(status) +
               ", 'n', 'f', '/p.json', NULL, '/w', 'ja', 'en', '2000-01-01T00:00:00+00:00', "
               "'2000-01-01T00:00:00+00:00')");
  }
  for (const auto& status : kAllStatusNames) {
    SCOPED_TRACE(status);
    auto deleted = store().delete_task(status);
    auto project =
        raw().rows("SELECT task_id, updated_at FROM projects WHERE id = 'p-" + status + "'")[0];
    // Active tasks are refused with a fixed message, and both the task and its project link stay.
    // Any other task is deleted, its project's task_id becomes NULL, and the project's updated_at
    // is refreshed.
    if (TaskStatus::from_str(status).is_active()) {
      ASSERT_FALSE(deleted);
      EXPECT_EQ(deleted.error(), "执行中的任务无法删除，请先暂停");
      EXPECT_FALSE(task_row(status).empty());
      EXPECT_EQ(project[0], status);
    } else {
      ASSERT_TRUE(deleted) << deleted.error();
      EXPECT_TRUE(task_row(status).empty());
      EXPECT_EQ(project[0], "<null>");
      EXPECT_NE(project[1], "2000-01-01T00:00:00+00:00");
    }
  }
}

// One task of every status, cleared with each filter: what is left afterwards.
TEST_F(Transitions, ClearTasksWithEachFilter) {
  const std::set<std::string> active = {"running", "ocr", "mask", "inpaint", "translate", "layout"};
  // No filter removes an active task. "running" removes nothing, and an unrecognised filter such
  // as "pending" acts like "all", removing the five tasks that are not active.
  const std::vector<std::pair<std::optional<std::string>, std::set<std::string>>> removed_by = {
      {std::nullopt, {"queued", "pending", "completed", "failed", "paused"}},
      {"all", {"queued", "pending", "completed", "failed", "paused"}},
      {"queued", {"queued", "pending"}},
      {"running", {}},
      {"completed", {"completed"}},
      {"failed", {"failed"}},
      {"paused", {"paused"}},
      {"pending", {"queued", "pending", "completed", "failed", "paused"}},
  };
  for (const auto& [filter, removed] : removed_by) {
    SCOPED_TRACE(filter.value_or("<none>"));
    raw().exec("DELETE FROM translation_tasks; DELETE FROM projects;");
    for (const auto& status : kAllStatusNames) {
      add_task(status);
      set_status(status, status);
    }
    // One project is linked to the failed task. It must be detached exactly when the filter
    // removes that task.
    raw().exec(
        "INSERT INTO projects VALUES ('p', 'failed', 'n', 'f', '/p.json', NULL, '/w', "
        "'ja', 'en', '2000-01-01T00:00:00+00:00', '2000-01-01T00:00:00+00:00')");
    auto count = store().clear_tasks(filter);
    ASSERT_TRUE(count) << count.error();
    // clear_tasks returns how many tasks it removed.
    EXPECT_EQ(*count, removed.size());
    std::set<std::string> left;
    for (const auto& id : raw().column("SELECT id FROM translation_tasks")) left.insert(id);
    std::set<std::string> expected_left;
    for (const auto& status : kAllStatusNames) {
      if (!removed.contains(status)) expected_left.insert(status);
    }
    EXPECT_EQ(left, expected_left);
    EXPECT_EQ(raw().value("SELECT ifnull(task_id, '<detached>') FROM projects"),
              removed.contains("failed") ? "<detached>" : "failed");
  }
  raw().exec("DELETE FROM translation_tasks");
  // On an empty table the count is zero rather than an error.
  auto none = store().clear_tasks(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST_F(Transitions, ClearTasksConsidersOnlyTheTenThousandNewest) {
  add_task("oldest");
  raw().exec("UPDATE translation_tasks SET created_at = '1999-01-01T00:00:00+00:00'");
  // Ten thousand completed rows, all newer than "oldest". Each fraction is nine digits built from
  // i: i = 1 gives ".000000001", and i = 10000 gives "000" then "010000", that is ".000010000".
  // Every created_at is therefore distinct and rises with i.
  raw().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
      "INSERT INTO translation_tasks (id, file_name, source_path, status, source_lang, "
      "target_lang, work_dir, created_at, updated_at) "
      "SELECT 'bulk-' || i, 'f', '/s', 'completed', 'ja', 'en', '/w', "
      "printf('2020-01-01T00:00:00.%03d%06d+00:00', i / 1000000, i % 1000000), 'x' FROM n");
  auto count = store().clear_tasks(std::nullopt);
  ASSERT_TRUE(count) << count.error();
  // Exactly the ten thousand newest are removed. "oldest" falls outside them and remains, although
  // the filter would match it.
  EXPECT_EQ(*count, 10000u);
  EXPECT_THAT(raw().column("SELECT id FROM translation_tasks"), ElementsAre("oldest"));
}

// ---------------------------------------------------------------------------------
// JSON form

TEST(TaskJson, AllKeysInOrderWithNullsAndNoToken) {
  // The task holds a file name that is not valid UTF-8, and an access token.
  db::TranslationTask task;
  task.id = "id-1";
  task.file_name = "a\xff.png";  // not UTF-8: converted, never thrown on
  task.source_path = "/w/source.png";
  task.status = TaskStatus::Inpaint;
  task.progress = 42;
  task.stage_message = "inpaint";
  task.source_lang = "ja";
  task.target_lang = "en";
  task.work_dir = "/w";
  task.created_at = "2024-05-01T10:00:00.123+00:00";
  task.updated_at = "2024-05-01T10:00:01+00:00";
  task.save_mode = "same_dir";
  task.is_batch = true;
  task.engine_mode = "cloud";
  task.model_key = "m";
  task.cloud_access_token = "very-secret";
  task.ignore_product = false;
  // All 24 members are written in camelCase in a fixed order, and unset optionals appear as null.
  // The token is null even though it is set. The invalid byte in the file name becomes U+FFFD.
  nlohmann::ordered_json json = task;
  EXPECT_EQ(json.dump(),
            R"({"id":"id-1","fileName":"a�.png","sourcePath":"/w/source.png","status":"inpaint",)"
            R"("progress":42,"stageMessage":"inpaint","errorMessage":null,"sourceLang":"ja",)"
            R"("targetLang":"en","inpaintedPath":null,"projectJsonPath":null,"workDir":"/w",)"
            R"("createdAt":"2024-05-01T10:00:00.123+00:00",)"
            R"("updatedAt":"2024-05-01T10:00:01+00:00","originalPath":null,)"
            R"("saveMode":"same_dir","outputDir":null,"outputPath":null,"isBatch":true,)"
            R"("engineMode":"cloud","cloudTaskId":null,"modelKey":"m","cloudAccessToken":null,)"
            R"("ignoreProduct":false})");
  // ignoreProduct mirrors its optional: true, false, or null when unset.
  task.ignore_product = true;
  EXPECT_EQ(nlohmann::ordered_json(task)["ignoreProduct"], true);
  task.ignore_product = std::nullopt;
  EXPECT_TRUE(nlohmann::ordered_json(task)["ignoreProduct"].is_null());
}

}  // namespace
