/*
 * Keeps translation tasks, projects and settings in one SQLite file. open creates the file
 * owner-only, turns on write-ahead logging, hooks every commit for checkpointing and then migrates
 * the schema and default settings. Every statement goes through Statement: it borrows a cached
 * prepared statement from Statements, binds Param values in order and resets the statement when
 * the use ends. Row readers turn columns into TranslationTask or Project and fail on any wrong
 * type. Task writes come from the pipeline (progress batches, completion, failure) and from the
 * user (pause, resume, retry, delete, clear); settings are read with fallbacks and written all at
 * once.
 */
#include "db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <initializer_list>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "support/json_read.hpp"
#include "support/os_error.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace db {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------
// A thin layer over the SQLite C API: statements taken from the connection's cache and
// given back reset, and positional parameters bound in order as ?1, ?2, ...

// Every text we store must read back as text: a row holding invalid UTF-8 would fail
// every later listing, so such bytes are replaced before they reach the file.
class Param {
 public:
  // A Param built from nullopt or nullptr keeps Kind::Null and binds SQL NULL.
  Param(std::nullopt_t) {}
  Param(std::nullptr_t) {}
  // Forwards to the string_view constructor; a literal nullptr picks the nullptr_t overload above
  // instead.
  Param(const char* text) : Param(std::string_view(text)) {}
  Param(const std::string& text) : Param(std::string_view(text)) {}
  // Bytes that are not valid UTF-8 are replaced, so the bound text can differ from the text passed
  // in.
  Param(std::string_view text)
      : kind_(Kind::Text),
        text_(support::is_valid_utf8(text) ? std::string(text) : support::lossy_utf8(text)) {}
  // An empty optional stays Null; a present one passes through the same UTF-8 check as any other
  // text.
  Param(const std::optional<std::string>& text) {
    if (text) *this = Param(std::string_view(*text));
  }
  // There is no bool constructor: callers bind flags as std::int64_t{1} or std::int64_t{0}.
  Param(std::int64_t value) : kind_(Kind::Integer), integer_(value) {}
  // Widened to 64 bits, so both integer widths bind with sqlite3_bind_int64.
  Param(std::int32_t value) : Param(static_cast<std::int64_t>(value)) {}

  // The text stays with the parameter until the statement is reset, which clears the
  // bindings: SQLite need not copy it.
  int bind(sqlite3_stmt* statement, int index) const {
    switch (kind_) {
      case Kind::Null:
        return sqlite3_bind_null(statement, index);
      case Kind::Integer:
        return sqlite3_bind_int64(statement, index, integer_);
      case Kind::Text:
        return sqlite3_bind_text64(statement, index, text_.data(), text_.size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
    }
    // Reached only if kind_ held a value outside the three named kinds.
    return SQLITE_MISUSE;
  }

 private:
  enum class Kind { Null, Integer, Text };
  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  std::string text_;
};

// The message pointer can change with the connection's next call, so the text is copied into a
// std::string at once.
std::string error_text(sqlite3* connection) { return sqlite3_errmsg(connection); }

}  // namespace

// The store's fixed statements, each prepared on first use and kept for the life of
// the connection. Parsing a statement cost more than running it: a progress update
// spent most of its time there.
class TaskDatabase::Statements {
 public:
  explicit Statements(sqlite3* connection) : connection_(connection) {}
  // Finalizes every cached statement, whether or not it is in use, so none is left open on the
  // connection.
  ~Statements() {
    for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.statement);
  }
  // A copy would finalize the same statements twice.
  Statements(const Statements&) = delete;
  Statements& operator=(const Statements&) = delete;

  sqlite3* connection() const { return connection_; }

  // in_use is set by Statement::prepare and cleared by ~Statement; it marks an entry that a live
  // Statement holds.
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };

  // The kept statement for `sql`, prepared when first asked for. A statement still in
  // use (a query that runs a second one of the same text before it is done) gets a
  // fresh one of its own: nullptr then, with the caller preparing.
  Result<Entry*> find(std::string_view sql) {
    // TextHash and std::equal_to<> let the lookup use the string_view directly, with no
    // std::string built for it.
    auto it = entries_.find(sql);
    if (it == entries_.end()) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(connection_, sql.data(), static_cast<int>(sql.size()),
                             SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        // Finalizing a null statement does nothing, so this is harmless when the prepare left raw
        // unset.
        sqlite3_finalize(raw);
        return fail(error_text(connection_));
      }
      // The key is the cache's own copy of the text. The view may point into a temporary string,
      // such as the one add_column_if_missing builds.
      it = entries_.emplace(std::string(sql), Entry{raw, false}).first;
    }
    // nullptr is a success value, not a failure: Statement::prepare then prepares a one-off
    // statement, for example when a row reader runs the same SELECT as the query that is still
    // stepping.
    if (it->second.in_use) return nullptr;
    return &it->second;
  }

 private:
  // is_transparent opts the map into lookup by string_view while its keys are std::string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  sqlite3* connection_;
  // Keyed by the full SQL text, so two texts that differ only in whitespace become two cached
  // statements.
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
};

// Defined here because Statements is a complete type only in this file.
void TaskDatabase::FinalizeStatements::operator()(Statements* statements) const noexcept {
  delete statements;
}

// The cache is given the same connection that connection_ holds, and uses it to prepare
// statements.
TaskDatabase::TaskDatabase(Connection connection)
    : connection_(std::move(connection)),
      statements_(new Statements(connection_.get())) {}

namespace {

using Statements = TaskDatabase::Statements;

// One use of a statement: a kept one is reset and its bindings cleared when the use
// ends (a query left unreset would hold its read transaction open); a text that is not
// one of the store's fixed statements is prepared for this use alone.
class Statement {
 public:
  // Kept::No is for texts built at run time, such as ALTER TABLE, which would otherwise stay in
  // the cache for the life of the connection.
  enum class Kept { Yes, No };

  static Result<Statement> prepare(Statements& statements, std::string_view sql,
                                   std::initializer_list<Param> params = {},
                                   Kept kept = Kept::Yes) {
    sqlite3* connection = statements.connection();
    Statements::Entry* entry = nullptr;
    // With Kept::Yes, find may prepare the statement into the cache. A null entry (the statement
    // is in use) falls through to a one-off prepare below.
    if (kept == Kept::Yes) {
      auto found = statements.find(sql);
      if (!found) return fail(std::move(found.error()));
      entry = *found;
    }
    sqlite3_stmt* raw = nullptr;
    if (entry) {
      raw = entry->statement;
      // in_use is set before any bind. If a bind fails, the Statement built below still resets the
      // entry and clears the flag in its destructor.
      entry->in_use = true;
    } else if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &raw,
                                  nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return fail(error_text(connection));
    }
    // The Statement is built before binding, so the early return on a bind failure resets a cached
    // statement or finalizes a one-off.
    Statement statement(connection, raw, entry);
    // Parameters bind 1-based in list order: the third Param in the list goes to ?3.
    int index = 1;
    for (const Param& param : params) {
      if (param.bind(raw, index++) != SQLITE_OK) return fail(error_text(connection));
    }
    return statement;
  }

  // The source's pointers are nulled, so its destructor neither resets nor finalizes the moved
  // statement; Result<Statement> needs this move.
  Statement(Statement&& other) noexcept
      : connection_(other.connection_),
        statement_(std::exchange(other.statement_, nullptr)),
        entry_(std::exchange(other.entry_, nullptr)) {}
  // Move assignment is deleted; no Statement is ever reassigned.
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (!statement_) return;
    if (entry_) {
      // Resetting ends the statement's read. Clearing the bindings sets every parameter back to
      // NULL, so no pointer into a Param's text outlives this use.
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
      // Frees the entry, so the next find hands it out again instead of forcing a one-off prepare.
      entry_->in_use = false;
    } else {
      sqlite3_finalize(statement_);
    }
  }

  // true while a row is available, false once the statement has run to its end.
  Result<bool> step() {
    // Every other code, SQLITE_BUSY after the busy timeout included, becomes a failure carrying
    // the connection's message.
    int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(error_text(connection_));
  }

  // The raw statement for column reads; it is only valid while this Statement lives and sits on a
  // row.
  sqlite3_stmt* get() const { return statement_; }

 private:
  // Private, so prepare is the only way to build a Statement.
  Statement(sqlite3* connection, sqlite3_stmt* statement, Statements::Entry* entry)
      : connection_(connection), statement_(statement), entry_(entry) {}
  sqlite3* connection_;
  sqlite3_stmt* statement_;
  Statements::Entry* entry_;
};

