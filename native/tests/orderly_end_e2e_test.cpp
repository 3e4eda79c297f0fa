// How the real executable ends and starts again: every way of asking it to end leaves a
// store whose app.db holds every row on its own, and only the instance that holds the
// data directory recovers the tasks an earlier process left active.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <string>

#include "db.hpp"
#include "helpers/db_fixture.hpp"
#include "helpers/scratch.hpp"
#include "helpers/temp_dir.hpp"
#include "helpers/vendrel_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::read_bytes;
using test_helpers::TempDir;
using test_helpers::VendrelProcess;

// The store and its logs live under the home given to the headless process, so each TempDir gives
// each run a store of its own.
fs::path data_dir_of(const TempDir& home) { return home.path() / ".local/share/com.tolvane.translate"; }

// Creates a task over the transport; answers its id.
std::string create_task(VendrelProcess& app, int id, const std::string& file_name) {
  // The request is a positional array of file name, source and target language, and the file
  // bytes.
  auto reply = app.call(id, "create_translation_task",
                        {{"request", json::array({file_name, "ja", "en", {1, 2, 3}})}});
  EXPECT_TRUE(reply && reply->contains("ok")) << (reply ? reply->dump() : "no reply") << app.stderr_text();
  // Answers "" when no reply came, so a missing id shows up later as a mismatch and not as a
  // throw.
  return reply ? reply->at("ok").value("id", "") : "";
}

// A copy of app.db alone, as a user's backup would take it, without its -wal and -shm.
fs::path copy_alone(const fs::path& data_dir, const fs::path& target_dir) {
  // Only app.db is copied. A row still waiting in app.db-wal would be absent from the copy, which
  // is what the test checks for.
  fs::create_directories(target_dir);
  fs::copy_file(data_dir / "app.db", target_dir / "app.db");
  return target_dir / "app.db";
}

}  // namespace

TEST(OrderlyEnd, EveryEndLeavesEveryRowInAppDbAlone) {
  const std::pair<const char*, std::function<void(VendrelProcess&)>> endings[] = {
      {"end of input", [](VendrelProcess& app) { app.close_input(); }},
      {"close event", [](VendrelProcess& app) { ASSERT_TRUE(app.send_line(R"({"event":"close"})")); }},
      {"SIGTERM", [](VendrelProcess& app) { ASSERT_EQ(::kill(app.pid(), SIGTERM), 0); }},
      {"SIGINT", [](VendrelProcess& app) { ASSERT_EQ(::kill(app.pid(), SIGINT), 0); }},
  };
  // Each ending gets a fresh home and process, so rows from an earlier ending cannot satisfy a
  // later one.
  for (const auto& [name, end] : endings) {
    SCOPED_TRACE(name);
    TempDir home;
    VendrelProcess app(VENDREL_EXE, test_helpers::headless_environment(home.path()));
    ASSERT_EQ(app.read_json(), json({{"event", "ready"}}));
    std::vector<std::string> ids;
    // The names page0 to page2 sort in creation order, so ORDER BY file_name returns the ids in
    // the order they were pushed.
    for (int i = 0; i < 3; ++i) ids.push_back(create_task(app, i, "page" + std::to_string(i) + ".png"));

    end(app);
    // nullopt means the process closed its output with no further line.
    EXPECT_EQ(app.read_line(), std::nullopt);
    EXPECT_EQ(app.wait(), 0) << app.stderr_text();

    db_test::RawDb copy(copy_alone(data_dir_of(home), home.path() / "backup"));
    auto stored = copy.column("SELECT id FROM translation_tasks ORDER BY file_name");
    EXPECT_EQ(stored, ids);
    // The configuration row must also have reached app.db, and exactly once.
    EXPECT_EQ(copy.value("SELECT COUNT(*) FROM app_config WHERE key = 'max_concurrent_tasks'"), "1");
  }
}

