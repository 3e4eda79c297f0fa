#pragma once
// The registry of running pipeline children, keyed by task id, through which a pause
// coming from a command thread reaches the child of a task thread.
//
// A run owns its child from the start until it is reaped; nobody else waits for it.
// The registry only signals: `kill` sends SIGKILL to the child stored in the task's
// slot, or, when the run has not started its child yet, withdraws the slot so that the
// run starts none. A newer registration of the same task withdraws the older slot as
// well, so a stale run never starts a child, and a new run starts its child only after
// every child of a withdrawn run of the task has been reaped: one work directory never
// has two pipelines writing into it.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "process_command.hpp"
#include "support/poisonable.hpp"
#include "support/result.hpp"
#include "support/threads.hpp"

namespace task_runtime {

class PipelineRuntime;

// A started pipeline child. The run that started it (or the reaper it hands the child
// to) is its one owner and the only caller of wait(); kill() may come from anywhere.
class PipelineChild {
 public:
  ~PipelineChild();
  PipelineChild(const PipelineChild&) = delete;
  PipelineChild& operator=(const PipelineChild&) = delete;

  pid_t pid() const { return child_.pid(); }
  const std::string& task_id() const { return task_id_; }
  // Whether the run that started it has been withdrawn (paused or replaced).
  bool withdrawn() const { return withdrawn_->load(); }
  // SIGKILL; nothing once the child has been reaped.
  Status kill() { return child_.kill(); }
  // Reaps the child (the owner only) and then tells the registry it is gone.
  Result<int> wait();

  std::optional<process_command::LineReader> take_stdout() { return child_.take_stdout(); }
  std::optional<process_command::LineReader> take_stderr() { return child_.take_stderr(); }

 private:
  friend class PipelineRuntime;
  PipelineChild(std::shared_ptr<PipelineRuntime> runtime, std::string task_id,
                std::shared_ptr<const std::atomic<bool>> withdrawn, process_command::Child child);
  void forget();

  std::shared_ptr<PipelineRuntime> runtime_;
  std::string task_id_;
  std::shared_ptr<const std::atomic<bool>> withdrawn_;
  process_command::Child child_;
  bool forgotten_ = false;  // owner-only: the registry no longer lists it
};

// One run's registration.
class PipelineSlot {
 public:
  // Whether the run still stands: no pause withdrew it and no newer run of its task
  // replaced it. Once withdrawn, a slot never stands again.
  bool stands() const { return !withdrawn_->load(); }

 private:
  friend class PipelineRuntime;
  // The slot lock makes starting the child and withdrawing the slot exclusive.
  Poisonable<std::shared_ptr<PipelineChild>> child_;
  // Shared with the child, so the registry can tell a stale run's child without the
  // slot lock.
  std::shared_ptr<std::atomic<bool>> withdrawn_ = std::make_shared<std::atomic<bool>>(false);
};

class PipelineRuntime : public std::enable_shared_from_this<PipelineRuntime> {
 public:
  static std::shared_ptr<PipelineRuntime> create();
  PipelineRuntime(const PipelineRuntime&) = delete;
  PipelineRuntime& operator=(const PipelineRuntime&) = delete;

  // Registers a new, empty slot for the task, replacing and withdrawing an earlier one
  // (whose child, if any, is left to the new run's retire step). With a poisoned
  // registry nothing is registered; the slot is still answered.
  std::shared_ptr<PipelineSlot> track(const std::string& task_id);
  // Removes the task's entry when it is still this slot; a newer run's entry stays.
  void untrack(const std::string& task_id, const std::shared_ptr<PipelineSlot>& slot);
  // The run ends while its child may still be running (it sent its last message and is
  // left to finish): the slot is withdrawn before the entry is removed, so the next run
  // of the task kills and reaps that child before it starts its own.
  void let_go(const std::string& task_id, const std::shared_ptr<PipelineSlot>& slot);
  // Removes the task's entry, withdraws its slot and kills its child: true when a child
  // was signalled. Without a child yet, the withdrawn slot keeps the run from starting
  // one. Never fails.
  bool kill(const std::string& task_id);

  // Kills every unreaped child of a withdrawn run of the task and waits until their
  // owners have reaped them. Children of runs that still stand are left alone, so a
  // stale run calling this cannot harm the newest one.
  void retire_children(const std::string& task_id);

  enum class StartOutcome { Started, Withdrawn };
  struct Started {
    StartOutcome outcome = StartOutcome::Withdrawn;
    std::shared_ptr<PipelineChild> child;  // set when Started
  };
  // Starts the command for the run of `slot`, atomically with respect to `kill` and to
  // a newer registration: a slot that no longer stands starts nothing (Withdrawn).
  // Failure: the start's error text, or the poisoned-lock text for a poisoned slot.
  Result<Started> start_child(const std::shared_ptr<PipelineSlot>& slot, const std::string& task_id,
                              const process_command::Command& command);

  // Children started and not yet reaped, for all tasks (tests and diagnostics).
  std::size_t live_children();

 private:
  PipelineRuntime() = default;
  friend class PipelineChild;
  void child_reaped(PipelineChild* child);

  Poisonable<std::unordered_map<std::string, std::shared_ptr<PipelineSlot>>> entries_;

  // Unreaped children by task; an entry lives from the start to the reap.
  std::mutex live_mutex_;
  std::condition_variable live_changed_;
  std::unordered_map<std::string, std::vector<PipelineChild*>> live_;
};

// The application is closing. From then on a run writes neither its progress nor its
// outcome to the store, and no task is claimed: the children are about to be killed,
// and their tasks stay active for the next start to take up. Checked under the store's
// lock by every writer; whoever sets it takes that lock once afterwards, so no write
// that began before is still under way.
void begin_closing();
bool is_closing();

// How the engine starts its threads (task threads, standard-error drains, reapers).
using ThreadStarter =
    std::function<Result<support::Thread>(std::string name, std::function<void()> body)>;
// support::spawn_thread unless a test replaced it.
Result<support::Thread> start_engine_thread(std::string name, std::function<void()> body);
// Replaces the starter (an empty function restores the default); tests use it to see
// how a refused thread is handled.
void set_thread_starter_for_tests(ThreadStarter starter);

}  // namespace task_runtime