// Runs a statement that answers no rows; answers how many rows it changed.
Result<int> execute_counted(Statements& statements, std::string_view sql,
                            std::initializer_list<Param> params = {},
                            Statement::Kept kept = Statement::Kept::Yes) {
  auto statement = Statement::prepare(statements, sql, params, kept);
  if (!statement) return fail(std::move(statement.error()));
  // A single step. If the statement answers rows, the rest are dropped when the destructor resets
  // it.
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  return sqlite3_changes(statements.connection());
}

Status execute(Statements& statements, std::string_view sql,
               std::initializer_list<Param> params = {},
               Statement::Kept kept = Statement::Kept::Yes) {
  // Failure passes through; the count is dropped.
  auto ran = execute_counted(statements, sql, params, kept);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// Every row of a query through `read`; the first row that fails fails the whole query.
template <class T>
Result<std::vector<T>> query_all(Statements& statements, std::string_view sql,
                                 std::initializer_list<Param> params,
                                 Result<T> (*read)(sqlite3_stmt*)) {
  // The Param list lives until query_all returns, so the text bound with SQLITE_STATIC stays valid
  // through every step.
  auto statement = Statement::prepare(statements, sql, params);
  if (!statement) return fail(std::move(statement.error()));
  std::vector<T> rows;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return fail(std::move(stepped.error()));
    // A query with no rows answers an empty vector, not a failure.
    if (!*stepped) return rows;
    // read sees the statement positioned on the current row and must only read its columns.
    auto row = read(statement->get());
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// The first row of a query through `read`, or none.
template <class T>
Result<std::optional<T>> query_first(Statements& statements, std::string_view sql,
                                     std::initializer_list<Param> params,
                                     Result<T> (*read)(sqlite3_stmt*)) {
  // Only the first row is stepped; any further rows are discarded when the statement is reset.
  auto statement = Statement::prepare(statements, sql, params);
  if (!statement) return fail(std::move(statement.error()));
  auto stepped = statement->step();
  if (!stepped) return fail(std::move(stepped.error()));
  // No row gives an empty optional; only a step or read error is a failure.
  if (!*stepped) return std::optional<T>{};
  auto row = read(statement->get());
  if (!row) return fail(std::move(row.error()));
  return std::optional<T>{std::move(*row)};
}

// ---------------------------------------------------------------------------------
// Reading columns. A value of the wrong storage class, NULL in a required column, an
// integer out of range or text that is not UTF-8 fails the read of the row.

std::string_view storage_class_name(int type) {
  // The default also covers SQLITE_NULL, so NULL and any unknown code are both named "Null".
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// " at index: 1, name: file_name"
std::string column_position(sqlite3_stmt* row, int index) {
  // sqlite3_column_name can return null, and then the name part is left empty.
  const char* name = sqlite3_column_name(row, index);
  return " at index: " + std::to_string(index) + ", name: " + (name ? name : "");
}

std::string invalid_column_type(sqlite3_stmt* row, int index) {
  return "Invalid column type " + std::string(storage_class_name(sqlite3_column_type(row, index))) +
         column_position(row, index);
}

Result<std::string> column_text(sqlite3_stmt* row, int index) {
  // There is no type coercion: an integer stored in a text column fails here instead of being
  // converted to text.
  if (sqlite3_column_type(row, index) != SQLITE_TEXT) return fail(invalid_column_type(row, index));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, index));
  // The length comes from sqlite3_column_bytes, so embedded NUL bytes are kept; it is asked after
  // sqlite3_column_text as SQLite requires.
  std::string text(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row, index)));
  // A single bad row fails the whole of query_all, so one bad row blocks every listing that
  // contains it.
  if (!support::is_valid_utf8(text)) {
    return fail("Invalid UTF-8 text" + column_position(row, index));
  }
  return text;
}

Result<std::optional<std::string>> column_optional_text(sqlite3_stmt* row, int index) {
  // Only SQL NULL is absent; an empty text is a present, empty string.
  if (sqlite3_column_type(row, index) == SQLITE_NULL) return std::optional<std::string>{};
  auto text = column_text(row, index);
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

Result<std::int32_t> column_i32(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) != SQLITE_INTEGER) {
    return fail(invalid_column_type(row, index));
  }
  // Read at 64 bits first, so 3000000000 fails as out of range instead of wrapping to a negative
  // value.
  std::int64_t value = sqlite3_column_int64(row, index);
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return fail("Integer " + std::to_string(value) + " is out of range" +
                column_position(row, index));
  }
  return static_cast<std::int32_t>(value);
}

// Unwraps a column read inside a row reader: the reader returns the failure as is.
#define DB_READ(target, expression)                    \
  do {                                                 \
    auto read_ = (expression);                         \
    if (!read_) return fail(std::move(read_.error())); \
    target = std::move(*read_);                        \
  } while (false)

// ---------------------------------------------------------------------------------
// Statement texts.

// The index on created_at alone serves the newest-first listing (and clear_tasks, which
// lists): without it every listing scanned and sorted the whole table. A store made by
// an older build gains it at the next open; it changes no row.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS translation_tasks (
    id TEXT PRIMARY KEY,
    file_name TEXT NOT NULL,
    source_path TEXT NOT NULL,
    status TEXT NOT NULL,
    progress INTEGER NOT NULL DEFAULT 0,
    stage_message TEXT NOT NULL DEFAULT '',
    error_message TEXT,
    source_lang TEXT NOT NULL,
    target_lang TEXT NOT NULL,
    inpainted_path TEXT,
    project_json_path TEXT,
    work_dir TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    task_id TEXT,
    name TEXT NOT NULL,
    file_name TEXT NOT NULL,
    project_json_path TEXT NOT NULL,
    source_image_path TEXT,
    work_dir TEXT NOT NULL,
    source_lang TEXT,
    target_lang TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS app_config (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_projects_task_id ON projects(task_id);
CREATE INDEX IF NOT EXISTS idx_projects_updated_at ON projects(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_tasks_status_created ON translation_tasks(status, created_at);
CREATE INDEX IF NOT EXISTS idx_tasks_created_at ON translation_tasks(created_at);
)";

// Columns that later versions added to translation_tasks, in their final order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kAddedTaskColumns{{
    {"original_path", "TEXT"},
    {"save_mode", "TEXT"},
    {"output_dir", "TEXT"},
    {"output_path", "TEXT"},
    {"is_batch", "INTEGER NOT NULL DEFAULT 0"},
    {"engine_mode", "TEXT NOT NULL DEFAULT 'local'"},
    {"cloud_task_id", "TEXT"},
    {"model_key", "TEXT"},
    {"cloud_access_token", "TEXT"},
    {"ignore_product", "INTEGER"},
}};

using Setting = std::pair<std::string_view, std::string_view>;
// Inserted before migrate_deepl_config runs, so its reads find deepl_mode and the free key
// present. INSERT OR IGNORE keeps any value already stored.
constexpr std::array<Setting, 6> kDefaultSettingsBeforeDeepl{{
    {"max_concurrent_tasks", "5"},
    {"deepl_enabled", "false"},
    {"deepl_api_key", ""},
    {"deepl_mode", "off"},
    {"deepl_free_api_key", ""},
    {"deepl_pro_api_key", ""},
}};
// Inserted after the DeepL migration, under the same rule: an existing value is kept.
constexpr std::array<Setting, 3> kDefaultSettingsAfterDeepl{{
    {"google_translate_enabled", "false"},
    {"google_translate_api_key", ""},
    {"inpaint_model", "lama"},
}};

// With OR IGNORE, reopening the store never resets a key the user has already set.
constexpr std::string_view kInsertDefaultSetting =
    "INSERT OR IGNORE INTO app_config (key, value) VALUES (?1, ?2)";

// The column order is the order of the indexes row_to_task reads, from id at 0 to ignore_product
// at 23; the two must change together.
#define TASK_SELECT                                                                    \
  "SELECT id, file_name, source_path, status, progress, stage_message,\n"              \
  "       error_message, source_lang, target_lang, inpainted_path,\n"                  \
  "       project_json_path, work_dir, created_at, updated_at,\n"                      \
  "       original_path, save_mode, output_dir, output_path, is_batch,\n"              \
  "       engine_mode, cloud_task_id, model_key, cloud_access_token, ignore_product\n" \
  "FROM translation_tasks"

