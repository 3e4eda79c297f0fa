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

struct Answer {
  bool ok;
  Value value;
};

// A call whose answers are collected in `answers`.
shell::CommandCall make_call(std::string name, std::vector<Answer>& answers,
                             shell::Payload payload = json::object()) {
  shell::Reply reply([&answers](bool ok, const Value& value) { answers.push_back({ok, value}); });
  return shell::CommandCall{std::move(name), std::move(payload), "main", std::move(reply)};
}

// A plug-in with one operation, "ping", that answers "pong".
class ProbePlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "probe"; }
  bool handle(const shell::AppHandle&, std::string_view operation,
              shell::CommandCall& call) override {
    if (operation != "ping") return false;
    call.reply.ok("pong");
    return true;
  }
};

}  // namespace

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
    return std::move(builder).build(run::inner({}));
  }

  std::optional<Answer> route(std::string name) {
    std::vector<Answer> answers;
    app.handle_call(make_call(std::move(name), answers));
    if (answers.size() != 1) return std::nullopt;
    return answers.front();
  }

  std::vector<std::string> handler_saw;
  shell::App app;
};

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

TEST_F(ShellRouting, ShellOperationsAnswerFromTheContext) {
  EXPECT_EQ(route("plugin:app|version")->value, "1.4.4");
  EXPECT_EQ(route("plugin:app|name")->value, "Vendrel");
  EXPECT_EQ(route("plugin:app|identifier")->value, "com.tolvane.translate");
}

TEST_F(ShellRouting, UnhandledNamesFailWithTheNameAsSent) {
  for (std::string name : {"unknown", "Known", "known ", "knowns", "", "plugin:probe|pong",
                           "plugin:opener|open_url", "plugin:nobody|ping", "plugin:probe"}) {
    auto answer = route(name);
    ASSERT_TRUE(answer) << name;
    EXPECT_FALSE(answer->ok) << name;
    EXPECT_EQ(answer->value, "Command " + name + " not found");
  }
}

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

TEST(ShellApp, HandleKnowsTheRunningExecutable) {
  auto app = shell::Builder().build(run::inner({}));
  EXPECT_TRUE(app.handle().executable().is_absolute());
  EXPECT_TRUE(std::filesystem::exists(app.handle().executable()));
}

TEST(ShellVersion, ParsesThreeNumbers) {
  EXPECT_EQ(shell::parse_version("1.4.4"), (shell::Version{1, 4, 4}));
  EXPECT_EQ(shell::parse_version("0.0.0"), (shell::Version{0, 0, 0}));
  EXPECT_EQ(shell::parse_version("10.20.300")->to_string(), "10.20.300");
}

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
