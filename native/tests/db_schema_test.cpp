// Opening the store: the schema of a new file, migration of older files in place,
// idempotence, failures passed through, and owner-only file permissions.
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers/db_fixture.hpp"

namespace {

using db_test::RawDb;
using db_test::sql_text;
using db_test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// name, declared type, not-null flag, default — as PRAGMA table_info reports them.
const std::vector<std::vector<std::string>> kTaskColumns = {
    {"id", "TEXT", "0", "<null>"},
    {"file_name", "TEXT", "1", "<null>"},
    {"source_path", "TEXT", "1", "<null>"},
    {"status", "TEXT", "1", "<null>"},
    {"progress", "INTEGER", "1", "0"},
    {"stage_message", "TEXT", "1", "''"},
    {"error_message", "TEXT", "0", "<null>"},
    {"source_lang", "TEXT", "1", "<null>"},
    {"target_lang", "TEXT", "1", "<null>"},
    {"inpainted_path", "TEXT", "0", "<null>"},
    {"project_json_path", "TEXT", "0", "<null>"},
    {"work_dir", "TEXT", "1", "<null>"},
    {"created_at", "TEXT", "1", "<null>"},
    {"updated_at", "TEXT", "1", "<null>"},
    {"original_path", "TEXT", "0", "<null>"},
    {"save_mode", "TEXT", "0", "<null>"},
    {"output_dir", "TEXT", "0", "<null>"},
    {"output_path", "TEXT", "0", "<null>"},
    {"is_batch", "INTEGER", "1", "0"},
    {"engine_mode", "TEXT", "1", "'local'"},
    {"cloud_task_id", "TEXT", "0", "<null>"},
    {"model_key", "TEXT", "0", "<null>"},
    {"cloud_access_token", "TEXT", "0", "<null>"},
    {"ignore_product", "INTEGER", "0", "<null>"},
};

// Every row a new file's app_config holds, as stored text; the migration test checks that values
// already in a file win over these.
const std::map<std::string, std::string> kDefaultSettings = {
    {"max_concurrent_tasks", "5"},
    {"deepl_enabled", "false"},
    {"deepl_api_key", ""},
    {"deepl_mode", "off"},
    {"deepl_free_api_key", ""},
    {"deepl_pro_api_key", ""},
    {"google_translate_enabled", "false"},
    {"google_translate_api_key", ""},
    {"inpaint_model", "lama"},
};

std::vector<std::vector<std::string>> task_columns(RawDb& raw) {
  std::vector<std::vector<std::string>> out;
  for (auto& row : raw.rows("PRAGMA table_info(translation_tasks)")) {
    out.push_back({row[1], row[2], row[3], row[4]});
  }
  return out;
}

// Only the names, used for counting columns.
std::vector<std::string> task_column_names(RawDb& raw) {
  std::vector<std::string> names;
  for (auto& row : raw.rows("PRAGMA table_info(translation_tasks)")) names.push_back(row[1]);
  return names;
}

// The whole schema as SQLite keeps it, for before/after comparisons.
std::vector<std::vector<std::string>> schema(RawDb& raw) {
  // Ordering by type and name makes two snapshots comparable whatever order the objects were
  // created in.
  return raw.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
}

// The first 14 columns, as the oldest files have them.
const char* kOldTaskTable = R"(
CREATE TABLE translation_tasks (
  id TEXT PRIMARY KEY, file_name TEXT NOT NULL, source_path TEXT NOT NULL,
  status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0,
  stage_message TEXT NOT NULL DEFAULT '', error_message TEXT,
  source_lang TEXT NOT NULL, target_lang TEXT NOT NULL, inpainted_path TEXT,
  project_json_path TEXT, work_dir TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
INSERT INTO translation_tasks VALUES ('old-1', 'page.png', '/w/old-1/source.png', 'completed',
  100, '', NULL, 'ja', 'en', '/w/old-1/inpainted.png', '/w/old-1/project.json', '/w/old-1',
  '2023-01-02T03:04:05.123+00:00', '2023-01-02T03:04:06+00:00');
)";

// Masking with 0777 drops the file-type and special bits, so the result compares directly with
// 0600 or 0644.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;  // no file: never a valid answer
  return info.st_mode & 0777;
}