// Twenty-four placeholders, matching insert_task's parameter list in order.
constexpr std::string_view kInsertTask =
    "INSERT INTO translation_tasks (\n"
    "    id, file_name, source_path, status, progress, stage_message,\n"
    "    error_message, source_lang, target_lang, inpainted_path,\n"
    "    project_json_path, work_dir, created_at, updated_at,\n"
    "    original_path, save_mode, output_dir, output_path, is_batch,\n"
    "    engine_mode, cloud_task_id, model_key, cloud_access_token, ignore_product\n"
    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
    "?18, ?19, ?20, ?21, ?22, ?23, ?24)";

// Linked projects keep their rows, lose their task_id, and have updated_at refreshed.
constexpr std::string_view kDetachProjects =
    "UPDATE projects SET task_id = NULL, updated_at = ?1 WHERE task_id = ?2";
constexpr std::string_view kDeleteTask = "DELETE FROM translation_tasks WHERE id = ?1";
// Shared by pause_task and mark_task_paused_from_pipeline. It has no status condition, so it
// pauses whatever status the row holds.
constexpr std::string_view kPauseTask =
    "UPDATE translation_tasks SET status = ?1, stage_message = ?2, updated_at = ?3 WHERE id = ?4";

// The column order matches row_to_project's indexes 0 to 10.
#define PROJECT_SELECT                                                                    \
  "SELECT id, task_id, name, file_name, project_json_path, source_image_path, work_dir, " \
  "source_lang, target_lang, created_at, updated_at FROM projects"

std::string task_not_found(std::string_view id) { return "Task not found: " + std::string(id); }

// Keeps absence as absence; a present text is passed through lossy_utf8.
std::optional<std::string> lossy(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return support::lossy_utf8(*text);
}

// Only ASCII A to Z are lowered; every other byte, including those of multibyte UTF-8, is left as
// it is.
std::string lowercase_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// For example, " Pro " becomes "pro".
std::string trimmed_lower(std::string_view text) { return lowercase_ascii(support::trim(text)); }

// Decimal signed 32-bit text exactly as stored: an optional sign, then digits only.
// The texts are the ones the settings page has always shown for a bad stored limit.
Result<std::int32_t> parse_i32(std::string_view text) {
  // No trimming: "5" gives 5 and "+7" gives 7, while " 5", "-" and "" all fail.
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return fail("invalid digit found in string");
  }
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // A negative number is accumulated downward, so "-2147483648" fits. Accumulating 2147483648
    // upward would pass the maximum before the sign was applied.
    value = value * 10 + (negative ? -(c - '0') : (c - '0'));
    // value is 64-bit and checked after every digit, so one more digit (at most about 2.1e10) can
    // never overflow it.
    if (value > std::numeric_limits<std::int32_t>::max()) {
      return fail("number too large to fit in target type");
    }
    if (value < std::numeric_limits<std::int32_t>::min()) {
      return fail("number too small to fit in target type");
    }
  }
  return static_cast<std::int32_t>(value);
}

// Creating the database file ourselves, before SQLite does, so that it never exists
// with wider permissions: it holds access tokens and API keys. SQLite gives the -wal,
// -shm and -journal files the database file's permissions when it creates them;
// leftovers from an earlier run are narrowed here too. Failures are left for SQLite to
// report in its own words when it opens the file.
void restrict_to_owner(const fs::path& path) {
  // An existing file is opened first without O_CREAT, so its mode is read and narrowed rather than
  // the file being recreated.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    // With O_EXCL, if another process creates the file in between, this open fails and nothing
    // here changes it.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd >= 0) {
    struct stat info {};
    // Only a regular file is changed; a directory or device at the path keeps its mode.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      // The umask may have narrowed a new file further than the owner's read and write.
      if (created) {
        ::fchmod(fd, 0600);
      } else if ((info.st_mode & 077) != 0) {
        ::fchmod(fd, info.st_mode & 0700);
      }
    }
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path companion = path;
    companion += suffix;
    struct stat info {};
    // Only regular companions that grant group or others any permission bit are narrowed. For
    // example, mode 0644 masked with 0700 gives 0600.
    if (::stat(companion.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & 077) != 0) {
      ::chmod(companion.c_str(), info.st_mode & 0700);
    }
  }
}

// Write-ahead logging: a progress update appends one frame to the log instead of
// rewriting pages through a rollback journal. With synchronous = NORMAL every commit is
// in the log before it is reported, so a crash of the application (or a kill) keeps
// every stored row and the file can never be left corrupt; only a power cut can roll
// back the last commits since the log was last synced. FULL would sync each progress
// line, thirty times the cost, and hold the store's lock that much longer. The busy
// timeout covers a second process that has the same file open for a moment.
constexpr std::string_view kConnectionSettings =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;";
constexpr int kBusyTimeoutMillis = 5000;

