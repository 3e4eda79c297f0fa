// No child of the application outlives it, whether it is closed or killed; a child never
// reads the command transport; and a task never has two pipelines at once. Spoken to
// over the real executable's transport, with the stand-in children of its install tree.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/db_fixture.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/scratch.hpp"
#include "helpers/vendrel_process.hpp"
#include "python_services.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::read_bytes;
using test_helpers::write_bytes;

constexpr const char* kEngineNotReady = "翻译引擎尚未就绪，请等待预热完成";

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The processes still running whose command line names `tree` (zombies count as gone:
// they run nothing and hold no port).
std::vector<pid_t> processes_naming(const fs::path& tree) {
  std::vector<pid_t> found;
  const std::string needle = tree.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = file_text(entry.path() / "cmdline");
    if (cmdline.find(needle) == std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (!python_test::process_ended(pid)) found.push_back(pid);
  }
  return found;
}

std::string describe(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) {
    std::string cmdline = file_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    text += std::to_string(pid) + ": " + cmdline + "\n";
  }
  return text;
}

std::vector<std::string> partial_covers(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".cover.png.partial-")) names.push_back(name);
  }
  return names;
}

// An installed application whose services are up; each test picks what its stand-in
// pipeline does before start().
class Children : public testing::Test {
 protected:
  void start(const json& pipeline_steps, std::map<std::string, std::string> extra = {}) {
    sandbox.install_managed_runtime();
    const fs::path exe = sandbox.install_executable(VENDREL_EXE);
    auto environment = test_helpers::headless_environment(sandbox.root());
    environment.set["STANDIN_START_LOG"] = sandbox.start_log().string();
    environment.set["STANDIN_PIPELINE_STEPS_DIR"] = steps_dir.string();
    environment.set["STANDIN_PIPELINE_OVERLAP_LOG"] = overlap_log.string();
    if (!pipeline_steps.is_null()) environment.set["STANDIN_PIPELINE_STEPS"] = pipeline_steps.dump();
    for (auto& [name, value] : extra) environment.set[name] = value;
    fs::create_directories(steps_dir);
    app.emplace(exe, environment);
    ASSERT_EQ(app->read_json(), json({{"event", "ready"}})) << app->stderr_text();
    ASSERT_TRUE(python_test::wait_until([] {
      return python_services::probe_service_health(python_services::kOcrPort, "ocr") &&
             python_services::probe_service_health(python_services::kInpaintPort, "inpaint");
    })) << app->stderr_text();
  }

  void TearDown() override {
    if (app) {
      app->close_input();
      app->wait();
    }
    // A failed test must not leave its children to the next one (they hold the ports).
    for (pid_t pid : processes_naming(sandbox.root())) ::kill(pid, SIGKILL);
  }

  json call(const std::string& command, const json& args = json::object()) {
    return app->expect_reply(command, args);
  }

  json ok(const std::string& command, const json& args = json::object()) {
    return app->expect_ok(command, args);
  }

  std::string create_task() {
    const fs::path picture = sandbox.root() / "Pictures" / ("page" + std::to_string(++pictures) + ".png");
    write_bytes(picture, "the user's picture");
    json task = ok("create_translation_task_from_path",
                   {{"request", {{"filePath", picture.string()}, {"sourceLang", "ja"}, {"targetLang", "en"}}}});
    return task.value("id", "");
  }

  json task(const std::string& id) { return ok("get_translation_task", {{"taskId", id}}); }