// operator+= appends to the last component without a separator: "app.db" with "-wal" becomes
// "app.db-wal", the name SQLite gives its companion files.
std::filesystem::path companion(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path out = file;
  out += suffix;
  return out;
}

// Lays out a file of an older version (the 14-column task table plus `more`) and
// opens it with the store.
Result<db::TaskDatabase> open_older_file(const std::filesystem::path& file,
                                         const std::string& more) {
  {
    // The raw connection lives only in this block, so it is gone before the store opens the file.
    RawDb raw(file);
    raw.exec(kOldTaskTable);
    raw.exec(more);
  }
  return db::TaskDatabase::open(file);
}

// The parents "a" and "b" do not exist yet, so opening has to create them.
TEST(DbOpen, NewFileGetsTablesColumnsIndexesAndDefaultSettings) {
  TempDir dir;
  auto file = dir.path() / "a" / "b" / "app.db";
  auto opened = db::TaskDatabase::open(file);
  ASSERT_TRUE(opened) << opened.error();

  RawDb raw(file);
  EXPECT_EQ(task_columns(raw), kTaskColumns);
  EXPECT_THAT(raw.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              ElementsAre("app_config", "projects", "translation_tasks"));
  // The IS NOT NULL filter leaves out the automatic indexes SQLite makes for PRIMARY KEY columns,
  // whose sql is null.
  EXPECT_THAT(raw.rows("SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND "
                       "sql IS NOT NULL ORDER BY name"),
              ElementsAre(ElementsAre("idx_projects_task_id", "projects",
                                      "CREATE INDEX idx_projects_task_id ON projects(task_id)"),
                          ElementsAre("idx_projects_updated_at", "projects",
                                      "CREATE INDEX idx_projects_updated_at ON "
                                      "projects(updated_at DESC)"),
                          ElementsAre("idx_tasks_created_at", "translation_tasks",
                                      "CREATE INDEX idx_tasks_created_at ON "
                                      "translation_tasks(created_at)"),
                          ElementsAre("idx_tasks_status_created", "translation_tasks",
                                      "CREATE INDEX idx_tasks_status_created ON "
                                      "translation_tasks(status, created_at)")));
  EXPECT_THAT(
      raw.column("SELECT name FROM pragma_table_info('projects')"),
      ElementsAre("id", "task_id", "name", "file_name", "project_json_path", "source_image_path",
                  "work_dir", "source_lang", "target_lang", "created_at", "updated_at"));
  EXPECT_EQ(raw.settings(), kDefaultSettings);
  // WAL mode is recorded in the file itself, so this separate connection reports it.
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
}

