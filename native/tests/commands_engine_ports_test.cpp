// Commands over the task engine with the stand-in services on the fixed ports: saving a
// larger concurrency limit, and local inpainting.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/inpaint.hpp"
#include "commands/settings.hpp"
#include "helpers/engine_fixture.hpp"
#include "helpers/scratch.hpp"
#include "support/env.hpp"

namespace {

namespace fs = std::filesystem;
using db::TaskStatus;
using engine_test::Engine;
using nlohmann::json;
using test_helpers::read_bytes;
using test_helpers::write_bytes;

// Builds the state that commands use from the engine fixture's own database, services, queue and
// pipelines. It adds a fresh runtime setup manager and no data-directory lock.
state::AppState app_state(const Engine& engine) {
  return state::AppState{engine.sandbox.data_dir(), engine.db, engine.services, engine.queue,
                         std::make_shared<runtime::setup::RuntimeSetupManager>(
                             runtime::installer::new_download_progress_handle()),
                         engine.pipelines, /*data_dir_lock=*/nullptr};
}

// One call handed to the dispatcher; its answer may come later from another thread.
struct PendingCall {
  // The reply lambda holds its own reference to this promise, so the promise stays alive however
  // late the answer comes.
  std::shared_ptr<std::promise<std::pair<bool, shell::Value>>> answer =
      std::make_shared<std::promise<std::pair<bool, shell::Value>>>();
  std::future<std::pair<bool, shell::Value>> future = answer->get_future();

  // Dispatches at construction. The reply fulfils the promise whenever and on whichever thread the
  // command answers.
  PendingCall(const shell::AppHandle& app, const std::string& name, const json& args) {
    shell::CommandCall call{name, args, "main", shell::Reply([promise = answer](bool ok, const shell::Value& value) {
                              promise->set_value({ok, value});
                            })};
    EXPECT_TRUE(commands::dispatch(app, call));
  }

  // Waits (bounded, so a lost answer fails the test instead of hanging it).
  std::pair<bool, shell::Value> get() {
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {false, "<no answer>"};
    }
    return future.get();
  }
};

// With a limit of 1 and five held tasks, only t1 runs. Saving a limit of 3 must start two more
// before set_app_config returns, because the running count is read straight after the call with no
// waiting.
TEST(SetAppConfigWithTasks, ARaisedLimitStartsWaitingTasksBeforeTheAnswer) {
  Engine engine;
  engine.boot_services();
  engine.set_limit(1);
  std::vector<std::string> ids = {"t1", "t2", "t3", "t4", "t5"};
  for (const auto& id : ids) {
    engine.add_task(id);
    // Each task's first step is a hold naming the file go, and the test writes that file at the
    // end so every task can finish.
    engine.set_steps(id, json::array({{{"hold", (engine.sandbox.root() / "go").string()}}, {{"default", true}}}));
  }
  engine.dispatch();
  ASSERT_TRUE(engine.wait_for_status("t1", TaskStatus::Running));

  auto state = app_state(engine);
  // Only the limit of 3 matters here. The other fields are ordinary settings values.
  db::AppConfig config{3, "off", "", "", false, "", "lama"};
  auto saved = commands::set_app_config(state, config);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->max_concurrent_tasks, 3);
  {
    auto store = engine.db->lock();
    // Taking the lock can fail, so the result is checked before the store is used.
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->count_running_tasks(), 3);
  }
  // Writing go lets all five tasks complete.
  write_bytes(engine.sandbox.root() / "go", "");
  for (const auto& id : ids) EXPECT_TRUE(engine.wait_for_status(id, TaskStatus::Completed)) << id;
}

class InpaintLocal : public testing::Test {
 protected:
  // The two variables point the inpaint service at sandbox files: STANDIN_INPAINT_RECORD for where
  // it records each request, STANDIN_INPAINT_ANSWER_FILE for the answer it gives. The app is then
  // given the engine's state.
  void SetUp() override {
    env::set("STANDIN_INPAINT_RECORD", record.string());
    env::set("STANDIN_INPAINT_ANSWER_FILE", answer_file.string());
    app.manage(std::make_shared<state::AppState>(app_state(engine)));
  }

  // Each call dispatches and then waits, bounded, for the reply.
  std::pair<bool, shell::Value> inpaint(const json& args) { return PendingCall(app, "inpaint_image_local", args).get(); }

  Engine engine;
  shell::AppHandle app;
  fs::path record = engine.sandbox.root() / "request.json";
  fs::path answer_file = engine.sandbox.root() / "answer.json";
  fs::path out = engine.sandbox.root() / "made" / "result.png";
};