  // Polls the task until `done` holds for it. A task that met the engine before it had
  // taken note of its services is retried.
  json poll_task(const std::string& id, const std::function<bool(const json&)>& done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      json current = task(id);
      if (done(current)) return current;
      if (current["status"] == "failed" && current["errorMessage"] == kEngineNotReady) {
        EXPECT_EQ(ok("retry_translation_task", {{"taskId", id}}), nullptr);
      } else if (std::chrono::steady_clock::now() > bound || !current.is_object()) {
        ADD_FAILURE() << current.dump() << "\n" << app->stderr_text();
        return current;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The status stored for the task, read from the database file itself.
  std::vector<std::string> stored(const std::string& id) {
    db_test::RawDb raw(sandbox.data_dir() / "app.db");
    auto rows = raw.rows("SELECT status, coalesce(error_message, '<none>') FROM translation_tasks WHERE id = " +
                         db_test::sql_text(id));
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }

  python_test::Sandbox sandbox;
  fs::path steps_dir = sandbox.root() / "steps";
  fs::path overlap_log = sandbox.root() / "overlap.log";
  fs::path never = sandbox.root() / "never";  // a go-ahead that is never given
  std::optional<test_helpers::VendrelProcess> app;
  int pictures = 0;
};

json progress_then_hold(const fs::path& go_ahead) {
  return json::array({{{"out", {{"type", "progress"}, {"stage", "ocr"}, {"progress", 12}, {"message", "m"}}}},
                      {{"hold", go_ahead.string()}}});
}

}  // namespace

TEST_F(Children, ACloseWhileAPipelineRunsEndsEveryChildAndKeepsTheTaskActive) {
  start(progress_then_hold(never), {{"STANDIN_GRANDCHILD_LOG", sandbox.grandchild_log().string()}});
  const std::string id = create_task();
  poll_task(id, [](const json& t) { return t["status"] == "ocr"; });
  ASSERT_EQ(sandbox.started("run_pipeline-" + id).size(), 1u);
  // The pipeline and both services each left a sleeper in their process group.
  auto sleepers = sandbox.grandchildren();
  ASSERT_EQ(sleepers.size(), 3u);
  EXPECT_FALSE(std::ranges::any_of(sleepers, python_test::process_ended));

  app->close_input();
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
  EXPECT_TRUE(python_test::all_end(sleepers)) << describe(processes_naming(sandbox.root()));
  auto left = processes_naming(sandbox.root());
  EXPECT_TRUE(left.empty()) << describe(left);
  // The kill of the close is no failure of the task.
  EXPECT_EQ(stored(id), (std::vector<std::string>{"ocr", "<none>"}));
  EXPECT_FALSE(python_services::probe_service_health(python_services::kOcrPort, "ocr"));
}

TEST_F(Children, ACloseDuringACoverRenderLeavesNoPartialCover) {
  start(nullptr, {{"STANDIN_EXPORT_STALL", never.string()}});
  const std::string id = create_task();
  const fs::path work_dir = sandbox.data_dir() / "tasks" / id;
  // The pipeline completes; the completion's cover render stops halfway.
  ASSERT_TRUE(python_test::wait_until([&] { return !partial_covers(work_dir).empty(); }))
      << task(id).dump() << app->stderr_text();

  app->close_input();
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
  auto left = processes_naming(sandbox.root());
  EXPECT_TRUE(left.empty()) << describe(left);
  EXPECT_TRUE(partial_covers(work_dir).empty()) << app->stderr_text();
  EXPECT_FALSE(fs::exists(work_dir / "cover.png"));
  auto row = stored(id);
  ASSERT_EQ(row.size(), 2u);
  EXPECT_NE(row[0], "failed") << row[1];
  EXPECT_NE(row[0], "completed");
}

TEST_F(Children, AfterAKillEveryChildEndsWithinMoments) {
  start(progress_then_hold(never));
  const std::string id = create_task();
  poll_task(id, [](const json& t) { return t["status"] == "ocr"; });
  ASSERT_EQ(sandbox.started("ocr_service").size(), 1u);
  ASSERT_EQ(sandbox.started("inpaint_service").size(), 1u);
  ASSERT_EQ(sandbox.started("run_pipeline-" + id).size(), 1u);

  app->send_signal(SIGKILL);
  EXPECT_EQ(app->wait(), 128 + SIGKILL);
  // The kernel ends them; a few seconds are plenty.
  bool ended = python_test::wait_until([&] { return processes_naming(sandbox.root()).empty(); },
                                       std::chrono::seconds(10));
  EXPECT_TRUE(ended) << describe(processes_naming(sandbox.root()));
  // So a next start finds no orphan to adopt on the ports.
  EXPECT_FALSE(python_services::probe_service_health(python_services::kOcrPort, "ocr"));
  EXPECT_FALSE(python_services::probe_service_health(python_services::kInpaintPort, "inpaint"));
}

TEST_F(Children, AChildReadingStandardInputSeesItsEndAndTheApplicationStillAnswers) {
  const fs::path count = sandbox.root() / "stdin-bytes";
  start(json::array({{{"read_stdin", count.string()}}, {{"default", true}}}));
  const std::string id = create_task();
  // Every poll is a line on the application's standard input: a child reading it would
  // swallow them.
  json done = poll_task(id, [](const json& t) { return t["status"] == "completed" || t["status"] == "failed"; });
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(read_bytes(count), "0");
  EXPECT_TRUE(ok("list_projects").is_array());

  app->close_input();
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

TEST_F(Children, ARetryNeverRunsBesideTheEarlierChildOfItsTask) {
  // The first run reports an error and goes on running.
  start(json::array({{{"out", {{"type", "error"}, {"error", "boom"}}}}, {{"hold", never.string()}}}),
        {{"STANDIN_GRANDCHILD_LOG", sandbox.grandchild_log().string()}});
  const std::string id = create_task();
  json failed = poll_task(id, [](const json& t) { return t["status"] == "failed" && t["errorMessage"] == "boom"; });
  ASSERT_EQ(failed["errorMessage"], "boom");
  auto first = sandbox.started("run_pipeline-" + id);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(python_test::process_gone(first[0])) << "the failed run's child is left to finish";
  auto first_sleeper = sandbox.grandchildren("run_pipeline-" + id);
  ASSERT_EQ(first_sleeper.size(), 1u);
  EXPECT_FALSE(python_test::process_ended(first_sleeper[0]));

  // The retry runs the whole sequence.
  write_bytes(steps_dir / (id + ".json"), json::array({{{"default", true}}}).dump());
  EXPECT_EQ(ok("retry_translation_task", {{"taskId", id}}), nullptr);
  json done = poll_task(id, [](const json& t) { return t["status"] == "completed"; });
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(sandbox.started("run_pipeline-" + id).size(), 2u);
  EXPECT_FALSE(fs::exists(overlap_log)) << read_bytes(overlap_log);
  EXPECT_TRUE(python_test::wait_until([&] { return python_test::process_gone(first[0]); }));
  // The retry's kill took what the lingering child started with it, and the retry's own
  // child, which ended by itself, took its sleeper along when it was reaped.
  auto sleepers = sandbox.grandchildren("run_pipeline-" + id);
  EXPECT_EQ(sleepers.size(), 2u);
  EXPECT_TRUE(python_test::all_end(sleepers));
}