// An oldest-format file with three old settings. The ten missing task columns (24 minus 14) are
// added, the row keeps its values, and the new columns read as their defaults or as null.
TEST(DbOpen, FourteenColumnFileIsMigratedInPlaceKeepingRowsAndLegacyDeeplKey) {
  TempDir dir;
  auto file = dir.path() / "app.db";
  auto opened =
      open_older_file(file,
                      "CREATE TABLE app_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                      "INSERT INTO app_config VALUES ('max_concurrent_tasks', '2'),"
                      " ('deepl_enabled', 'true'), ('deepl_api_key', '  legacy-key  ');");
  ASSERT_TRUE(opened) << opened.error();

  RawDb raw(file);
  EXPECT_EQ(task_columns(raw), kTaskColumns);
  auto task = opened->get_task("old-1");
  ASSERT_TRUE(task) << task.error();
  ASSERT_TRUE(task->has_value());
  EXPECT_EQ((*task)->status, db::TaskStatus::Completed);
  EXPECT_EQ((*task)->created_at, "2023-01-02T03:04:05.123+00:00");
  EXPECT_EQ((*task)->project_json_path, "/w/old-1/project.json");
  EXPECT_FALSE((*task)->is_batch);
  EXPECT_EQ((*task)->engine_mode, "local");
  EXPECT_EQ((*task)->ignore_product, std::nullopt);
  EXPECT_EQ((*task)->original_path, std::nullopt);

  auto settings = raw.settings();
  // The existing value is kept rather than reset to the default 5.
  EXPECT_EQ(settings["max_concurrent_tasks"], "2");
  // deepl_enabled "true" together with a legacy deepl_api_key turns into deepl_mode "free". The
  // key is stored under deepl_free_api_key with its surrounding spaces trimmed.
  EXPECT_EQ(settings["deepl_mode"], "free");
  EXPECT_EQ(settings["deepl_free_api_key"], "legacy-key");
  // Keys the old file lacked are filled from the defaults.
  EXPECT_EQ(settings["inpaint_model"], "lama");
  // The projects table and the task indexes are created in the same open.
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'projects'"), "1");
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'idx_tasks_created_at'"), "1");
}

// The file stops at output_path, 18 columns, with save_mode declared BLOB DEFAULT 'x'. Columns are
// matched by name, so save_mode is left as it is and only the six after output_path are added.
TEST(DbOpen, PartlyMigratedFileGainsOnlyMissingColumnsAndKeepsDifferingOnes) {
  TempDir dir;
  auto file = dir.path() / "app.db";
  // Up to output_path, with one column under its name but another type and default.
  auto opened = open_older_file(file,
                                "ALTER TABLE translation_tasks ADD COLUMN original_path TEXT;"
                                "ALTER TABLE translation_tasks ADD COLUMN save_mode BLOB "
                                "DEFAULT 'x';"
                                "ALTER TABLE translation_tasks ADD COLUMN output_dir TEXT;"
                                "ALTER TABLE translation_tasks ADD COLUMN output_path TEXT;");
  ASSERT_TRUE(opened) << opened.error();

  RawDb raw(file);
  auto expected = kTaskColumns;
  // Index 15 is save_mode, the sixteenth column, where the old declaration stays.
  expected[15] = {"save_mode", "BLOB", "0", "'x'"};
  EXPECT_EQ(task_columns(raw), expected);
}

// engine_mode added without a default leaves the old row NULL; reading the task turns that NULL
// into "local".
TEST(DbOpen, EngineModeLeftNullByAnEarlierColumnReadsAsLocal) {
  TempDir dir;
  auto opened = open_older_file(dir.path() / "app.db",
                                "ALTER TABLE translation_tasks ADD COLUMN engine_mode TEXT;");
  ASSERT_TRUE(opened) << opened.error();
  auto task = opened->get_task("old-1");
  // Prints "no row" when the lookup succeeded but found nothing, otherwise the store's error.
  ASSERT_TRUE(task && *task) << (task ? "no row" : task.error());
  EXPECT_EQ((*task)->engine_mode, "local");
}

TEST(DbOpen, SecondOpenChangesNothing) {
  TempDir dir;
  auto file = dir.path() / "app.db";
  {
    // This first store goes out of scope at the end of the block, after two settings have been
    // changed from their defaults.
    auto first = db::TaskDatabase::open(file);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->set_config("inpaint_model", "migan"));
    ASSERT_TRUE(first->set_config("max_concurrent_tasks", "9"));
  }
  std::vector<std::vector<std::string>> schema_before;
  std::map<std::string, std::string> settings_before;
  {
    RawDb raw(file);
    schema_before = schema(raw);
    settings_before = raw.settings();
  }
  // Reopening must leave both the schema and the changed settings alone, not write defaults over
  // them.
  auto second = db::TaskDatabase::open(file);
  ASSERT_TRUE(second) << second.error();
  RawDb raw(file);
  EXPECT_EQ(schema(raw), schema_before);
  EXPECT_EQ(task_column_names(raw).size(), 24u);
  EXPECT_EQ(raw.settings(), settings_before);
  // These show the snapshot holds the changed values, so the equality above is not just defaults
  // compared with defaults.
  EXPECT_EQ(settings_before["inpaint_model"], "migan");
  EXPECT_EQ(settings_before["max_concurrent_tasks"], "9");
}

