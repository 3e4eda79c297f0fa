// Matching command names and reading their arguments, over the application's own table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "helpers/command_harness.hpp"
#include "helpers/scratch.hpp"
#include "support/threads.hpp"

namespace {

using nlohmann::json;
using test_helpers::CommandAnswer;
using test_helpers::CommandHarness;

// One row of the table-driven argument test. It holds a label for failure messages, the command
// name, the payload sent and the expected error text.
struct Case {
  const char* what;
  std::string name;
  shell::Payload payload;
  std::optional<std::string> error;  // nullopt: succeeds
};

// Every case goes through the application's real command table. Argument errors share one form,
// "invalid args `key` for command `name`: reason". A command that fails on its own answers only
// its bare text.
TEST(CommandDispatcher, ArgumentsAreReadByKeyWithOneErrorForm) {
  CommandHarness harness;
  // Arguments are read in the command's own order, not the payload's. That is why `category` is
  // named when both keys are wrong. A payload that is not an object counts as having no keys. A
  // bytes payload fails only once an argument is actually read, so a command without arguments
  // accepts it. A limit must be an integer within the signed 32-bit range: 1e2 parses as floating
  // point and is refused although its value is whole.
  const std::vector<Case> cases = {
      {"required key absent", "append_diagnostic_log", json::object(),
       "invalid args `category` for command `append_diagnostic_log`: "
       "command append_diagnostic_log missing required key category"},
      {"later key absent", "append_diagnostic_log", json{{"category", "ui"}},
       "invalid args `message` for command `append_diagnostic_log`: "
       "command append_diagnostic_log missing required key message"},
      {"null for a required text", "append_diagnostic_log", json{{"category", nullptr}, {"message", "m"}},
       "invalid args `category` for command `append_diagnostic_log`: "
       "invalid type: null, expected a string"},
      {"the first failing argument in table order is named", "append_diagnostic_log",
       json{{"message", 2}, {"category", 1}},
       "invalid args `category` for command `append_diagnostic_log`: "
       "invalid type: integer 1, expected a string"},
      {"a payload that is no object has no keys", "sync_ui_language", json::array({"en"}),
       "invalid args `language` for command `sync_ui_language`: "
       "command sync_ui_language missing required key language"},
      {"raw bytes where an argument is read", "append_diagnostic_log", shell::Bytes{1, 2},
       "invalid args `category` for command `append_diagnostic_log`: command append_diagnostic_log "
       "expected a value for key category but the IPC call used a bytes payload"},
      {"raw bytes for a command without arguments", "get_diagnostic_log_paths", shell::Bytes{1, 2},
       std::nullopt},
      {"extra keys change nothing", "get_diagnostic_log_paths", json{{"taskId", "x"}}, std::nullopt},
      {"a command's own failure is its bare text", "sync_ui_language", json{{"language", " "}},
       "界面语言不能为空"},
      {"empty object for a required text", "get_translation_task", json::object(),
       "invalid args `taskId` for command `get_translation_task`: "
       "command get_translation_task missing required key taskId"},
      {"null task id", "get_translation_task", json{{"taskId", nullptr}},
       "invalid args `taskId` for command `get_translation_task`: invalid type: null, expected a string"},
      {"fractional limit", "list_translation_tasks", json{{"limit", 1.5}},
       "invalid args `limit` for command `list_translation_tasks`: "
       "invalid type: floating point 1.5, expected i32"},
      {"limit written with an exponent", "list_translation_tasks", json::parse(R"({"limit":1e2})"),
       "invalid args `limit` for command `list_translation_tasks`: "
       "invalid type: floating point 100.0, expected i32"},
      {"limit beyond 32 bits", "list_translation_tasks", json{{"limit", 4294967296LL}},
       "invalid args `limit` for command `list_translation_tasks`: "
       "invalid value: integer 4294967296, expected i32"},
      {"limit just beyond the signed range", "list_translation_tasks", json{{"limit", 2147483648LL}},
       "invalid args `limit` for command `list_translation_tasks`: "
       "invalid value: integer 2147483648, expected i32"},
      {"limit as digits in a string", "list_translation_tasks", json{{"limit", "5"}},
       "invalid args `limit` for command `list_translation_tasks`: "
       R"(invalid type: string "5", expected i32)"},
      {"lowest limit", "list_translation_tasks", json{{"limit", -2147483648LL}}, std::nullopt},
      {"raw bytes even for an optional argument", "list_translation_tasks", shell::Bytes{},
       "invalid args `limit` for command `list_translation_tasks`: command list_translation_tasks "
       "expected a value for key limit but the IPC call used a bytes payload"},
      {"request absent", "create_translation_task", json{{"fileName", "a.png"}},
       "invalid args `request` for command `create_translation_task`: "
       "command create_translation_task missing required key request"},
      {"request of the wrong type", "create_translation_task_from_path", json{{"request", "x"}},
       "invalid args `request` for command `create_translation_task_from_path`: "
       R"(invalid type: string "x", expected struct CreateTranslationTaskFromPathRequest)"},
      {"request with a missing field", "create_translation_task",
       json{{"request", {{"fileName", "a.png"}, {"sourceLang", "ja"}, {"targetLang", "en"}}}},
       "invalid args `request` for command `create_translation_task`: missing field `imageBytes`"},
  };
  // call_with_payload is used because some payloads here are raw bytes rather than JSON.
  for (const Case& c : cases) {
    CommandAnswer answer = harness.call_with_payload(c.name, c.payload);
    // Every case names a listed command, so each one must be handled and answered, whether or not
    // it succeeds.
    EXPECT_TRUE(answer.handled) << c.what;
    ASSERT_TRUE(answer.ok.has_value()) << c.what;
    // A case with an expected error must fail with exactly that text. The others only need to
    // succeed.
    if (c.error) {
      EXPECT_EQ(answer.error(), *c.error) << c.what;
    } else {
      EXPECT_TRUE(*answer.ok) << c.what << ": " << answer.error();
    }
  }
  // The calls that failed on their arguments did no work.
  EXPECT_FALSE(std::filesystem::exists(harness.data_dir() / "logs" / "app.log"));
  // Every create case failed on its arguments, so no task folder was made.
  EXPECT_FALSE(std::filesystem::exists(harness.data_dir() / "tasks"));
}

// A thread that throws while it holds the store's lock leaves the store poisoned. From then on,
// each command that takes that lock answers with the same fixed text.
TEST(CommandDispatcher, APoisonedStoreFailsEveryCommandThatLocksIt) {
  CommandHarness harness;
  // A thread ends abnormally while it holds the database lock.
  auto db = harness.state().db;
  auto thread = support::spawn_thread("dies-holding", [db] {
    auto guard = db->lock();
    throw std::runtime_error("task thread failure");
  });
  // The thread must have started, or the lock was never taken and poisoned.
  ASSERT_TRUE(thread);
  testing::internal::CaptureStderr();  // the thread guard reports the failure there
  // Joining ensures the thread took the lock and ended before any command runs.
  thread->join();
  // The captured text is thrown away. Capturing it only keeps the thread guard's report out of the
  // test output.
  testing::internal::GetCapturedStderr();

  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(harness.call("list_translation_tasks").error(), poisoned);
  EXPECT_EQ(harness.call("get_translation_task", {{"taskId", "x"}}).error(), poisoned);
  // The request is well formed, so this failure comes from the lock, not from the arguments.
  EXPECT_EQ(harness.call("create_translation_task",
                         {{"request", {{"fileName", "a"}, {"sourceLang", ""}, {"targetLang", ""},
                                       {"imageBytes", json::array()}}}})
                .error(),
            poisoned);
  // For good: a second call fails the same way.
  EXPECT_EQ(harness.call("list_translation_tasks").error(), poisoned);
  // Commands that do not lock the store still answer.
  EXPECT_EQ(harness.call("get_diagnostic_log_paths").ok, true);
  // An argument error comes first: the lock is not even taken.
  EXPECT_EQ(harness.call("get_translation_task").error(),
            "invalid args `taskId` for command `get_translation_task`: "
            "command get_translation_task missing required key taskId");
}

// Only the exact name matches. A different case, a leading or trailing space, one letter more or
// less, the empty name and a plugin-style name are all left unhandled.
TEST(CommandDispatcher, NamesMatchByteForByte) {
  CommandHarness harness;
  EXPECT_TRUE(harness.call("get_diagnostic_log_paths").handled);
  for (const char* name : {"Get_diagnostic_log_paths", "get_diagnostic_log_paths ",
                           " get_diagnostic_log_paths", "get_diagnostic_log_pathss",
                           "get_diagnostic_log_path", "", "plugin:app|version"}) {
    CommandAnswer answer = harness.call(name);
    EXPECT_FALSE(answer.handled) << name;
    // An unhandled call gets no answer from the dispatcher at all, so ok stays empty.
    EXPECT_FALSE(answer.ok.has_value()) << name << ": the shell answers unknown names, not us";
  }
  std::vector<std::string> names;
  // Each table entry must be reachable by its own name. Sorting the names and then finding no
  // equal neighbours proves that no name is listed twice.
  for (const commands::Command& command : commands::command_table()) {
    EXPECT_TRUE(harness.call(std::string(command.name)).handled) << command.name;
    names.emplace_back(command.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name is listed twice";
}

// A bare handle has no state registered. Dispatch still claims the call, but answers a failure
// whose text starts with "state not managed: ".
TEST(CommandDispatcher, CommandsNeedTheRegisteredState) {
  shell::AppHandle bare;  // the setup hook has not registered anything
  // The answer lives in a shared optional. The reply lambda records into it, and the test can tell
  // whether the reply was called at all.
  auto answer = std::make_shared<std::optional<std::pair<bool, shell::Value>>>();
  shell::CommandCall call{"get_diagnostic_log_paths", json::object(), "main",
                          shell::Reply([answer](bool ok, const shell::Value& value) {
                            answer->emplace(ok, value);
                          }),
                          /*local=*/true, /*scopes=*/{}};
  // true means the call was handled, even though the command then fails.
  EXPECT_TRUE(commands::dispatch(bare, call));
  ASSERT_TRUE(answer->has_value());
  EXPECT_FALSE((*answer)->first);
  EXPECT_TRUE((*answer)->second.get<std::string>().starts_with("state not managed: ")) << (*answer)->second;
}

// An asynchronous command of a table of our own, held until the test lets it go.
std::promise<void>* g_release = nullptr;
// This records which thread ran held_command, so the test can show it was not the dispatching
// thread.
std::atomic<std::thread::id> g_ran_on{};

// The argument is read first, so a missing imagePath is answered without waiting. Otherwise the
// command blocks until the promise behind g_release is fulfilled, then answers "done " followed by
// the path.
commands::CommandResult held_command(const commands::Args& args) {
  g_ran_on = std::this_thread::get_id();
  auto path = args.text("imagePath");
  if (!path) return fail(path.error());
  // g_release must point at a live promise before dispatch. get_future may be asked only once per
  // promise, so each run gets a promise of its own.
  g_release->get_future().wait();
  return shell::Value("done " + *path);
}

TEST(CommandDispatcher, AnAsynchronousCommandAnswersLaterFromItsOwnThread) {
  // The third field marks the command as asynchronous. dispatch_in then runs it off the calling
  // thread and answers through the reply later.
  const std::array<commands::Command, 1> table{
      commands::Command{"slow_job", commands::Command::Stateless{held_command}, true}};
  shell::AppHandle app;

  // Points g_release at the given promise, dispatches one call and returns a future that the reply
  // fills from whichever thread answers.
  auto run = [&](shell::Payload payload, std::promise<void>* release) {
    g_release = release;
    auto done = std::make_shared<std::promise<std::pair<bool, shell::Value>>>();
    shell::CommandCall call{"slow_job", std::move(payload), "main",
                            shell::Reply([done](bool ok, const shell::Value& value) {
                              done->set_value({ok, value});
                            }),
                            /*local=*/true, /*scopes=*/{}};
    bool handled = commands::dispatch_in(table, app, call);
    EXPECT_TRUE(handled);
    return done->get_future();
  };

  std::promise<void> release;
  auto answer = run(json{{"imagePath", "/a.png"}}, &release);
  // dispatch returned while the job still waits: the call is not answered yet.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Releasing lets held_command finish. get then blocks until the reply arrives from the worker
  // thread.
  release.set_value();
  auto [ok, value] = answer.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, "done /a.png");
  EXPECT_NE(g_ran_on.load(), std::this_thread::get_id());

  // Argument errors read the same, only later.
  std::promise<void> unused;
  // The empty payload fails before the wait, so the unused promise is never asked for its future.
  // The failure still arrives through the reply.
  auto failed = run(json::object(), &unused).get();
  EXPECT_FALSE(failed.first);
  EXPECT_EQ(failed.second, "invalid args `imagePath` for command `slow_job`: "
                           "command slow_job missing required key imagePath");
}

}  // namespace
