// The orderly end of the application: the store's log goes into app.db, and the store
// is closed only when nothing but the application state holds it.
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/db_fixture.hpp"
#include "helpers/python_sandbox.hpp"
#include "state.hpp"

namespace fs = std::filesystem;

namespace {

class StoreEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // No managed runtime: nothing boots.
    sandbox_.init_paths();
    auto created = state::AppState::create(sandbox_.data_dir(), sandbox_.app());
    ASSERT_TRUE(created) << created.error();
    state_ = std::make_shared<state::AppState>(std::move(*created));
    auto store = state_->db->lock();
    ASSERT_TRUE((*store)->create_task_internal("t1", "a.png", "/w/t1/source.png", "/w/t1", "ja", "en", std::nullopt,
                                               std::nullopt, std::nullopt, false));
  }

  // What a backup of app.db alone holds.
  std::vector<std::string> rows_of_app_db_alone() {
    fs::path copy = sandbox_.root() / ("backup-" + std::to_string(++backups_)) / "app.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(sandbox_.data_dir() / "app.db", copy);
    try {
      return db_test::RawDb(copy).column("SELECT id FROM translation_tasks");
    } catch (const std::runtime_error&) {
      return {};  // "no such table": the schema itself is still only in the log
    }
  }

  bool wal_present() { return fs::exists(sandbox_.data_dir() / "app.db-wal"); }

  int backups_ = 0;
  python_test::Sandbox sandbox_;
  std::shared_ptr<state::AppState> state_;
};

}  // namespace

TEST_F(StoreEnd, NothingElseHoldsTheStoreSoItIsClosed) {
  ASSERT_TRUE(wal_present());
  ASSERT_TRUE(rows_of_app_db_alone().empty());  // the row is still only in the log

  state::finish_store(state_);
  EXPECT_EQ(rows_of_app_db_alone(), std::vector<std::string>{"t1"});
  // The last connection took its log files with it.
  EXPECT_FALSE(wal_present());
  // Nobody can reach the closed connection.
  EXPECT_FALSE(state_->db->lock());
}

TEST_F(StoreEnd, ARunningTaskThreadKeepsTheStoreOpen) {
  auto task_thread_holds = state_->queue;  // what a running task thread holds
  state::finish_store(state_);
  EXPECT_EQ(rows_of_app_db_alone(), std::vector<std::string>{"t1"});

  auto store = state_->db->lock();
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE((*store)->mark_task_failed("t1", "late"));
}