TEST(DbOpen, ParentThatIsAFileFailsWithTheSystemText) {
  TempDir dir;
  // A regular file where a directory is needed makes creating the parent directories fail; the
  // error is the system's text with its error number.
  std::ofstream(dir.path() / "plain") << "x";
  auto opened = db::TaskDatabase::open(dir.path() / "plain" / "app.db");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Not a directory (os error 20)");
}

TEST(DbOpen, UnopenableFileFailsWithSqliteText) {
  TempDir dir;
  // A directory sits at the file's own path: the parent exists, but SQLite cannot open a directory
  // as a database.
  std::filesystem::create_directories(dir.path() / "app.db");
  auto opened = db::TaskDatabase::open(dir.path() / "app.db");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "unable to open database file");
}

TEST(DbOpen, BrokenSchemaFailsWithSqliteTextAndKeepsEarlierSteps) {
  TempDir dir;
  auto file = dir.path() / "app.db";
  {
    // A view in the way of the task table: the last index of the schema cannot be made.
    RawDb raw(file);
    raw.exec("CREATE VIEW translation_tasks AS SELECT 1 AS id;");
  }
  // The open fails, and its earlier steps are not undone. The projects table stays, and app_config
  // exists but is empty, so default settings are written only after the schema is complete.
  auto opened = db::TaskDatabase::open(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "views may not be indexed");
  RawDb raw(file);
  EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'projects'"), "1");
  EXPECT_EQ(raw.value("SELECT count(*) FROM app_config"), "0");
}

// The file holds tokens and API keys: the file and the companions SQLite creates
// beside it are the owner's alone, whatever the umask says.
TEST(DbFiles, NewFileAndItsLogFilesAreOwnerOnly) {
  ::umask(0);
  // With the umask cleared just above, nothing narrows the modes from outside, so 0600 has to come
  // from the store.
  TempDir dir;
  auto file = dir.path() / "app.db";
  auto opened = db::TaskDatabase::open(file);
  ASSERT_TRUE(opened) << opened.error();
  // Writing a row makes SQLite create the -wal and -shm files, which must exist before their modes
  // mean anything.
  ASSERT_TRUE(opened->create_cloud_task("t", "p.png", "/w/t/source.png", "/w/t", "ja", "en",
                                        "model", "secret-token", false));

  ASSERT_TRUE(std::filesystem::exists(companion(file, "-wal")));
  ASSERT_TRUE(std::filesystem::exists(companion(file, "-shm")));
  // 0600 means read and write for the owner and nothing for group or others.
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(mode_of(companion(file, "-wal")), 0600);
  EXPECT_EQ(mode_of(companion(file, "-shm")), 0600);
}

TEST(DbFiles, ExistingFilesWithWiderPermissionsAreNarrowed) {
  ::umask(022);
  // Under umask 022, SQLite creates 0644 files; the asserts below establish that wider starting
  // point.
  TempDir dir;
  auto file = dir.path() / "app.db";
  RawDb earlier(file);  // stays open so that its -wal and -shm files stay on disk
  // WAL mode plus one write brings the -wal and -shm files into being.
  earlier.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
  ASSERT_EQ(mode_of(file), 0644);
  ASSERT_EQ(mode_of(companion(file, "-wal")), 0644);
  ASSERT_EQ(mode_of(companion(file, "-shm")), 0644);

  // Opening through the store narrows all three files to 0600 while the other connection still has
  // them open.
  auto opened = db::TaskDatabase::open(file);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(mode_of(companion(file, "-wal")), 0600);
  EXPECT_EQ(mode_of(companion(file, "-shm")), 0600);
}

}  // namespace