// Before boot_services the service is not ready. The command answers its not-ready text and does
// not create the output's parent folder. A missing maskPath is still reported by key name.
TEST_F(InpaintLocal, NotReadyAnswersItsTextAndMakesNoFolder) {
  auto [ok, value] = inpaint({{"imagePath", "/i.png"}, {"maskPath", "/m.png"}, {"outputPath", out.string()}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, "Inpaint 服务未就绪，请稍候再试");
  EXPECT_FALSE(fs::exists(out.parent_path()));

  auto [missing_ok, missing] = inpaint({{"imagePath", "/i.png"}, {"outputPath", out.string()}});
  EXPECT_FALSE(missing_ok);
  EXPECT_EQ(missing, "invalid args `maskPath` for command `inpaint_image_local`: command inpaint_image_local "
                     "missing required key maskPath");
}

TEST_F(InpaintLocal, PassesTheModelAndTheServiceAnswers) {
  engine.boot_services();
  const json base = {{"imagePath", "/img/a.png"}, {"maskPath", "/img/m.png"}, {"outputPath", out.string()}};
  struct ModelCase {
    // A model left out or sent as null reaches the service as lama. A text value is passed on as
    // it is, even when empty.
    json model;  // discarded: the key is left out
    std::string sent;
  };
  for (const auto& c : std::vector<ModelCase>{{json::value_t::discarded, "lama"}, {nullptr, "lama"},
                                              {"migan", "migan"}, {"", ""}}) {
    json args = base;
    if (!c.model.is_discarded()) args["model"] = c.model;
    auto [ok, value] = inpaint(args);
    ASSERT_TRUE(ok) << value;
    EXPECT_EQ(value, out.string());
    // The recorded request shows which model the service actually received.
    EXPECT_EQ(json::parse(read_bytes(record))["model"], c.sent);
  }

  struct AnswerCase {
    int status;
    std::string body;
    bool ok;
    std::string expected;  // the answer, or the start of the failure
  };
  // A 200 answers the path from the body, not the requested output path. A 500 answers the body's
  // error text, a fixed text when the body has none, and a parse-failure prefix when the body is
  // not JSON.
  const std::vector<AnswerCase> cases{
      {200, R"({"outputPath":"/elsewhere.png"})", true, "/elsewhere.png"},
      {500, R"({"error":"out of memory"})", false, "out of memory"},
      {500, "{}", false, "LaMa 涂抹失败"},
      {500, "Internal Server Error", false, "Inpaint 响应解析失败: "},
  };
  for (const auto& c : cases) {
    write_bytes(answer_file, json({{"status", c.status}, {"body", c.body}}).dump());
    auto [ok, value] = inpaint(base);
    EXPECT_EQ(ok, c.ok) << c.body;
    // Only the start of each answer is compared, since the parse-failure text goes on with
    // details.
    EXPECT_EQ(value.get<std::string>().rfind(c.expected, 0), 0u) << value;
  }
}

// STANDIN_INPAINT_REQUEST_HOLD makes requests wait inside the service until the hold file exists.
// Each arrival adds a line to the .arrivals file, and the test waits until it shows two.
TEST_F(InpaintLocal, TwoCallsReachTheServiceWhileOtherCommandsAreAnswered) {
  const fs::path hold = engine.sandbox.root() / "hold";
  env::set("STANDIN_INPAINT_REQUEST_HOLD", hold.string());
  engine.boot_services();
  const json args = {{"imagePath", "/img/a.png"}, {"maskPath", "/img/m.png"}, {"outputPath", out.string()}};
  PendingCall first(app, "inpaint_image_local", args);
  PendingCall second(app, "inpaint_image_local", args);
  // Both requests wait inside the service at once, and the main thread is free.
  ASSERT_TRUE(python_test::wait_until([&] { return read_bytes(fs::path(hold.string() + ".arrivals")) == "arrived\narrived\n"; }));
  // get_app_data_dir is answered while both inpaint calls wait, so they do not block other
  // commands.
  PendingCall data_dir(app, "get_app_data_dir", json::object());
  auto [data_dir_ok, data_dir_value] = data_dir.get();
  EXPECT_TRUE(data_dir_ok);
  EXPECT_EQ(data_dir_value, engine.sandbox.data_dir().string());
  // The first inpaint call is still unanswered at this point.
  EXPECT_EQ(first.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // Writing the hold file releases both requests, and each answers the requested output path.
  write_bytes(hold, "");
  EXPECT_EQ(first.get(), std::make_pair(true, shell::Value(out.string())));
  EXPECT_EQ(second.get(), std::make_pair(true, shell::Value(out.string())));
}

// A job that ends abnormally is still answered.
TEST(InpaintJob, AnAbnormalEndIsAnswered) {
  // A one-command table whose job throws. run_inpaint_job turns the exception into an error with a
  // fixed prefix. The command answers that text either way, so only the text is checked.
  static const std::array table{commands::Command{
      "inpaint_image_local",
      commands::Command::Stateless{[](const commands::Args&) -> commands::CommandResult {
        auto result = commands::run_inpaint_job([]() -> Result<std::string> { throw std::runtime_error("worker lost"); });
        return shell::Value(result ? *result : result.error());
      }},
      /*asynchronous=*/true}};
  shell::AppHandle app;
  auto answer = std::make_shared<std::promise<shell::Value>>();
  auto future = answer->get_future();
  shell::CommandCall call{"inpaint_image_local", json::object(), "main",
                          shell::Reply([answer](bool, const shell::Value& value) { answer->set_value(value); })};
  ASSERT_TRUE(commands::dispatch_in(table, app, call));
  // The wait is bounded, so a lost answer fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get(), "Inpaint 任务失败: worker lost");
}

}  // namespace
