/*
 * Checks start-up of the application state. On a fresh home, init_app_state creates the data
 * directory with mode 0700, writes the startup and recovery log lines, and registers AppState on
 * the handle; a second call is refused and logs nothing. Further tests cover a saved UI language
 * choosing the cloud address, a HOME that is a file, and AppState::create moving a legacy tasks.db
 * to app.db only when no current store exists.
 */
#include "state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "app_paths.hpp"
#include "cloud_api.hpp"
#include "helpers/scratch.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using test_helpers::read_bytes;
using test_helpers::ScratchHome;
using test_helpers::write_bytes;

TEST(InitAppState, StartsUpOnAFreshHome) {
  ScratchHome home;
  // Both international address variables are cleared so that an inherited address cannot reach the
  // logged cloud_api value or the mirrored base URL.
  unsetenv("TOLVANE_CLOUD_API_BASE_URL_INTL");
  unsetenv("VITE_CLOUD_API_BASE_URL_INTL");
  shell::AppHandle app;
  auto started = state::init_app_state(app);
  ASSERT_TRUE(started) << started.error();

  fs::path data = home.data_dir();
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  std::string log = read_bytes(data / "logs" / "app.log");
  // The pattern pins the whole log: a millisecond timestamp with its UTC offset, then the version,
  // data_dir and python_storage naming the same folder, and the font fields marked as missing.
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4} \[startup\] version=1\.4\.4 mas=false data_dir=)" +
                      data.string() + " python_storage=" + data.string() +
                      " program_data_python=false ui_language=zh-CN cloud_api=\\S+ bundled_fonts_dir=<missing> "
                      "fonts_sample=n/a\n"
                      // The recovery's own line follows; a fresh store has nothing to recover.
                      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{4} \[startup\] )"
                      "recovered_tasks=0 requeued=0 paused=0 failed=0\n")))
      << log;

  auto registered = app.state<state::AppState>();
  ASSERT_TRUE(registered) << registered.error();
  EXPECT_EQ((*registered)->data_dir, data);
  // The chosen cloud base URL is also published into the environment overlay under this name.
  EXPECT_EQ(env::get("TOLVANE_CLOUD_API_BASE_URL"), cloud_api::cloud_api_base_url());

  // The second call fails because the app paths are already set, and the unchanged log shows that
  // it appended nothing.
  EXPECT_EQ(state::init_app_state(app).error(), "app paths already initialized");
  EXPECT_EQ(read_bytes(data / "logs" / "app.log"), log);
}

TEST(InitAppState, SavedLanguageChoosesTheAddress) {
  ScratchHome home;
  write_bytes(home.data_dir() / "ui_language", "en");
  // The blanks around the address and its trailing slash are stripped, as the expected base URL
  // shows.
  setenv("TOLVANE_CLOUD_API_BASE_URL_INTL", " https://intl.example/api/ ", 1);
  ASSERT_TRUE(state::init_app_state(shell::AppHandle()));
  EXPECT_EQ(cloud_api::cloud_api_base_url(), "https://intl.example/api");
  EXPECT_NE(read_bytes(home.data_dir() / "logs" / "app.log").find(" ui_language=en cloud_api=https://intl.example/api "),
            std::string::npos);
}

TEST(InitAppState, FailsWithoutADataDir) {
  ScratchHome home;
  write_bytes(home / "file", "");
  // HOME now names a regular file, so the data directory below it cannot be created (ENOTDIR), and
  // neither AppState nor the app paths are left registered.
  setenv("HOME", (home / "file").c_str(), 1);
  shell::AppHandle app;
  EXPECT_EQ(state::init_app_state(app).error(), "Not a directory (os error 20)");
  EXPECT_FALSE(app.state<state::AppState>());
  EXPECT_FALSE(app_paths::app_paths());
}

namespace {

// A legacy store with one task, left in WAL mode with the row still in the journal.
void make_legacy_store(const fs::path& file) {
  auto opened = db::TaskDatabase::open(file);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->create_task_internal("t1", "a.png", "/s", "/w", "ja", "en", std::nullopt,
                                           std::nullopt, std::nullopt, false));
}

}  // namespace

TEST(AppStateCreate, OpensTheStoreAndMovesOnlyALoneLegacyFile) {
  struct Case {
    bool with_current;
  };
  // Runs once with only tasks.db present and once with an app.db that already exists.
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.with_current ? "both files" : "legacy only");
    ScratchHome home;
    fs::path data = home.data_dir();
    fs::create_directories(data);
    make_legacy_store(data / "tasks.db");
    if (c.with_current) {
      ASSERT_TRUE(db::TaskDatabase::open(data / "app.db"));
    }
    // The bytes are only needed when both files exist, to prove that the legacy file is left
    // untouched.
    const std::string legacy_bytes = c.with_current ? read_bytes(data / "tasks.db") : "";

    auto created = state::AppState::create(data, shell::AppHandle());
    ASSERT_TRUE(created) << created.error();
    auto database = created->db->lock();
    ASSERT_TRUE(database);
    auto task = (*database)->get_task("t1");
    ASSERT_TRUE(task) << task.error();
    if (c.with_current) {
      // app.db already existed, so it is opened as it is and t1 from the legacy store is not in
      // it.
      EXPECT_FALSE(task->has_value());
      EXPECT_EQ(read_bytes(data / "tasks.db"), legacy_bytes);
    } else {
      ASSERT_TRUE(task->has_value()) << "the moved store lost its row";
      EXPECT_FALSE(fs::exists(data / "tasks.db"));
      EXPECT_FALSE(fs::exists(data / "tasks.db-wal"));
    }
  }
}

TEST(AppStateCreate, LegacyJournalMovesWithTheStore) {
  ScratchHome home;
  fs::path data = home.data_dir();
  fs::create_directories(data);
  make_legacy_store(data / "tasks.db");
  // A crash leaves committed rows in the write-ahead log only; stand in for it with a
  // companion file that must not be left behind under the old name.
  write_bytes(data / "tasks.db-journal", "");
  // Called directly, the migration must rename a companion file with the same suffix together with
  // the main file.
  ASSERT_TRUE(state::migrate_legacy_database(data));
  EXPECT_TRUE(fs::exists(data / "app.db"));
  EXPECT_TRUE(fs::exists(data / "app.db-journal"));
  EXPECT_FALSE(fs::exists(data / "tasks.db-journal"));
}
