#pragma once
// Test scaffolding for the task store: a throw-away folder per test, the store opened
// in it, and a second plain SQLite connection to the same file for looking at rows
// the way they are stored or for laying out rows no operation would write.
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.hpp"
#include "helpers/scratch.hpp"

namespace db_test {

using TempDir = test_helpers::ScratchDir;

// A direct connection to a database file. Every call throws on an SQLite failure,
// which fails the test that made it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : "sqlite3_exec failed";
      sqlite3_free(message);
      throw std::runtime_error(text + " in: " + sql);
    }
  }

  // Every row as texts; NULL reads as "<null>" so that it differs from the empty text.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    }
    std::vector<std::vector<std::string>> out;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
        row.push_back(
            sqlite3_column_type(statement, i) == SQLITE_NULL
                ? "<null>"
                : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    return out;
  }

  std::string value(const std::string& sql) {
    auto all = rows(sql);
    if (all.empty() || all[0].empty()) throw std::runtime_error("no value from: " + sql);
    return all[0][0];
  }

  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& row : rows(sql)) out.push_back(row.at(0));
    return out;
  }

  std::map<std::string, std::string> settings() {
    std::map<std::string, std::string> out;
    for (auto& row : rows("SELECT key, value FROM app_config")) out[row[0]] = row[1];
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// A store in its own folder, opened at <tmp>/data/app.db.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "data" / "app.db";
    auto opened = db::TaskDatabase::open(file_);
    ASSERT_TRUE(opened) << opened.error();
    store_.emplace(std::move(*opened));
    raw_.emplace(file_);
  }

  db::TaskDatabase& store() { return *store_; }
  RawDb& raw() { return *raw_; }

  // A plain local task, queued, with texts derived from the id.
  db::TranslationTask add_task(const std::string& id) {
    auto task =
        store().create_task_internal(id, id + ".png", "/w/" + id + "/source.png", "/w/" + id, "ja",
                                     "en", std::nullopt, std::nullopt, std::nullopt, false);
    if (!task) throw std::runtime_error(task.error());
    return *task;
  }

  // Puts a task into a status directly, as the engines would have left it.
  void set_status(const std::string& id, const std::string& status) {
    raw().exec("UPDATE translation_tasks SET status = " + sql_text(status) +
               " WHERE id = " + sql_text(id));
  }

  std::vector<std::string> task_row(const std::string& id) {
    auto rows = raw().rows("SELECT * FROM translation_tasks WHERE id = " + sql_text(id));
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }

  db::TranslationTask read_task(const std::string& id) {
    auto task = store().get_task(id);
    if (!task) throw std::runtime_error(task.error());
    if (!*task) throw std::runtime_error("no task " + id);
    return **task;
  }

  TempDir dir_;
  std::filesystem::path file_;
  std::optional<db::TaskDatabase> store_;
  std::optional<RawDb> raw_;
};

}  // namespace db_test
