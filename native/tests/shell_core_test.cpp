// The shell core: reply handles, routing of calls, hooks and version parsing.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "lib.hpp"
#include "shell/builder.hpp"

using nlohmann::json;
using shell::Value;

namespace {

// One delivery seen by a Reply's callback: whether it succeeded, and its value.
struct Answer {
  bool ok;
  Value value;
};

// A call whose answers are collected in `answers`.
shell::CommandCall make_call(std::string name, std::vector<Answer>& answers,
                             shell::Payload payload = json::object()) {
  // The callback captures `answers` by reference, so that vector must outlive the call and every
  // copy of its Reply. The call comes from local content in window "main" with no scopes.
  shell::Reply reply([&answers](bool ok, const Value& value) { answers.push_back({ok, value}); });
  return shell::CommandCall{std::move(name), std::move(payload), "main", std::move(reply),
                            /*local=*/true, /*scopes=*/{}};
}

// A plug-in with one operation, "ping", that answers "pong".
class ProbePlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "probe"; }
  bool handle(const shell::AppHandle&, std::string_view operation,
              shell::CommandCall& call) override {
    // Returning false for any other operation leaves the call unhandled, so "plugin:probe|pong"
    // ends as "not found" although the grant allows it.
    if (operation != "ping") return false;
    call.reply.ok("pong");
    return true;
  }
};

}  // namespace

// Copies of a Reply share one answered state: after the original answers, the copy reports
// answered and its err returns false and delivers nothing, and so does a second ok on the
// original.
TEST(ShellReply, OnlyTheFirstAnswerIsDelivered) {
  std::vector<Answer> answers;
  auto call = make_call("x", answers);
  shell::Reply copy = call.reply;
  EXPECT_FALSE(copy.answered());
  EXPECT_TRUE(call.reply.ok(1));
  EXPECT_FALSE(copy.err("late"));
  EXPECT_FALSE(call.reply.ok(2));
  EXPECT_TRUE(copy.answered());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].value, 1);
}

// Eight threads race on copies of one Reply; exactly one ok returns true and the callback runs
// once.
TEST(ShellReply, RacingThreadsDeliverExactlyOneAnswer) {
  std::atomic<int> delivered{0};
  shell::Reply reply([&delivered](bool, const Value&) { delivered.fetch_add(1); });
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([reply, i, &winners] {
      if (reply.ok(i)) winners.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(winners.load(), 1);
}

class ShellRouting : public ::testing::Test {
 protected:
  // handler_saw is declared before app, so it already exists when make_app installs the handler
  // that writes to it.
  ShellRouting() : app(make_app()) {}

  shell::App make_app() {
    shell::Builder builder;
    builder.plugin(std::make_unique<ProbePlugin>())
        .plugin(shell::plugins::opener())
        .invoke_handler([this](const shell::AppHandle&, shell::CommandCall& call) {
          handler_saw.push_back(call.name);
          if (call.name != "known") return false;
          call.reply.ok("handled");
          return true;
        });
    auto context = run::inner({});
    auto main_label = shell::Glob::compile("main");
    // Both entries are granted only to windows whose label matches "main".
    context.grant.allowed["probe|ping"].push_back(shell::GrantEntry{{*main_label}, 0});
    context.grant.allowed["probe|pong"].push_back(shell::GrantEntry{{*main_label}, 0});
    return std::move(builder).build(std::move(context));
  }

  // Routes a call and returns its single answer; zero answers or more than one give nullopt, which
  // the tests' ASSERT_TRUE turns into a failure.
  std::optional<Answer> route(std::string name, bool local = true, std::string window = "main") {
    std::vector<Answer> answers;
    auto call = make_call(std::move(name), answers);
    call.local = local;
    call.window_label = std::move(window);
    app.handle_call(std::move(call));
    if (answers.size() != 1) return std::nullopt;
    return answers.front();
  }

  std::vector<std::string> handler_saw;
  shell::App app;
};

// A plain name goes to the application handler and a "plugin:area|operation" name goes to the
// plug-in.
TEST_F(ShellRouting, CallsReachPluginsOrTheCommandHandler) {
  auto known = route("known");
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->ok);
  EXPECT_EQ(known->value, "handled");

  auto ping = route("plugin:probe|ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->value, "pong");
  // Plug-in operations never reach the application's handler.
  EXPECT_EQ(handler_saw, std::vector<std::string>{"known"});
}

// These names are answered by the shell itself, from the context the app was built with.
TEST_F(ShellRouting, ShellOperationsAnswerFromTheContext) {
  EXPECT_EQ(route("plugin:app|version")->value, "1.4.4");
  EXPECT_EQ(route("plugin:app|name")->value, "Vendrel");
  EXPECT_EQ(route("plugin:app|identifier")->value, "com.tolvane.translate");
}

// The name is echoed exactly as sent: a case change, a trailing space and the empty name are all
// unknown.
TEST_F(ShellRouting, UnhandledNamesFailWithTheNameAsSent) {
  // Application commands nobody knows, and granted operations that nobody carries out.
  for (std::string name : {"unknown", "Known", "known ", "knowns", "", "plugin:probe|pong",
                           "plugin:menu|new", "plugin:fs|copy_file"}) {
    auto answer = route(name);
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok) << name;
    EXPECT_EQ(answer->value, "Command " + name + " not found");
  }
}

// Each refusal must answer "not allowed by ACL" without any handler running, which the empty
// handler_saw shows afterwards.
TEST_F(ShellRouting, TheGrantRefusesBeforeAnythingRuns) {
  struct Case {
    std::string name;
    bool local;
    std::string window;
  };
  const std::vector<Case> refused = {
      {"plugin:nobody|ping", true, "main"},       // no such area in the grant
      {"plugin:probe", true, "main"},             // no operation named
      {"plugin:window|set_size", true, "main"},   // a setter the grant leaves out
      {"plugin:app|app_hide", true, "main"},
      {"plugin:opener|open_path", true, "main"},
      {"plugin:probe|ping", true, "other"},       // entries are for window "main" only
      {"plugin:probe|ping", false, "main"},       // other content is granted nothing
      {"known", false, "main"},                   // not even application commands
  };
  for (const auto& [name, local, window] : refused) {
    auto answer = route(name, local, window);
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok) << name;
    EXPECT_EQ(answer->value, "Command " + name + " not allowed by ACL") << name << " " << window;
  }
  EXPECT_TRUE(handler_saw.empty());
  // Our own UI reaches application commands from any window.
  EXPECT_EQ(route("known", true, "other")->value, "handled");
}

