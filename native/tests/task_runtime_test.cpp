#include "task_runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

namespace pc = process_command;
using task_runtime::PipelineRuntime;

namespace {

pc::Command sleeper() {
  pc::Command command("/bin/sleep");
  command.args = {"1000"};
  command.stdin_mode = pc::Input::Null;
  return command;
}

bool killed_by_sigkill(const Result<int>& status) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

}  // namespace

TEST(PipelineRuntime, KillWithoutEntryOrChildGivesFalse) {
  auto runtime = PipelineRuntime::create();
  EXPECT_FALSE(runtime->kill("never-registered"));

  auto slot = runtime->track("t1");
  EXPECT_TRUE(slot->stands());
  EXPECT_FALSE(runtime->kill("t1"));  // registered, nothing started yet
  EXPECT_FALSE(runtime->kill("t1"));  // the entry is gone
  EXPECT_FALSE(slot->stands());

  // The request survives in the slot: the run starts nothing.
  auto started = runtime->start_child(slot, "t1", sleeper());
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->outcome, PipelineRuntime::StartOutcome::Withdrawn);
  EXPECT_EQ(started->child, nullptr);
  EXPECT_EQ(runtime->live_children(), 0u);
}

TEST(PipelineRuntime, KillSignalsTheStoredChildAndLeavesTheReapToItsOwner) {
  auto runtime = PipelineRuntime::create();
  auto slot = runtime->track("t1");
  auto started = runtime->start_child(slot, "t1", sleeper());
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->outcome, PipelineRuntime::StartOutcome::Started);
  EXPECT_EQ(runtime->live_children(), 1u);

  EXPECT_TRUE(runtime->kill("t1"));
  EXPECT_FALSE(runtime->kill("t1"));
  EXPECT_FALSE(slot->stands());
  // Still ours until the owner reaps it.
  EXPECT_EQ(runtime->live_children(), 1u);
  EXPECT_TRUE(killed_by_sigkill(started->child->wait()));
  EXPECT_EQ(runtime->live_children(), 0u);
}

TEST(PipelineRuntime, ANewerRegistrationSupersedesTheOlderRun) {
  auto runtime = PipelineRuntime::create();
  auto older = runtime->track("t1");
  auto newer = runtime->track("t1");
  EXPECT_FALSE(older->stands());
  EXPECT_TRUE(newer->stands());

  auto stale = runtime->start_child(older, "t1", sleeper());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->outcome, PipelineRuntime::StartOutcome::Withdrawn);

  // The older run's clean-up does not remove the newer run's entry.
  runtime->untrack("t1", older);
  auto current = runtime->start_child(newer, "t1", sleeper());
  ASSERT_TRUE(current && current->outcome == PipelineRuntime::StartOutcome::Started);
  EXPECT_TRUE(runtime->kill("t1"));
  EXPECT_TRUE(killed_by_sigkill(current->child->wait()));

  runtime->untrack("t1", newer);
  EXPECT_FALSE(runtime->kill("t1"));
}

TEST(PipelineRuntime, RetireKillsEarlierChildrenAndWaitsForTheirReap) {
  auto runtime = PipelineRuntime::create();
  auto older = runtime->track("t1");
  auto started = runtime->start_child(older, "t1", sleeper());
  ASSERT_TRUE(started && started->outcome == PipelineRuntime::StartOutcome::Started);
  auto child = started->child;

  std::atomic<bool> reaped{false};
  Result<int> status = fail("not reaped");
  std::thread owner([&] {
    status = child->wait();
    reaped = true;
  });

  runtime->track("t1");
  runtime->retire_children("t1");
  EXPECT_TRUE(reaped.load());  // retire returned only after the owner's reap
  EXPECT_EQ(runtime->live_children(), 0u);
  owner.join();
  EXPECT_TRUE(killed_by_sigkill(status));

  runtime->retire_children("t1");  // nothing left: returns at once
}

TEST(PipelineRuntime, StartFailureAnswersTheSystemText) {
  auto runtime = PipelineRuntime::create();
  auto slot = runtime->track("t1");
  auto started = runtime->start_child(slot, "t1", pc::Command("/nonexistent/python"));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(runtime->live_children(), 0u);
}
