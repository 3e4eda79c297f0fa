// The concurrency limit with real pipeline runs: how many run at once, and in which
// order the waiting ones get their turn.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "helpers/engine_fixture.hpp"
#include "helpers/scratch.hpp"

namespace fs = std::filesystem;
using db::TaskStatus;
using engine_test::Engine;
using nlohmann::json;

TEST(QueueLimit, TwoAtATimeAndEveryOneInTheOrderOfItsClaim) {
  Engine engine;
  engine.boot_services();
  engine.set_limit(2);
  std::vector<std::string> ids = {"t1", "t2", "t3", "t4", "t5"};
  for (const auto& id : ids) {
    engine.add_task(id);
    engine.set_steps(id, json::array({{{"hold", (engine.sandbox.root() / ("go-" + id)).string()}},
                                      {{"default", true}}}));
  }

  // A watcher samples the number of active tasks for the whole test.
  std::atomic<bool> watching{true};
  std::atomic<int> most_active{0};
  std::thread watcher([&] {
    while (watching) {
      int active = 0;
      if (auto store = engine.db->lock()) {
        if (auto counted = (*store)->count_running_tasks()) active = *counted;
      }
      if (active > most_active) most_active = active;
      std::this_thread::yield();
    }
  });

  auto started = [&] {
    std::set<std::string> out;
    for (const auto& id : ids) {
      if (!engine.sandbox.started("run_pipeline-" + id).empty()) out.insert(id);
    }
    return out;
  };

  engine.dispatch();
  // Each completion frees one place, and the oldest waiting task takes it.
  for (std::size_t k = 0; k < ids.size(); ++k) {
    std::set<std::string> expected(ids.begin(), ids.begin() + static_cast<long>(std::min(k + 2, ids.size())));
    ASSERT_TRUE(python_test::wait_until([&] { return started() == expected; })) << "step " << k;
    test_helpers::write_bytes(engine.sandbox.root() / ("go-" + ids[k]), "");
    ASSERT_TRUE(engine.wait_for_status(ids[k], TaskStatus::Completed)) << ids[k];
  }
  ASSERT_TRUE(engine.wait_idle());
  watching = false;
  watcher.join();
  EXPECT_LE(most_active.load(), 2);
  EXPECT_EQ(most_active.load(), 2);
}