// The handler answers but returns false; since it already answered, no second "not found" answer
// follows, and exactly one answer arrives.
TEST(ShellApp, HandlerThatAnsweredIsNotReportedUnknown) {
  shell::Builder builder;
  builder.invoke_handler([](const shell::AppHandle&, shell::CommandCall& call) {
    call.reply.ok("mine");
    return false;
  });
  auto app = std::move(builder).build(run::inner({}));
  std::vector<Answer> answers;
  app.handle_call(make_call("anything", answers));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].value, "mine");
}

// The hook runs on the first setup() call and its failure text is returned; a second setup()
// succeeds without running the hook again.
TEST(ShellApp, SetupHookRunsOnceAndItsFailureIsReturned) {
  int runs = 0;
  shell::Builder builder;
  builder.setup([&runs](const shell::AppHandle&) -> Status {
    ++runs;
    return fail("no data directory");
  });
  auto app = std::move(builder).build(run::inner({}));
  auto first = app.setup();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "no data directory");
  EXPECT_TRUE(app.setup());
  EXPECT_EQ(runs, 1);
}

// The handle reports an absolute path to the running test binary, which must exist on disk.
TEST(ShellApp, HandleKnowsTheRunningExecutable) {
  auto app = shell::Builder().build(run::inner({}));
  EXPECT_TRUE(app.handle().executable().is_absolute());
  EXPECT_TRUE(std::filesystem::exists(app.handle().executable()));
}

// Exactly three dot-separated decimal numbers; to_string gives the same text back.
TEST(ShellVersion, ParsesThreeNumbers) {
  EXPECT_EQ(shell::parse_version("1.4.4"), (shell::Version{1, 4, 4}));
  EXPECT_EQ(shell::parse_version("0.0.0"), (shell::Version{0, 0, 0}));
  EXPECT_EQ(shell::parse_version("10.20.300")->to_string(), "10.20.300");
}

// Refused: missing or extra parts, empty parts, suffixes, leading zeros, letters, surrounding
// spaces, signs, and a number too large to hold. Each error starts with the text quoted.
TEST(ShellVersion, RejectsMalformedText) {
  for (const char* text : {"", "1", "1.4", "1.4.", "1..4", "1.4.4.", "1.4.4-beta", "01.4.4",
                           "1.04.4", "a.b.c", " 1.4.4", "1.4.4 ", "+1.4.4", "-1.4.4",
                           "1.4.99999999999999999999999"}) {
    auto version = shell::parse_version(text);
    ASSERT_FALSE(version) << text;
    EXPECT_TRUE(version.error().starts_with(std::string("invalid version \"") + text + "\": "))
        << version.error();
  }
}