// Replaces SQLite's automatic checkpoint: see LogCheckpoint.
int note_commit(void* checkpoint, sqlite3* connection, const char* schema, int frames) {
  // Records the log's length in frames after this commit. From kInCommitFrames frames on, a
  // passive checkpoint runs right here on the committing connection, without waiting for readers.
  static_cast<LogCheckpoint*>(checkpoint)->note(frames);
  if (frames >= LogCheckpoint::kInCommitFrames) {
    sqlite3_wal_checkpoint_v2(connection, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // A WAL hook must answer SQLITE_OK.
  return SQLITE_OK;
}

Status exec_batch(sqlite3* connection, std::string_view sql) {
  // Copied into a std::string because sqlite3_exec needs NUL-terminated text and a string_view
  // need not end in NUL.
  std::string text(sql);
  char* message = nullptr;
  // Runs each statement in the text in order and stops at the first error.
  if (sqlite3_exec(connection, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocates the message, so it is copied before sqlite3_free; the connection's own
    // message stands in when none was given.
    std::string error = message ? message : error_text(connection);
    sqlite3_free(message);
    return fail(std::move(error));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------
// Status and records

TaskStatus TaskStatus::from_str(std::string_view text) {
  // Tries each value from Queued to Paused by number. Unknown text reads back as Pending, so a
  // status of "cancelled" would be claimed as waiting work.
  for (std::uint8_t v = Queued; v <= Paused; ++v) {
    TaskStatus status(static_cast<Value>(v));
    if (status.name() == text) return status;
  }
  return Pending;
}

std::string_view TaskStatus::name() const {
  switch (value_) {
    case Queued:
      return "queued";
    case Pending:
      return "pending";
    case Running:
      return "running";
    case Ocr:
      return "ocr";
    case Mask:
      return "mask";
    case Inpaint:
      return "inpaint";
    case Translate:
      return "translate";
    case Layout:
      return "layout";
    case Completed:
      return "completed";
    case Failed:
      return "failed";
    case Paused:
      return "paused";
  }
  // Reached only for a value no case names.
  return "pending";
}

// A filter text that matches none of the five names selects everything, just like no filter; for
// example, "done" matches every status.
bool task_matches_queue_filter(TaskStatus status, std::optional<std::string_view> filter) {
  if (!filter) return true;
  if (*filter == "queued") return status.is_waiting();
  if (*filter == "running") return status.is_active();
  if (*filter == "completed") return status == TaskStatus::Completed;
  if (*filter == "failed") return status == TaskStatus::Failed;
  if (*filter == "paused") return status == TaskStatus::Paused;
  return true;
}

// The column indexes follow TASK_SELECT's order.
Result<TranslationTask> row_to_task(sqlite3_stmt* row) {
  TranslationTask task;
  DB_READ(task.id, column_text(row, 0));
  DB_READ(task.file_name, column_text(row, 1));
  DB_READ(task.source_path, column_text(row, 2));
  std::string status;
  DB_READ(status, column_text(row, 3));
  // An unknown stored status becomes Pending rather than failing the row.
  task.status = TaskStatus::from_str(status);
  DB_READ(task.progress, column_i32(row, 4));
  DB_READ(task.stage_message, column_text(row, 5));
  DB_READ(task.error_message, column_optional_text(row, 6));
  DB_READ(task.source_lang, column_text(row, 7));
  DB_READ(task.target_lang, column_text(row, 8));
  DB_READ(task.inpainted_path, column_optional_text(row, 9));
  DB_READ(task.project_json_path, column_optional_text(row, 10));
  DB_READ(task.work_dir, column_text(row, 11));
  DB_READ(task.created_at, column_text(row, 12));
  DB_READ(task.updated_at, column_text(row, 13));
  DB_READ(task.original_path, column_optional_text(row, 14));
  DB_READ(task.save_mode, column_optional_text(row, 15));
  DB_READ(task.output_dir, column_optional_text(row, 16));
  DB_READ(task.output_path, column_optional_text(row, 17));
  std::int32_t is_batch = 0;
  DB_READ(is_batch, column_i32(row, 18));
  // Any non-zero stored integer counts as true.
  task.is_batch = is_batch != 0;
  // Rows from before engine modes existed, or damaged ones, still run locally.
  auto engine_mode = column_text(row, 19);
  // engine_mode is the only column whose failed read does not fail the row.
  task.engine_mode = engine_mode ? std::move(*engine_mode) : "local";
  DB_READ(task.cloud_task_id, column_optional_text(row, 20));
  DB_READ(task.model_key, column_optional_text(row, 21));
  DB_READ(task.cloud_access_token, column_optional_text(row, 22));
  // NULL keeps ignore_product absent; a stored 0 or 1 gives false or true.
  if (sqlite3_column_type(row, 23) != SQLITE_NULL) {
    std::int32_t flag = 0;
    DB_READ(flag, column_i32(row, 23));
    task.ignore_product = flag != 0;
  }
  return task;
}

Result<Project> row_to_project(sqlite3_stmt* row) {
  Project project;
  DB_READ(project.id, column_text(row, 0));
  DB_READ(project.task_id, column_optional_text(row, 1));
  DB_READ(project.name, column_text(row, 2));
  DB_READ(project.file_name, column_text(row, 3));
  DB_READ(project.project_json_path, column_text(row, 4));
  DB_READ(project.source_image_path, column_optional_text(row, 5));
  DB_READ(project.work_dir, column_text(row, 6));
  DB_READ(project.source_lang, column_optional_text(row, 7));
  DB_READ(project.target_lang, column_optional_text(row, 8));
  DB_READ(project.created_at, column_text(row, 9));
  DB_READ(project.updated_at, column_text(row, 10));
  return project;
}

// ---------------------------------------------------------------------------------
// JSON forms

namespace {

// Records read from the store hold valid UTF-8 already: the text is only looked at, and
// rebuilt only when a record made elsewhere holds bad bytes.
nlohmann::ordered_json json_text(const std::string& text) {
  return support::is_valid_utf8(text) ? text : support::lossy_utf8(text);
}

nlohmann::ordered_json json_text(const std::optional<std::string>& text) {
  // An absent text becomes JSON null.
  if (!text) return nullptr;
  return json_text(*text);
}

}  // namespace

// A status is written as its stored name, for example "paused".
void to_json(nlohmann::ordered_json& out, TaskStatus status) { out = std::string(status.name()); }

void to_json(nlohmann::ordered_json& out, const TranslationTask& task) {
  // ordered_json keeps insertion order, so the keys appear in the order they are assigned below.
  out = nlohmann::ordered_json::object();
  out["id"] = json_text(task.id);
  out["fileName"] = json_text(task.file_name);
  out["sourcePath"] = json_text(task.source_path);
  out["status"] = task.status;
  out["progress"] = task.progress;
  out["stageMessage"] = json_text(task.stage_message);
  out["errorMessage"] = json_text(task.error_message);
  out["sourceLang"] = json_text(task.source_lang);
  out["targetLang"] = json_text(task.target_lang);
  out["inpaintedPath"] = json_text(task.inpainted_path);
  out["projectJsonPath"] = json_text(task.project_json_path);
  out["workDir"] = json_text(task.work_dir);
  out["createdAt"] = json_text(task.created_at);
  out["updatedAt"] = json_text(task.updated_at);
  out["originalPath"] = json_text(task.original_path);
  out["saveMode"] = json_text(task.save_mode);
  out["outputDir"] = json_text(task.output_dir);
  out["outputPath"] = json_text(task.output_path);
  out["isBatch"] = task.is_batch;
  out["engineMode"] = json_text(task.engine_mode);
  out["cloudTaskId"] = json_text(task.cloud_task_id);
  out["modelKey"] = json_text(task.model_key);
  // A secret: the UI has it already when it creates the task and never needs it back.
  out["cloudAccessToken"] = nullptr;
  // Absent gives null; a present flag gives a JSON boolean.
  out["ignoreProduct"] =
      task.ignore_product ? nlohmann::ordered_json(*task.ignore_product) : nullptr;
}

void to_json(nlohmann::ordered_json& out, const Project& project) {
  out = nlohmann::ordered_json::object();
  out["id"] = json_text(project.id);
  out["taskId"] = json_text(project.task_id);
  out["name"] = json_text(project.name);
  out["fileName"] = json_text(project.file_name);
  out["projectJsonPath"] = json_text(project.project_json_path);
  out["sourceImagePath"] = json_text(project.source_image_path);
  out["workDir"] = json_text(project.work_dir);
  out["sourceLang"] = json_text(project.source_lang);
  out["targetLang"] = json_text(project.target_lang);
  out["createdAt"] = json_text(project.created_at);
  out["updatedAt"] = json_text(project.updated_at);
}

// Leaves out deepl_enabled and deepl_api_key; only set_app_config writes those rows.
void to_json(nlohmann::ordered_json& out, const AppConfig& config) {
  out = nlohmann::ordered_json::object();
  out["maxConcurrentTasks"] = config.max_concurrent_tasks;
  out["deeplMode"] = json_text(config.deepl_mode);
  out["deeplFreeApiKey"] = json_text(config.deepl_free_api_key);
  out["deeplProApiKey"] = json_text(config.deepl_pro_api_key);
  out["googleTranslateEnabled"] = config.google_translate_enabled;
  out["googleTranslateApiKey"] = json_text(config.google_translate_api_key);
  out["inpaintModel"] = json_text(config.inpaint_model);
}

namespace {

// The seven keys to_json writes for an AppConfig, each paired with the member it fills and the
// reader for that member's type.
constexpr std::array<json_read::Field<AppConfig>, 7> kConfigFields{{
    {"maxConcurrentTasks", true, json_read::into<&AppConfig::max_concurrent_tasks, json_read::read_i32>},
    {"deeplMode", true, json_read::into<&AppConfig::deepl_mode, json_read::read_string>},
    {"deeplFreeApiKey", true, json_read::into<&AppConfig::deepl_free_api_key, json_read::read_string>},
    {"deeplProApiKey", true, json_read::into<&AppConfig::deepl_pro_api_key, json_read::read_string>},
    {"googleTranslateEnabled", true,
     json_read::into<&AppConfig::google_translate_enabled, json_read::read_bool>},
    {"googleTranslateApiKey", true,
     json_read::into<&AppConfig::google_translate_api_key, json_read::read_string>},
    {"inpaintModel", true, json_read::into<&AppConfig::inpaint_model, json_read::read_string>},
}};

}  // namespace

Result<AppConfig> read_app_config(const nlohmann::json& value,
                                  const std::vector<json_read::DuplicateKey>& duplicates,
                                  const std::string& pointer) {
  // The duplicate list and the pointer are passed to read_record unchanged.
  return json_read::read_record(value, "AppConfig", kConfigFields, duplicates, pointer);
}

// ---------------------------------------------------------------------------------
// Opening and migration

Result<TaskDatabase> TaskDatabase::open(const std::filesystem::path& path) {
  // The parent folder is created so the open does not fail for a missing folder; a bare file name
  // has no parent and skips this.
  if (path.has_parent_path()) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error) return fail(support::error_code_text(error));
  }
  // Runs before SQLite opens the file, so the file already exists with owner-only permissions when
  // SQLite first touches it.
  restrict_to_owner(path);

  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle is taken into Connection before rc is checked, because sqlite3_open_v2 can hand
  // back a handle even when it fails, and that handle must be closed too.
  Connection connection(raw);
  // The handle's message is used when there is a handle; otherwise the text for the return code.
  if (rc != SQLITE_OK) return fail(raw ? error_text(raw) : sqlite3_errstr(rc));
  sqlite3_busy_timeout(raw, kBusyTimeoutMillis);
  // Write-ahead logging is set before the migration, so the schema writes already go to the log.
  if (auto set = exec_batch(raw, kConnectionSettings); !set) return fail(set.error());

  TaskDatabase database(std::move(connection));
  // Kept on the heap, so moving the TaskDatabase out of open leaves the address handed to the hook
  // valid.
  database.log_checkpoint_ = std::make_shared<LogCheckpoint>(path);
  sqlite3_wal_hook(raw, note_commit, database.log_checkpoint_.get());
  // Migration runs last, with the hook in place, so its commits are counted too.
  if (auto migrated = database.migrate(); !migrated) return fail(migrated.error());
  return database;
}

void LogCheckpoint::run_if_due() {
  if (!due()) return;
  // try_to_lock: while one checkpoint runs, a second caller returns at once instead of waiting.
  std::unique_lock running(running_, std::try_to_lock);
  if (!running.owns_lock()) return;
  // The checkpoint runs on a connection of its own, opened and closed here, not on the store's
  // connection.
  sqlite3* connection = nullptr;
  // A connection finds the log only once it has read the file; a checkpoint before that
  // does nothing.
  if (sqlite3_open_v2(file_.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(connection, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK) {
    // Once every frame is copied, the next commit starts the log afresh and notes its
    // new length.
    if (sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) ==
        SQLITE_OK) {
      // The frame count is reset only when the checkpoint succeeds; after a failure it stays as it
      // was.
      frames_.store(0, std::memory_order_relaxed);
    }
  }
  // Closing a null handle does nothing; this also closes a handle whose open failed.
  sqlite3_close_v2(connection);
}

Status TaskDatabase::checkpoint() {
  sqlite3* c = connection_.get();
  // TRUNCATE copies every frame back and empties the log file.
  if (sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
    return fail(error_text(c));
  }
  return {};
}

// The steps are schema, added columns, first defaults, DeepL migration, then the remaining
// defaults. There is no transaction: a failure leaves the earlier steps applied, and the next open
// repeats them, since each step can be rerun.
Status TaskDatabase::migrate() {
  Statements& c = *statements_;
  if (auto created = exec_batch(c.connection(), kSchema); !created) return created;
  for (const auto& [column, definition] : kAddedTaskColumns) {
    // Each column is checked separately, so a store missing only the last few columns gains just
    // those.
    if (auto added = add_column_if_missing(std::string(column), std::string(definition)); !added) {
      return added;
    }
  }
  for (const auto& [key, value] : kDefaultSettingsBeforeDeepl) {
    if (auto inserted = execute(c, kInsertDefaultSetting, {key, value}); !inserted) return inserted;
  }
  // Runs between the two groups of defaults, so the DeepL rows it reads already exist.
  if (auto moved = migrate_deepl_config(); !moved) return moved;
  for (const auto& [key, value] : kDefaultSettingsAfterDeepl) {
    if (auto inserted = execute(c, kInsertDefaultSetting, {key, value}); !inserted) return inserted;
  }
  return {};
}

Status TaskDatabase::add_column_if_missing(const std::string& column,
                                           const std::string& definition) {
  static constexpr std::string_view kTable = "translation_tasks";
  Statements& c = *statements_;
  {
    auto info = Statement::prepare(c, "PRAGMA table_info(" + std::string(kTable) + ")");
    if (!info) return fail(std::move(info.error()));
    while (true) {
      auto stepped = info->step();
      if (!stepped) return fail(std::move(stepped.error()));
      if (!*stepped) break;
      // Column 1 of table_info holds the name. A name that cannot be read counts as a mismatch,
      // not as an error.
      auto name = column_text(info->get(), 1);
      // The comparison is exact and case-sensitive.
      if (name && *name == column) return {};
    }
  }
  // Kept::No, so this ALTER text, which runs only once, is not added to the cache.
  return execute(c,
                 "ALTER TABLE " + std::string(kTable) + " ADD COLUMN " + column + " " + definition,
                 {}, Statement::Kept::No);
}

// ---------------------------------------------------------------------------------
// Task rows

namespace {

// Inserts a new task's row and answers the record as built: a new task is never read
// back.
Result<TranslationTask> insert_task(Statements& c, TranslationTask t) {
  // An absent flag binds NULL; true and false bind 1 and 0.
  Param ignore_product =
      t.ignore_product ? Param(std::int64_t{*t.ignore_product ? 1 : 0}) : Param(nullptr);
  // The parameters are in the same order as kInsertTask's ?1 to ?24.
  auto inserted = execute(c, kInsertTask,
                          {t.id,
                           t.file_name,
                           t.source_path,
                           t.status.name(),
                           t.progress,
                           t.stage_message,
                           t.error_message,
                           t.source_lang,
                           t.target_lang,
                           t.inpainted_path,
                           t.project_json_path,
                           t.work_dir,
                           t.created_at,
                           t.updated_at,
                           t.original_path,
                           t.save_mode,
                           t.output_dir,
                           t.output_path,
                           std::int64_t{t.is_batch ? 1 : 0},
                           t.engine_mode,
                           t.cloud_task_id,
                           t.model_key,
                           t.cloud_access_token,
                           ignore_product});
  if (!inserted) return fail(std::move(inserted.error()));
  // The record as built is returned, with its timestamps and lossy texts matching what the row now
  // holds.
  return t;
}

// The common part of a new task's record; the texts are kept as they will read back.
TranslationTask new_task(const std::string& id, const std::string& file_name,
                         const std::string& source_path, const std::string& work_dir,
                         const std::string& source_lang, const std::string& target_lang) {
  TranslationTask task;
  task.id = support::lossy_utf8(id);
  task.file_name = support::lossy_utf8(file_name);
  task.source_path = support::lossy_utf8(source_path);
  // Every new task starts queued with progress 0, whichever creator builds it.
  task.status = TaskStatus::Queued;
  task.progress = 0;
  task.source_lang = support::lossy_utf8(source_lang);
  task.target_lang = support::lossy_utf8(target_lang);
  task.work_dir = support::lossy_utf8(work_dir);
  // A single timestamp serves both created_at and updated_at.
  task.created_at = support::now_rfc3339_utc();
  task.updated_at = task.created_at;
  return task;
}

}  // namespace

Result<TranslationTask> TaskDatabase::create_task_internal(
    const std::string& id, const std::string& file_name, const std::string& source_path,
    const std::string& work_dir, const std::string& source_lang, const std::string& target_lang,
    const std::optional<std::string>& original_path, const std::optional<std::string>& save_mode,
    const std::optional<std::string>& output_dir, bool is_batch) {
  TranslationTask task = new_task(id, file_name, source_path, work_dir, source_lang, target_lang);
  task.original_path = lossy(original_path);
  task.save_mode = lossy(save_mode);
  task.output_dir = lossy(output_dir);
  task.is_batch = is_batch;
  // Local tasks store no model key, token or cloud id.
  task.engine_mode = "local";
  return insert_task(*statements_, std::move(task));
}

// A single cloud task: it records no original path, save mode or output folder, and is_batch keeps
// its default.
Result<TranslationTask> TaskDatabase::create_cloud_task(
    const std::string& id, const std::string& file_name, const std::string& source_path,
    const std::string& work_dir, const std::string& source_lang, const std::string& target_lang,
    const std::string& model_key, const std::string& access_token, bool ignore_product) {
  TranslationTask task = new_task(id, file_name, source_path, work_dir, source_lang, target_lang);
  task.engine_mode = "cloud";
  task.model_key = support::lossy_utf8(model_key);
  task.cloud_access_token = support::lossy_utf8(access_token);
  task.ignore_product = ignore_product;
  return insert_task(*statements_, std::move(task));
}

// A cloud batch task, which records its original path, save mode and output folder like a local
// batch task.
Result<TranslationTask> TaskDatabase::create_cloud_batch_task(
    const std::string& id, const std::string& file_name, const std::string& source_path,
    const std::string& work_dir, const std::string& source_lang, const std::string& target_lang,
    const std::string& model_key, const std::string& access_token, bool ignore_product,
    const std::string& original_path, const std::string& save_mode,
    const std::optional<std::string>& output_dir) {
  TranslationTask task = new_task(id, file_name, source_path, work_dir, source_lang, target_lang);
  task.original_path = support::lossy_utf8(original_path);
  task.save_mode = support::lossy_utf8(save_mode);
  task.output_dir = lossy(output_dir);
  task.is_batch = true;
  task.engine_mode = "cloud";
  task.model_key = support::lossy_utf8(model_key);
  task.cloud_access_token = support::lossy_utf8(access_token);
  task.ignore_product = ignore_product;
  return insert_task(*statements_, std::move(task));
}

Result<std::optional<TranslationTask>> TaskDatabase::get_task(const std::string& id) {
  return query_first<TranslationTask>(*statements_, TASK_SELECT " WHERE id = ?1", {id},
                                      row_to_task);
}

// In SQLite a negative LIMIT means no limit and 0 means no rows. The created_at index serves this
// ordering.
const std::string_view kListTasksSql = TASK_SELECT " ORDER BY created_at DESC LIMIT ?1";

// The statuses of TaskStatus::is_active, as stored.
#define ACTIVE_STATUSES "('running', 'ocr', 'mask', 'inpaint', 'translate', 'layout')"

// Newest first, with no limit.
const std::string_view kListActiveTasksSql =
    TASK_SELECT " WHERE status IN " ACTIVE_STATUSES " ORDER BY created_at DESC";

Result<std::vector<TranslationTask>> TaskDatabase::list_tasks(std::int32_t limit) {
  return query_all<TranslationTask>(*statements_, kListTasksSql, {limit}, row_to_task);
}

Result<std::vector<TranslationTask>> TaskDatabase::list_active_tasks() {
  return query_all<TranslationTask>(*statements_, kListActiveTasksSql, {}, row_to_task);
}

Result<std::optional<TranslationTask>> TaskDatabase::claim_next_queued_task() {
  sqlite3* c = connection_.get();
  // The read and the update are one write transaction: a second instance of the
  // application with the same store cannot claim the same task in between.
  if (auto begun = exec_batch(c, "BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  // Takes the oldest waiting task; both 'queued' and 'pending' count as waiting.
  auto next = query_first<TranslationTask>(*statements_,
                                           TASK_SELECT
                                           "\nWHERE status IN ('queued', 'pending')\n"
                                           "ORDER BY created_at ASC\n"
                                           "LIMIT 1",
                                           {}, row_to_task);
  if (next && *next) {
    // update_task_progress runs inside this same transaction. The row it finds is waiting, so its
    // paused guard passes and the row becomes running with progress 0 and stage "Queued".
    if (auto started = update_task_progress((*next)->id, TaskStatus::Running, 0, "Queued"); !started) {
      next = fail(std::move(started.error()));
    }
  }
  // When no task is found, the optional is empty but the Result still succeeds, so the empty
  // transaction goes on to commit.
  if (!next) {
    (void)exec_batch(c, "ROLLBACK");
    return next;
  }
  // A failed COMMIT is followed by a rollback, so the connection is not left inside an open
  // transaction.
  if (auto committed = exec_batch(c, "COMMIT"); !committed) {
    (void)exec_batch(c, "ROLLBACK");
    return fail(committed.error());
  }
  return next;
}

Result<std::int32_t> TaskDatabase::count_running_tasks() {
  auto count = query_first<std::int32_t>(
      *statements_,
      "SELECT COUNT(*) FROM translation_tasks WHERE status IN " ACTIVE_STATUSES,
      {}, [](sqlite3_stmt* row) { return column_i32(row, 0); });
  if (!count) return fail(std::move(count.error()));
  // COUNT(*) always answers one row; value_or(0) covers the case where none comes back.
  return count->value_or(0);
}

namespace {

// The paused guard: true when the task exists and is paused, so the write is skipped.
Result<bool> is_paused(TaskDatabase& database, const std::string& id) {
  // A missing task counts as not paused, so the write goes ahead and simply changes no row.
  auto task = database.get_task(id);
  if (!task) return fail(std::move(task.error()));
  return task->has_value() && (*task)->status == TaskStatus::Paused;
}

}  // namespace

// Apart from a paused task, the update applies whatever the row's status is.
Status TaskDatabase::update_task_progress(const std::string& id, TaskStatus status,
                                          std::int32_t progress, const std::string& stage_message) {
  auto paused = is_paused(*this, id);
  if (!paused) return fail(std::move(paused.error()));
  if (*paused) return {};
  return execute(*statements_,
                 "UPDATE translation_tasks\n"
                 "SET status = ?1, progress = ?2, stage_message = ?3, updated_at = ?4\n"
                 "WHERE id = ?5",
                 {status.name(), progress, stage_message, support::now_rfc3339_utc(), id});
}

// Only status, error text and updated_at change; progress and stage_message keep their last
// values.
Status TaskDatabase::mark_task_failed(const std::string& id, const std::string& error_message) {
  auto paused = is_paused(*this, id);
  if (!paused) return fail(std::move(paused.error()));
  if (*paused) return {};
  return execute(*statements_,
                 "UPDATE translation_tasks\n"
                 "SET status = ?1, error_message = ?2, updated_at = ?3\n"
                 "WHERE id = ?4",
                 {"failed", error_message, support::now_rfc3339_utc(), id});
}

namespace {

// Each write runs only while the task is active, so that a paused run (or one whose task
// has ended) cannot undo the status; no active task ever writes a status outside that
// class, so every line of a batch that finds its task active leaves it active.
constexpr std::string_view kRunProgress =
    "UPDATE translation_tasks\n"
    "SET status = ?1, progress = ?2, stage_message = ?3, updated_at = ?4\n"
    "WHERE id = ?5 AND status IN ('running', 'ocr', 'mask', 'inpaint', 'translate', 'layout')";
constexpr std::string_view kTaskStatus = "SELECT status FROM translation_tasks WHERE id = ?1";

// Ends the open transaction: committed when `result` holds, else rolled back.
template <class T>
Result<T> finish_transaction(Statements& c, Result<T> result) {
  // The result's value is kept through the commit; a failed commit becomes the failure that is
  // returned.
  if (result) {
    if (auto committed = execute(c, "COMMIT"); !committed) {
      (void)execute(c, "ROLLBACK");
      return fail(std::move(committed.error()));
    }
    return result;
  }
  (void)execute(c, "ROLLBACK");
  return result;
}

}  // namespace

Result<ProgressWritten> TaskDatabase::write_run_progress(const std::string& id,
                                                         std::span<const ProgressUpdate> updates) {
  // An empty batch answers Stored without touching the store.
  if (updates.empty()) return ProgressWritten::Stored;
  Statements& c = *statements_;
  // BEGIN IMMEDIATE takes the write lock before the first line, so the whole batch becomes a
  // single commit.
  if (auto begun = execute(c, "BEGIN IMMEDIATE"); !begun) return fail(std::move(begun.error()));
  // Every line in the batch gets the same updated_at.
  std::string now = support::now_rfc3339_utc();
  auto written = [&]() -> Result<ProgressWritten> {
    for (const ProgressUpdate& update : updates) {
      auto changed = execute_counted(
          c, kRunProgress, {update.status.name(), update.progress, update.stage_message, now, id});
      if (!changed) return fail(std::move(changed.error()));
      if (*changed > 0) continue;
      // Only a line that changed nothing needs to know why.
      auto status = query_first<std::string>(c, kTaskStatus, {id},
                                             [](sqlite3_stmt* row) { return column_text(row, 0); });
      if (!status) return fail(std::move(status.error()));
      // For example, if the user paused the task before this batch, its first line changes
      // nothing, the status read finds the row, and NotActive is answered. A success like this
      // still commits, so any lines already written stay.
      return *status ? ProgressWritten::NotActive : ProgressWritten::NoTask;
    }
    return ProgressWritten::Stored;
  }();
  return finish_transaction(c, std::move(written));
}

// There is no status condition or paused guard here. The access token is cleared along with the
// error and stage text, and progress becomes 100.
Status TaskDatabase::mark_task_completed(const std::string& id, const std::string& inpainted_path,
                                         const std::string& project_json_path) {
  return execute(*statements_,
                 "UPDATE translation_tasks\n"
                 "SET status = ?1, progress = 100, stage_message = '', error_message = NULL,\n"
                 "    cloud_access_token = NULL,\n"
                 "    inpainted_path = ?2, project_json_path = ?3, updated_at = ?4\n"
                 "WHERE id = ?5",
                 {"completed", inpainted_path, project_json_path, support::now_rfc3339_utc(), id});
}

// The stage text is stored as stage_message, which pause_task later answers for a task that is
// already paused.
Status TaskDatabase::mark_task_paused_from_pipeline(const std::string& id,
                                                    const std::string& stage) {
  return execute(*statements_, kPauseTask, {"paused", stage, support::now_rfc3339_utc(), id});
}

// There is no status condition; only the cloud id and updated_at change.
Status TaskDatabase::set_cloud_task_id(const std::string& id, const std::string& cloud_task_id) {
  return execute(*statements_,
                 "UPDATE translation_tasks SET cloud_task_id = ?1, updated_at = ?2 WHERE id = ?3",
                 {cloud_task_id, support::now_rfc3339_utc(), id});
}

Status TaskDatabase::update_task_output_path(const std::string& id,
                                             const std::string& output_path) {
  return execute(*statements_,
                 "UPDATE translation_tasks SET output_path = ?1, updated_at = ?2 WHERE id = ?3",
                 {output_path, support::now_rfc3339_utc(), id});
}

// ---------------------------------------------------------------------------------
// Transitions the user asks for

namespace {

// A missing task fails with "Task not found: <id>".
Result<TranslationTask> require_task(TaskDatabase& database, const std::string& id) {
  auto task = database.get_task(id);
  if (!task) return fail(std::move(task.error()));
  if (!*task) return fail(task_not_found(id));
  return std::move(**task);
}

// Detaches the task's projects, then removes its row; two statements, no transaction.
Status remove_task_row(Statements& c, const std::string& id, const std::string& now) {
  // Projects are detached first; if the delete then fails, they stay detached from a row that
  // still exists.
  if (auto detached = execute(c, kDetachProjects, {now, id}); !detached) return detached;
  return execute(c, kDeleteTask, {id});
}

}  // namespace

Result<std::string> TaskDatabase::pause_task(const std::string& id) {
  auto task = require_task(*this, id);
  if (!task) return fail(std::move(task.error()));
  std::string_view stage;
  // Each stage maps to the step a resumed run starts from. For example, Inpaint gives "mask", and
  // a waiting task gives "ocr".
  switch (task->status) {
    case TaskStatus::Queued:
    case TaskStatus::Pending:
    case TaskStatus::Running:
    case TaskStatus::Ocr:
      stage = "ocr";
      break;
    case TaskStatus::Mask:
    case TaskStatus::Inpaint:
      stage = "mask";
      break;
    case TaskStatus::Translate:
      stage = "translate";
      break;
    case TaskStatus::Layout:
      stage = "layout";
      break;
    case TaskStatus::Paused:
      // An already paused task is answered with its stored stage, and nothing is written.
      return std::move(task->stage_message);
    case TaskStatus::Completed:
    case TaskStatus::Failed:
      return fail("只能暂停排队中或执行中的任务");
  }
  if (auto paused =
          execute(*statements_, kPauseTask, {"paused", stage, support::now_rfc3339_utc(), id});
      !paused) {
    return fail(std::move(paused.error()));
  }
  return std::string(stage);
}

// Progress and stage_message are kept, so the stage saved at pause time is still there when the
// task runs again.
Status TaskDatabase::resume_task(const std::string& id) {
  auto task = require_task(*this, id);
  if (!task) return fail(std::move(task.error()));
  if (task->status != TaskStatus::Paused) return fail("只能继续已暂停的任务");
  return execute(*statements_,
                 "UPDATE translation_tasks\n"
                 "SET status = ?1, error_message = NULL, updated_at = ?2\n"
                 "WHERE id = ?3",
                 {"queued", support::now_rfc3339_utc(), id});
}

Result<std::string> TaskDatabase::retry_task(const std::string& id) {
  auto task = require_task(*this, id);
  if (!task) return fail(std::move(task.error()));
  if (task->status != TaskStatus::Failed) return fail("只能重试失败的任务");
  // clear_task_checkpoints reads the task a second time before it writes.
  return clear_task_checkpoints(id);
}

// There is no status check of its own. It resets progress, stage and error text, and answers the
// work folder as read before the update.
Result<std::string> TaskDatabase::clear_task_checkpoints(const std::string& id) {
  auto task = require_task(*this, id);
  if (!task) return fail(std::move(task.error()));
  if (auto cleared = execute(*statements_,
                             "UPDATE translation_tasks\n"
                             "SET status = ?1, progress = 0, stage_message = '', "
                             "error_message = NULL, updated_at = ?2\n"
                             "WHERE id = ?3",
                             {"queued", support::now_rfc3339_utc(), id});
      !cleared) {
    return fail(std::move(cleared.error()));
  }
  return std::move(task->work_dir);
}

Status TaskDatabase::delete_task(const std::string& id) {
  auto task = require_task(*this, id);
  if (!task) return fail(std::move(task.error()));
  // A waiting, paused, completed or failed task can be removed.
  if (task->status.is_active()) return fail("执行中的任务无法删除，请先暂停");
  return remove_task_row(*statements_, id, support::now_rfc3339_utc());
}

// Only the newest 10000 tasks, as list_tasks orders them, are looked at. The listing finishes
// before any removal starts, and there is no transaction, so a failure keeps the removals already
// made.
Result<std::uint32_t> TaskDatabase::clear_tasks(std::optional<std::string_view> filter) {
  auto tasks = list_tasks(10000);
  if (!tasks) return fail(std::move(tasks.error()));
  std::string now = support::now_rfc3339_utc();
  std::uint32_t removed = 0;
  for (const TranslationTask& task : *tasks) {
    if (task.status.is_active() || !task_matches_queue_filter(task.status, filter)) continue;
    if (auto gone = remove_task_row(*statements_, task.id, now); !gone) {
      return fail(std::move(gone.error()));
    }
    ++removed;
  }
  return removed;
}

// ---------------------------------------------------------------------------------
// Projects

Result<std::optional<Project>> TaskDatabase::get_project(const std::string& id) {
  return query_first<Project>(*statements_, PROJECT_SELECT " WHERE id = ?1", {id},
                              row_to_project);
}

// Most recently updated first; LIMIT behaves as in list_tasks.
Result<std::vector<Project>> TaskDatabase::list_projects(std::int32_t limit) {
  return query_all<Project>(*statements_, PROJECT_SELECT " ORDER BY updated_at DESC LIMIT ?1",
                            {limit}, row_to_project);
}

// If a task has several projects, the one created last is answered.
Result<std::optional<Project>> TaskDatabase::get_project_by_task(const std::string& task_id) {
  return query_first<Project>(*statements_,
                              PROJECT_SELECT " WHERE task_id = ?1 ORDER BY created_at DESC LIMIT 1",
                              {task_id}, row_to_project);
}

Status TaskDatabase::touch_project(const std::string& id) {
  return execute(*statements_, "UPDATE projects SET updated_at = ?1 WHERE id = ?2",
                 {support::now_rfc3339_utc(), id});
}

Status TaskDatabase::update_project_source_image(const std::string& id,
                                                 const std::string& source_image_path) {
  return execute(*statements_,
                 "UPDATE projects SET source_image_path = ?1, updated_at = ?2 WHERE id = ?3",
                 {source_image_path, support::now_rfc3339_utc(), id});
}

// The linked task row is deleted directly, with no status check and no detaching of other
// projects. The work folder is answered for the caller.
Result<std::string> TaskDatabase::delete_project(const std::string& id) {
  auto project = get_project(id);
  if (!project) return fail(std::move(project.error()));
  if (!*project) return fail("Project not found: " + id);
  Statements& c = *statements_;
  if (auto deleted = execute(c, "DELETE FROM projects WHERE id = ?1", {id}); !deleted) {
    return fail(std::move(deleted.error()));
  }
  if ((*project)->task_id) {
    if (auto deleted = execute(c, kDeleteTask, {*(*project)->task_id}); !deleted) {
      return fail(std::move(deleted.error()));
    }
  }
  return std::move((*project)->work_dir);
}

// An existing project for the task is answered as it is, and new_id goes unused in that case.
// Otherwise a project is built from the task's name, work folder and languages.
Result<Project> TaskDatabase::ensure_project_for_task(const std::string& new_id,
                                                      const std::string& task_id,
                                                      const std::string& source_image_path,
                                                      const std::string& project_json_path) {
  auto existing = get_project_by_task(task_id);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing) return std::move(**existing);
  auto task = require_task(*this, task_id);
  if (!task) return fail(std::move(task.error()));

  Project project;
  project.id = support::lossy_utf8(new_id);
  project.task_id = task->id;
  project.name = task->file_name;
  project.file_name = task->file_name;
  project.project_json_path = support::lossy_utf8(project_json_path);
  project.source_image_path = support::lossy_utf8(source_image_path);
  project.work_dir = task->work_dir;
  project.source_lang = task->source_lang;
  project.target_lang = task->target_lang;
  project.created_at = support::now_rfc3339_utc();
  project.updated_at = project.created_at;
  if (auto inserted = execute(
          *statements_,
          "INSERT INTO projects ( id, task_id, name, file_name, project_json_path, "
          "source_image_path, work_dir, source_lang, target_lang, created_at, updated_at ) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
          {project.id, project.task_id, project.name, project.file_name, project.project_json_path,
           project.source_image_path, project.work_dir, project.source_lang, project.target_lang,
           project.created_at, project.updated_at});
      !inserted) {
    return fail(std::move(inserted.error()));
  }
  return project;
}

// ---------------------------------------------------------------------------------
// Settings

Result<std::string> TaskDatabase::get_config(const std::string& key) {
  auto value =
      query_first<std::string>(*statements_, "SELECT value FROM app_config WHERE key = ?1",
                               {key}, [](sqlite3_stmt* row) { return column_text(row, 0); });
  if (!value) return fail(std::move(value.error()));
  // A missing key is a failure, with the text "Config not found: <key>".
  if (!*value) return fail("Config not found: " + key);
  return std::move(**value);
}

Status TaskDatabase::set_config(const std::string& key, const std::string& value) {
  return execute(*statements_,
                 "INSERT INTO app_config (key, value) VALUES (?1, ?2) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 {key, value});
}

std::string TaskDatabase::get_config_or_default(const std::string& key,
                                                const std::string& fallback) {
  auto value = get_config(key);
  // The fallback covers any failure, whether the key is missing or its text cannot be read.
  return value ? std::move(*value) : fallback;
}

bool TaskDatabase::get_bool_config(const std::string& key) {
  std::string value = trimmed_lower(get_config_or_default(key, "false"));
  // For example, " Yes " gives true, while "2" gives false.
  return value == "1" || value == "on" || value == "yes" || value == "true";
}

std::string TaskDatabase::get_deepl_mode() {
  std::string mode = trimmed_lower(get_config_or_default("deepl_mode", "off"));
  // Any other stored mode reads as "off".
  return mode == "free" || mode == "pro" ? mode : "off";
}

std::string TaskDatabase::get_inpaint_model() {
  std::string model = trimmed_lower(get_config_or_default("inpaint_model", "lama"));
  // Anything other than "migan" reads as "lama".
  return model == "migan" ? model : "lama";
}

Result<std::int32_t> TaskDatabase::get_max_concurrent_tasks() {
  auto text = get_config("max_concurrent_tasks");
  if (!text) return fail(std::move(text.error()));
  auto value = parse_i32(*text);
  if (!value) return value;
  // A stored "0" or "-3" gives 5; text that cannot be parsed, such as "five", fails with "invalid
  // digit found in string".
  return *value <= 0 ? 5 : *value;
}

std::optional<std::pair<std::string, std::string>> TaskDatabase::active_deepl_api_key() {
  std::string mode = get_deepl_mode();
  if (mode == "off") return std::nullopt;
  std::string key(support::trim(
      get_config_or_default(mode == "pro" ? "deepl_pro_api_key" : "deepl_free_api_key", "")));
  if (key.empty()) return std::nullopt;
  // The key is picked by mode; a blank key gives none, even when the mode is on.
  return std::pair{std::move(mode), std::move(key)};
}

Result<AppConfig> TaskDatabase::get_app_config() {
  AppConfig config;
  auto limit = get_max_concurrent_tasks();
  // Only the concurrency limit can fail this; every other setting falls back to its default.
  if (!limit) return fail(std::move(limit.error()));
  config.max_concurrent_tasks = *limit;
  config.deepl_mode = get_deepl_mode();
  config.deepl_free_api_key = get_config_or_default("deepl_free_api_key", "");
  config.deepl_pro_api_key = get_config_or_default("deepl_pro_api_key", "");
  config.google_translate_enabled = get_bool_config("google_translate_enabled");
  config.google_translate_api_key = get_config_or_default("google_translate_api_key", "");
  config.inpaint_model = get_inpaint_model();
  return config;
}

Status TaskDatabase::set_app_config(const AppConfig& config) {
  if (config.max_concurrent_tasks < 1) return fail("max_concurrent_tasks must be at least 1");
  // The mode is stored normalized, so " PRO " is saved as "pro".
  std::string mode = trimmed_lower(config.deepl_mode);
  if (mode != "off" && mode != "free" && mode != "pro") {
    return fail("deepl_mode must be one of: off, free, pro");
  }
  std::string model = trimmed_lower(config.inpaint_model);
  if (model != "lama" && model != "migan") return fail("inpaint_model must be one of: lama, migan");

  // A NUL can reach no child's environment, so a key holding one would fail every
  // local task later; refuse it now, before anything is stored.
  for (const auto& [name, key] : {std::pair{"deeplFreeApiKey", &config.deepl_free_api_key},
                                  std::pair{"deeplProApiKey", &config.deepl_pro_api_key},
                                  std::pair{"googleTranslateApiKey", &config.google_translate_api_key}}) {
    if (key->find('\0') != std::string::npos) return fail(std::string(name) + " must not contain a NUL character");
  }

  std::string free_key(support::trim(config.deepl_free_api_key));
  std::string pro_key(support::trim(config.deepl_pro_api_key));
  // deepl_enabled and deepl_api_key mirror the chosen mode. When the mode is off they are "false"
  // and "", so the next open's migration leaves the mode off.
  std::string legacy_key = mode == "free" ? free_key : mode == "pro" ? pro_key : "";
  const std::array<std::pair<std::string, std::string>, 9> rows{{
      {"max_concurrent_tasks", std::to_string(config.max_concurrent_tasks)},
      {"deepl_mode", mode},
      {"deepl_free_api_key", free_key},
      {"deepl_pro_api_key", pro_key},
      {"deepl_enabled", mode == "off" ? "false" : "true"},
      {"deepl_api_key", legacy_key},
      {"google_translate_enabled", config.google_translate_enabled ? "true" : "false"},
      {"google_translate_api_key", std::string(support::trim(config.google_translate_api_key))},
      {"inpaint_model", model},
  }};
  // All nine rows or none: a failure part way must not leave, say, mode "pro" beside
  // the old pro key.
  if (auto begun = exec_batch(connection_.get(), "BEGIN IMMEDIATE"); !begun) return begun;
  // set_config inserts or updates, so a key missing from the table is created here.
  for (const auto& [key, value] : rows) {
    if (auto written = set_config(key, value); !written) {
      (void)exec_batch(connection_.get(), "ROLLBACK");
      return written;
    }
  }
  if (auto committed = exec_batch(connection_.get(), "COMMIT"); !committed) {
    (void)exec_batch(connection_.get(), "ROLLBACK");
    return committed;
  }
  return {};
}

Status TaskDatabase::migrate_deepl_config() {
  // Compares the raw stored text, so " OFF " counts as set and the migration stops here.
  if (get_config_or_default("deepl_mode", "off") != "off") return {};
  bool enabled = get_bool_config("deepl_enabled");
  // For example, deepl_enabled "true" with deepl_api_key " k " gives mode "free" and, when no free
  // key exists yet, a free key of "k".
  std::string legacy_key(support::trim(get_config_or_default("deepl_api_key", "")));
  if (!enabled || legacy_key.empty()) return {};
  if (auto set = set_config("deepl_mode", "free"); !set) return set;
  // A free key that is already present is kept; only the mode is switched.
  if (!support::is_blank(get_config_or_default("deepl_free_api_key", ""))) return {};
  return set_config("deepl_free_api_key", legacy_key);
}

}  // namespace db