// The first instance keeps running throughout, holding the data directory until it is closed
// further down.
TEST(StartupRecoveryEndToEnd, OnlyTheHolderOfTheDataDirectoryRecovers) {
  TempDir home;
  const fs::path data_dir = data_dir_of(home);
  VendrelProcess first(VENDREL_EXE, test_helpers::headless_environment(home.path()));
  ASSERT_EQ(first.read_json(), json({{"event", "ready"}})) << first.stderr_text();

  // A task as a crashed run would have left it, written beside the running instance.
  const fs::path work = data_dir / "tasks" / "left-active";
  {
    // The store is opened directly and closed at the end of this block, before the second instance
    // starts.
    auto store = db::TaskDatabase::open(data_dir / "app.db");
    ASSERT_TRUE(store) << store.error();
    test_helpers::write_bytes(work / "source.png", "png");
    ASSERT_TRUE(store->create_task_internal("left-active", "a.png", (work / "source.png").string(), work.string(),
                                            "ja", "en", std::nullopt, std::nullopt, std::nullopt, false));
    // Leaves the task in the Translate stage at 70, the state a run that stopped mid-task would
    // leave behind.
    ASSERT_TRUE(store->update_task_progress("left-active", db::TaskStatus::Translate, 70, "translating"));
  }

  {
    // This instance cannot take the data directory, so it must still start and answer calls while
    // leaving the task untouched.
    VendrelProcess second(VENDREL_EXE, test_helpers::headless_environment(home.path()));
    ASSERT_EQ(second.read_json(), json({{"event", "ready"}})) << second.stderr_text();
    // The second instance works: it answers calls.
    auto listed = second.call(1, "list_translation_tasks");
    ASSERT_TRUE(listed && listed->contains("ok")) << second.stderr_text();
    ASSERT_EQ(listed->at("ok").size(), 1u);
    EXPECT_EQ(listed->at("ok")[0]["status"], "translate");
    second.close_input();
    EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  }
  db_test::RawDb raw(data_dir / "app.db");
  // Status and stage message are exactly as written, and no .resume_from marker appears, so no
  // recovery ran.
  EXPECT_EQ(raw.value("SELECT status || '/' || stage_message FROM translation_tasks"), "translate/translating");
  EXPECT_FALSE(fs::exists(work / ".resume_from"));
  std::string log = read_bytes(data_dir / "logs" / "app.log");
  EXPECT_NE(log.find("data directory held by another instance"), std::string::npos) << log;

  // Ending the first instance frees the data directory for the third.
  first.close_input();
  EXPECT_EQ(first.wait(), 0) << first.stderr_text();

  // With nobody holding the data directory, the next start recovers the task.
  VendrelProcess third(VENDREL_EXE, test_helpers::headless_environment(home.path()));
  ASSERT_EQ(third.read_json(), json({{"event", "ready"}})) << third.stderr_text();
  ASSERT_TRUE(third.call(1, "list_translation_tasks").has_value());
  third.close_input();
  EXPECT_EQ(third.wait(), 0) << third.stderr_text();
  log = read_bytes(data_dir / "logs" / "app.log");
  // The counts come from the log line the startup recovery writes: one task found, and that one
  // requeued.
  EXPECT_NE(log.find("recovered_tasks=1 requeued=1 paused=0 failed=0"), std::string::npos) << log;
  // The marker holds the stage to resume from, and the stored status moves off translate.
  EXPECT_EQ(read_bytes(work / ".resume_from"), "translate");
  EXPECT_NE(raw.value("SELECT status FROM translation_tasks"), "translate");
}

TEST(OrderlyEnd, WithNothingRunningTheStoreIsClosedAndItsLogRemoved) {
  TempDir home;
  VendrelProcess app(VENDREL_EXE, test_helpers::headless_environment(home.path()));
  ASSERT_EQ(app.read_json(), json({{"event", "ready"}}));
  ASSERT_TRUE(app.call(1, "list_translation_tasks").has_value());
  // The -wal file exists while the store is open. Its removal after a clean exit shows the store
  // was checkpointed and closed.
  ASSERT_TRUE(fs::exists(data_dir_of(home) / "app.db-wal"));
  app.close_input();
  EXPECT_EQ(app.wait(), 0) << app.stderr_text();
  EXPECT_FALSE(fs::exists(data_dir_of(home) / "app.db-wal"));
}
